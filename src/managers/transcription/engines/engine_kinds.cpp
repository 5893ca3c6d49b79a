#include "managers/transcription/engines/engine_kinds.h"

#include "managers/transcription/engines/canary_engine.h"
#include "managers/transcription/engines/cohere_engine.h"
#include "managers/transcription/engines/gigaam_engine.h"
#include "managers/transcription/engines/moonshine_engine.h"
#include "managers/transcription/engines/moonshine_streaming_engine.h"
#include "managers/transcription/engines/parakeet_engine.h"
#include "managers/transcription/engines/sense_voice_engine.h"
#include "managers/transcription/engines/vocrin_engine.h"

namespace tivok {
namespace {

constexpr EngineKind kKinds[] = {
    {EngineType::VocrinCpp, "whisper", "vocrin", &build_vocrin_engine},
    {EngineType::Parakeet, "parakeet", "Parakeet", &build_parakeet_engine},
    {EngineType::Moonshine, "moonshine", "Moonshine", &build_moonshine_engine},
    {EngineType::MoonshineStreaming, "moonshine streaming", "Moonshine streaming", &build_moonshine_streaming_engine},
    {EngineType::SenseVoice, "SenseVoice", "SenseVoice", &build_sense_voice_engine},
    {EngineType::GigaAM, "gigaam", "GigaAM", &build_gigaam_engine},
    {EngineType::Canary, "canary", "Canary", &build_canary_engine},
    {EngineType::Cohere, "cohere", "Cohere", &build_cohere_engine},
};

}  // namespace

const EngineKind& engine_kind(EngineType type) {
  for (const EngineKind& k : kKinds)
    if (k.type == type) return k;
  return kKinds[0];
}

fw::Result<std::unique_ptr<Engine>> build_engine(EngineType type, const EngineRequest& request) {
  return engine_kind(type).build(request);
}

}  // namespace tivok
