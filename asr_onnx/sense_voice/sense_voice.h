#pragma once
// SenseVoice (and FunASR-Nano) models exported to ONNX: filterbank features, low-frame-rate
// stacking, mean and variance normalisation, one model run, CTC greedy decoding.
#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "decode/tokens.h"
#include "ort/ort.h"
#include "session/error.h"
#include "session/transcription_result.h"

namespace asr_onnx::sense_voice {

struct SenseVoiceOnnxModel {
  explicit SenseVoiceOnnxModel(ort::Session s) : session(std::move(s)) {}
  ort::Session session;
  std::vector<std::string> input_names;
  std::map<std::string, int32_t> language_ids;
  std::vector<float> neg_mean, inv_stddev;
  size_t lfr_window_size = 7, lfr_window_shift = 6;
  int32_t vocab_size = 0, blank_id = 0, with_itn = 14, without_itn = 15;
  bool normalize_samples = false, is_nano = false;
  decode::TokenTable tokens;
};

// The folder's model.int8.onnx (else model.onnx) and tokens.txt.
OnnxResult<SenseVoiceOnnxModel> load(const std::filesystem::path& folder);

// `language`: "", "auto" or a key of the model's language map; `use_itn` non-zero asks for
// inverse text normalisation.
OnnxResult<TranscriptionResult> transcribe(const SenseVoiceOnnxModel& model, std::span<const float> samples,
                                           const std::string& language, uint32_t use_itn);

}  // namespace asr_onnx::sense_voice
