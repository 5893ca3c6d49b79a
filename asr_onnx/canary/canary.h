#pragma once
// Canary attention encoder-decoder models exported to ONNX as a preprocessor (waveform to
// features), an encoder and a decoder with one stacked state tensor; transcription, or
// translation into English, of one recording.
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "canary/vocab.h"
#include "ort/ort.h"
#include "session/error.h"
#include "session/transcription_result.h"

namespace asr_onnx::canary {

// V2 vocabularies hold 10000 tokens or more; V2 prompts ask for inverse text normalisation.
enum class CanaryVariant { Flash, V2 };
const char* variant_name(CanaryVariant v);  // "Flash", "V2"
CanaryVariant variant_of(const CanaryVocab& vocab);

struct CanaryModel {
  CanaryModel(ort::Session p, ort::Session e, ort::Session d)
      : preprocessor(std::move(p)), encoder(std::move(e)), decoder(std::move(d)) {}
  ort::Session preprocessor;
  ort::Session encoder;
  ort::Session decoder;
  CanaryVocab vocabulary;
  CanaryVariant variant = CanaryVariant::Flash;
};

inline constexpr size_t kMaxTokens = 1024;  // prompt and generated tokens together

// The folder's "nemo128.onnx", "encoder-model" and "decoder-model" (each ".int8.onnx" when
// present, else ".onnx") and "vocab.txt".
OnnxResult<CanaryModel> load(const std::filesystem::path& folder);

// The source and target language of a run: the code (English when none), and English as the
// target when translating.
std::pair<std::string, std::string> run_languages(const std::optional<std::string>& language, bool translate);

// Text only, no segments.
OnnxResult<TranscriptionResult> transcribe(const CanaryModel& model, std::span<const float> samples,
                                           const std::optional<std::string>& language, bool translate);

}  // namespace asr_onnx::canary
