#pragma once
// GigaAM CTC models exported to ONNX: a log-mel spectrogram, one model run, CTC greedy decoding.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "features/mel.h"
#include "ort/ort.h"
#include "session/error.h"

namespace asr_onnx::gigaam {

struct GigaAmOnnxModel {
  explicit GigaAmOnnxModel(ort::Session s) : session(std::move(s)) {}
  ort::Session session;
  std::vector<std::string> pieces;  // by id, word marks already spaces
  features::MelConfig mel_config;
  int64_t blank_id = 0;  // "<blk>", else one past the last id
};

// The folder's model.int8.onnx (else model.onnx) and vocab.txt.
OnnxResult<GigaAmOnnxModel> load(const std::filesystem::path& folder);

OnnxResult<std::string> transcribe(const GigaAmOnnxModel& model, std::span<const float> samples);

}  // namespace asr_onnx::gigaam
