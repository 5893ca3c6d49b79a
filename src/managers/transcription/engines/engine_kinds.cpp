/*
 * Maps each engine type to its names and factory through one constant table, which building and
 * both failure texts go through.
 */
#include "managers/transcription/engines/engine_kinds.h"

#include <fmt/format.h>

#include "managers/transcription/engines/onnx_engines.h"
#include "managers/transcription/engines/vocrin_engine.h"

namespace tivok {
namespace {

// The two names can differ: a VocrinCpp load failure says "Failed to load whisper model", while
// its run failure begins "vocrin transcription failed".
constexpr EngineKind kKinds[] = {
    {EngineType::VocrinCpp, "whisper", "vocrin", &build_vocrin_engine},
    {EngineType::Parakeet, "parakeet", "Parakeet", &ParakeetEngine::build},
    {EngineType::Moonshine, "moonshine", "Moonshine", &MoonshineEngine::build},
    {EngineType::MoonshineStreaming, "moonshine streaming", "Moonshine streaming", &MoonshineStreamingEngine::build},
    {EngineType::SenseVoice, "SenseVoice", "SenseVoice", &SenseVoiceEngine::build},
    {EngineType::GigaAM, "gigaam", "GigaAM", &GigaAmEngine::build},
    {EngineType::Canary, "canary", "Canary", &CanaryEngine::build},
    {EngineType::Cohere, "cohere", "Cohere", &CohereEngine::build},
};

}  // namespace

const EngineKind& engine_kind(EngineType type) {
  for (const EngineKind& k : kKinds)
    if (k.type == type) return k;
  // A type without a row gets the VocrinCpp one, so a new engine type needs its own row or it is
  // built and named as VocrinCpp.
  return kKinds[0];
}

std::string load_failure(EngineType type, const std::string& model_id, const std::string& why) {
  return fmt::format("Failed to load {} model {}: {}", engine_kind(type).family, model_id, why);
}

std::string run_failure(EngineType type, const std::string& why) {
  return fmt::format("{} transcription failed: {}", engine_kind(type).failure_prefix, why);
}

fw::Result<std::unique_ptr<Engine>> build_engine(EngineType type, const EngineRequest& request) {
  return engine_kind(type).build(request);
}

}  // namespace tivok
