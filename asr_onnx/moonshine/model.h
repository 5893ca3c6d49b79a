#pragma once
// Moonshine models exported to ONNX as an encoder over the raw waveform and a merged decoder
// that carries its own key/value cache between steps; greedy decoding of one recording.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "moonshine/vocab.h"
#include "ort/ort.h"
#include "session/error.h"

namespace asr_onnx::moonshine {

// The decoder geometry and token rate of one of the nine model variants (index 0..8).
struct MoonshineVariant {
  uint8_t index = 7;
  float token_rate() const;  // tokens per second of audio
  size_t layers() const;
  size_t heads() const { return 8; }
  size_t head_size() const;
};

struct MoonshineOnnxModel {
  MoonshineOnnxModel(ort::Session e, ort::Session d) : encoder(std::move(e)), decoder(std::move(d)) {}
  ort::Session encoder;
  ort::Session decoder;
  std::vector<std::string> encoder_input_names;
  std::vector<std::string> decoder_input_names;
  MoonshineVariant variant;
};

struct MoonshineOnnx {
  MoonshineOnnxModel model;
  MoonshineVocab vocab;
};

inline constexpr int64_t kStartId = 1;
inline constexpr int64_t kEndId = 2;

// The folder's "encoder_model.onnx", "decoder_model_merged.onnx" and "tokenizer.json".
OnnxResult<MoonshineOnnx> load(const std::filesystem::path& folder);

// The token limit of `samples` samples: their seconds times the variant's rate, rounded up.
uint32_t max_length(size_t samples, MoonshineVariant variant);

// The start id, then the generated ids up to the end id, a long repeat or `limit` steps.
// Recordings must last 0.1 s to 64 s.
OnnxResult<std::vector<int64_t>> transcribe(const MoonshineOnnxModel& model, std::span<const float> samples,
                                            uint32_t limit);

// One recording's text: max_length, transcribe, decode_tokens.
OnnxResult<std::string> transcribe_text(const MoonshineOnnx& loaded, std::span<const float> samples);

}  // namespace asr_onnx::moonshine
