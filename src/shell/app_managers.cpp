/*
 * Builds the options through which the model manager reaches the application: folders, resource
 * lookup, stored selection and events, mostly as callbacks. The callbacks capture the application
 * by reference, so it must outlive the manager that holds them.
 */
#include "shell/app_managers.h"

#include "base/log.h"
#include "fw/app.h"
#include "managers/model/model_manager.h"
#include "settings/data_dir.h"
#include "settings/read_without_keys.h"
#include "settings/store.h"
#include "utils/resources.h"
#include "log_target.h"

namespace tivok {
namespace {
constexpr const char* kTarget = TIVOK_LOG_ROOT;
}  // namespace

fw::Result<std::shared_ptr<ModelManager>> create_model_manager(fw::App& app) {
  ModelManagerOptions o;
  o.app_data_dir = [] { return app_data_dir(); };
  o.resolve_resource = [&app](const std::string& relative) { return resolve_resource(app, relative); };
  o.hf_cache_dir = default_hf_cache_dir();
  o.load_settings = [&app] {
    const AppSettings s = load_settings_without_keys(app);
    return ModelSelection{s.selected_model, s.onboarding_completed};
  };
  // The update touches these two fields and leaves the other settings as stored. A failed save
  // ends in a warning here, so the manager is not told of it.
  o.save_settings = [&app](const ModelSelection& selection) {
    auto r = settings_backend(&app).update([&](AppSettings& s) {
      s.selected_model = selection.selected_model;
      s.onboarding_completed = selection.onboarding_completed;
    });
    if (!r.ok()) fw::log::warn(kTarget, "Failed to save the model selection: {}", r.error());
  };
  o.emit = [&app](const std::string& name, const nlohmann::json& payload) { app.events().emit(name, payload); };
  return ModelManager::create(std::move(o));
}

}  // namespace tivok
