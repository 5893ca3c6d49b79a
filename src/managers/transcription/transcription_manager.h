#pragma once
// The manager of the loaded speech engine, as far as model management uses it: the current model,
// load and unload, the loading flag and the "model-state-changed" event.
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "fw/result.h"

namespace fw {
class App;
}

namespace tivok {

struct ModelStateEvent {
  std::string event_type;  // "loading_started", "loading_completed", "loading_failed", "selection_changed", "unloaded"
  std::optional<std::string> model_id;
  std::optional<std::string> model_name;
  std::optional<std::string> error;
};

nlohmann::ordered_json to_json(const ModelStateEvent& event);
void emit_model_state_changed(fw::App& app, const ModelStateEvent& event);

struct LoadingFlag {
  std::mutex mu;
  std::condition_variable cv;
  bool loading = false;
};

// Held by whoever set the loading flag; clears it and wakes every waiter when destroyed.
class LoadingGuard {
 public:
  explicit LoadingGuard(std::shared_ptr<LoadingFlag> flag) : flag_(std::move(flag)) {}
  ~LoadingGuard();
  LoadingGuard(const LoadingGuard&) = delete;
  LoadingGuard& operator=(const LoadingGuard&) = delete;

 private:
  std::shared_ptr<LoadingFlag> flag_;
};

class TranscriptionManager {
 public:
  // Builds the engine for a model id; the speech engines plug in here.
  using EngineLoader = std::function<fw::Result<void>(const std::string& model_id)>;

  TranscriptionManager(fw::App& app, EngineLoader loader);

  fw::Result<void> load_model(const std::string& model_id, std::optional<size_t> device = std::nullopt);
  std::optional<std::string> get_current_model() const;
  void unload_model();

  const std::shared_ptr<LoadingFlag> is_loading = std::make_shared<LoadingFlag>();

 private:
  fw::App& app_;
  EngineLoader loader_;
  mutable std::mutex mu_;
  std::optional<std::string> current_model_;
};

}  // namespace tivok
