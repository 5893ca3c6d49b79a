/*
 * Binds each ONNX pipeline to the engine interface at compile time. A traits struct supplies the
 * engine type, the model type, the loader and a transcribe function, and OnnxAdapter turns these
 * into an engine: build calls load, the adapter keeps the model, and run passes it to transcribe.
 * The structs hold no state, and the aliases further down are the names the engine table takes its
 * build functions from.
 */
#pragma once
// The seven ONNX pipelines as engines: a traits struct each for OnnxAdapter.
#include <optional>
#include <span>
#include <string>

#include "canary/canary.h"
#include "cohere/cohere.h"
#include "gigaam/gigaam.h"
#include "managers/transcription/engines/onnx_adapter.h"
#include "moonshine/model.h"
#include "moonshine/streaming.h"
#include "parakeet/parakeet.h"
#include "sense_voice/sense_voice.h"

namespace tivok {

struct ParakeetTraits {
  // Selects the engine table row whose names go into this engine's failure texts, so it must agree
  // with the row that builds the alias.
  static constexpr EngineType kType = EngineType::Parakeet;
  using Model = asr_onnx::parakeet::ParakeetModel;
  // A pointer to the pipeline's own loader, called by OnnxAdapter with the request's path. The
  // type is deduced through auto, so the name must stay free of overloads.
  static constexpr auto load = &asr_onnx::parakeet::load;
  // The settings and the language are accepted to fit the adapter's call but have no effect on the
  // run.
  static asr_onnx::OnnxResult<EngineRunOutput> transcribe(const Model& model, std::span<const float> samples,
                                                          const AppSettings& settings, const std::string& language);
};

struct MoonshineTraits {
  static constexpr EngineType kType = EngineType::Moonshine;
  using Model = asr_onnx::moonshine::MoonshineOnnx;
  static constexpr auto load = &asr_onnx::moonshine::load;
  static asr_onnx::OnnxResult<EngineRunOutput> transcribe(const Model& model, std::span<const float> samples,
                                                          const AppSettings& settings, const std::string& language);
};

// Each recording is run whole, its chunk state living inside one call.
struct MoonshineStreamingTraits {
  // A type of its own, apart from Moonshine, gives load failures the family name "moonshine
  // streaming".
  static constexpr EngineType kType = EngineType::MoonshineStreaming;
  using Model = asr_onnx::moonshine::streaming::MoonshineStreamingOnnxModel;
  static constexpr auto load = &asr_onnx::moonshine::streaming::load;
  static asr_onnx::OnnxResult<EngineRunOutput> transcribe(const Model& model, std::span<const float> samples,
                                                          const AppSettings& settings, const std::string& language);
};

// Runs with sense_voice_language of the resolved language.
struct SenseVoiceTraits {
  static constexpr EngineType kType = EngineType::SenseVoice;
  using Model = asr_onnx::sense_voice::SenseVoiceOnnxModel;
  static constexpr auto load = &asr_onnx::sense_voice::load;
  // A code outside the pipeline's set runs as "auto" and leaves evidence unset.
  static asr_onnx::OnnxResult<EngineRunOutput> transcribe(const Model& model, std::span<const float> samples,
                                                          const AppSettings& settings, const std::string& language);
};

// Produces text alone; evidence, detected and translated keep their defaults.
struct GigaAmTraits {
  static constexpr EngineType kType = EngineType::GigaAM;
  using Model = asr_onnx::gigaam::GigaAmOnnxModel;
  static constexpr auto load = &asr_onnx::gigaam::load;
  static asr_onnx::OnnxResult<EngineRunOutput> transcribe(const Model& model, std::span<const float> samples,
                                                          const AppSettings& settings, const std::string& language);
};

// Runs with canary_language and the translate setting.
struct CanaryTraits {
  static constexpr EngineType kType = EngineType::Canary;
  using Model = asr_onnx::canary::CanaryModel;
  static constexpr auto load = &asr_onnx::canary::load;
  // Besides the text, sets evidence to a chosen language, and translated when the run's target
  // differs from its source.
  static asr_onnx::OnnxResult<EngineRunOutput> transcribe(const Model& model, std::span<const float> samples,
                                                          const AppSettings& settings, const std::string& language);
};

// "auto" reaches the pipeline as no language.
struct CohereTraits {
  static constexpr EngineType kType = EngineType::Cohere;
  using Model = asr_onnx::cohere::CohereModel;
  static constexpr auto load = &asr_onnx::cohere::load;
  // A chosen language is also recorded as evidence; the settings are not used, and translated
  // stays false.
  static asr_onnx::OnnxResult<EngineRunOutput> transcribe(const Model& model, std::span<const float> samples,
                                                          const AppSettings& settings, const std::string& language);
};

using ParakeetEngine = OnnxAdapter<ParakeetTraits>;
using MoonshineEngine = OnnxAdapter<MoonshineTraits>;
using MoonshineStreamingEngine = OnnxAdapter<MoonshineStreamingTraits>;
using SenseVoiceEngine = OnnxAdapter<SenseVoiceTraits>;
using GigaAmEngine = OnnxAdapter<GigaAmTraits>;
using CanaryEngine = OnnxAdapter<CanaryTraits>;
using CohereEngine = OnnxAdapter<CohereTraits>;

// The language a SenseVoice run is given: one of its five codes, else "auto".
std::string sense_voice_language(const std::string& resolved);
// The language a Canary run is given: the resolved code, or none for "auto".
std::optional<std::string> canary_language(const std::string& resolved);

}  // namespace tivok
