#pragma once
// One row per engine type: how its family is named in load failures, how run failures begin, and
// whether an engine of that type can be built yet.
#include "managers/model/model_info.h"

namespace tivok {

struct EngineKind {
  EngineType type;
  const char* family;          // "Failed to load <family> model ..."
  const char* failure_prefix;  // "<prefix> transcription failed: ..."
  bool available;              // false: the engine has no implementation yet
};

// The row of `type`; every type has one.
const EngineKind& engine_kind(EngineType type);

}  // namespace tivok
