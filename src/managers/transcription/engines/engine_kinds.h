#pragma once
// One row per engine type: how its family is named in load failures, how run failures begin, and
// the factory that builds an engine of that type. The failure texts of every engine come from here.
#include <string>

#include "managers/model/model_info.h"
#include "managers/transcription/engines/engine.h"

namespace tivok {

struct EngineKind {
  EngineType type;
  const char* family;          // "Failed to load <family> model ..."
  const char* failure_prefix;  // "<prefix> transcription failed: ..."
  EngineFactory build;
};

// The row of `type`; every type has one.
const EngineKind& engine_kind(EngineType type);

// "Failed to load <family> model <model id>: <why>".
std::string load_failure(EngineType type, const std::string& model_id, const std::string& why);
// "<prefix> transcription failed: <why>".
std::string run_failure(EngineType type, const std::string& why);

// An engine of the request's type by its row's factory, or the factory's failure text.
fw::Result<std::unique_ptr<Engine>> build_engine(EngineType type, const EngineRequest& request);

}  // namespace tivok
