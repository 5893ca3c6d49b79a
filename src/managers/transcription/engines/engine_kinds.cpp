#include "managers/transcription/engines/engine_kinds.h"

namespace tivok {
namespace {

constexpr EngineKind kKinds[] = {
    {EngineType::VocrinCpp, "whisper", "vocrin", true},
    {EngineType::Parakeet, "parakeet", "Parakeet", false},
    {EngineType::Moonshine, "moonshine", "Moonshine", false},
    {EngineType::MoonshineStreaming, "moonshine streaming", "Moonshine streaming", false},
    {EngineType::SenseVoice, "SenseVoice", "SenseVoice", false},
    {EngineType::GigaAM, "gigaam", "GigaAM", false},
    {EngineType::Canary, "canary", "Canary", false},
    {EngineType::Cohere, "cohere", "Cohere", false},
};

}  // namespace

const EngineKind& engine_kind(EngineType type) {
  for (const EngineKind& k : kKinds)
    if (k.type == type) return k;
  return kKinds[0];
}

}  // namespace tivok
