#include "managers/transcription/transcription_manager.h"

#include <chrono>

#include "fw/app.h"
#include "fw/log.h"

namespace tivok {
namespace {
constexpr const char* kLog = "tivok_app_lib::managers::transcription";

nlohmann::ordered_json optional_text(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}
}  // namespace

nlohmann::ordered_json to_json(const ModelStateEvent& e) {
  nlohmann::ordered_json j;
  j["event_type"] = e.event_type;
  j["model_id"] = optional_text(e.model_id);
  j["model_name"] = optional_text(e.model_name);
  j["error"] = optional_text(e.error);
  return j;
}

void emit_model_state_changed(fw::App& app, const ModelStateEvent& event) {
  app.emit("model-state-changed", nlohmann::json::parse(to_json(event).dump()));
}

LoadingGuard::~LoadingGuard() {
  {
    std::lock_guard lock(flag_->mu);
    flag_->loading = false;
  }
  flag_->cv.notify_all();
}

TranscriptionManager::TranscriptionManager(fw::App& app, EngineLoader loader)
    : app_(app), loader_(std::move(loader)) {}

fw::Result<void> TranscriptionManager::load_model(const std::string& model_id, std::optional<size_t>) {
  emit_model_state_changed(app_, {"loading_started", model_id, std::nullopt, std::nullopt});
  auto r = loader_ ? loader_(model_id) : fw::Result<void>(fw::err("No speech engine for model {}", model_id));
  if (!r.ok()) {
    emit_model_state_changed(app_, {"loading_failed", model_id, std::nullopt, r.error()});
    return r;
  }
  {
    std::lock_guard lock(mu_);
    current_model_ = model_id;
  }
  emit_model_state_changed(app_, {"loading_completed", model_id, std::nullopt, std::nullopt});
  return fw::ok();
}

std::optional<std::string> TranscriptionManager::get_current_model() const {
  std::lock_guard lock(mu_);
  return current_model_;
}

void TranscriptionManager::unload_model() {
  auto start = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mu_);
    current_model_.reset();
  }
  emit_model_state_changed(app_, {"unloaded", std::nullopt, std::nullopt, std::nullopt});
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  fw::log::info(kLog, "Model unloaded manually (took {}ms)", ms.count());
}

}  // namespace tivok
