#pragma once
// The model manager of this run, as both branches of the setup step build it.
#include <memory>

#include "base/result.h"

namespace fw {
class App;
}

namespace tivok {

class ModelManager;

// The data folder, the resource folder, the hub cache and the selection kept in the settings.
fw::Result<std::shared_ptr<ModelManager>> create_model_manager(fw::App& app);

}  // namespace tivok
