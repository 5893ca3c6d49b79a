#include "tivok/manager.h"

#include <fmt/chrono.h>

#include <algorithm>
#include <chrono>
#include <ctime>

#include "base/log.h"
#include "fw/app.h"
#include "log_target.h"

namespace tivok {
namespace {
constexpr const char* kTarget = TIVOK_LOG_TARGET("tivok");
constexpr size_t kKeptKeys = 300;

void keep_last(std::vector<std::string>& keys) {
  if (keys.size() > kKeptKeys) keys.erase(keys.begin(), keys.end() - kKeptKeys);
}
}  // namespace

std::shared_ptr<TivokManager> TivokManager::open(std::filesystem::path data_dir) {
  if (data_dir.empty()) data_dir = ".";
  TivokState state = TivokState::load(data_dir);
  if (state.first_run_at == 0)
    state.first_run_at =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto manager = std::make_shared<TivokManager>(std::move(data_dir), std::move(state));
  std::lock_guard lock(manager->mu_);
  manager->save_locked();
  return manager;
}

void TivokManager::save_locked() {
  if (auto r = save_state(data_dir_, state_); !r) fw::log::warn(kTarget, "Could not save Tivok state: {}", r.error());
}

void TivokManager::track_event(const std::string& key, const std::string& name, std::optional<std::string> detail) {
  std::lock_guard lock(mu_);
  if (std::find(sent_keys_.begin(), sent_keys_.end(), key) != sent_keys_.end()) return;
  auto& saved = state_.analytics.sent;
  if (std::find(saved.begin(), saved.end(), key) != saved.end()) return;
  sent_keys_.push_back(key);
  keep_last(sent_keys_);
  fw::log::info(kTarget, "Usage event {}", key);
  sent_.push_back({key, name, std::move(detail)});
  if (state_.analytics.opt_in) {
    saved.push_back(key);
    keep_last(saved);
    save_locked();
  }
}

void TivokManager::report_error(const std::string& kind) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  track_event(fmt::format("error:{}:{:%Y-%m-%d}", kind, local), "error", kind);
}

TivokState TivokManager::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

std::vector<SentEvent> TivokManager::sent() const {
  std::lock_guard lock(mu_);
  return sent_;
}

void report_error(fw::App& app, const std::string& kind) {
  if (auto m = app.try_state<TivokManager>()) m->report_error(kind);
}

}  // namespace tivok
