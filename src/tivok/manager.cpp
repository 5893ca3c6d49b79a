#include "tivok/manager.h"

#include <fmt/chrono.h>

#include <algorithm>
#include <chrono>
#include <ctime>

#include "fw/app.h"

namespace tivok {

void TivokManager::track_event(const std::string& key, const std::string& name, std::optional<std::string> detail) {
  std::lock_guard lock(mu_);
  if (std::find(sent_keys_.begin(), sent_keys_.end(), key) != sent_keys_.end()) return;
  sent_keys_.push_back(key);
  if (sent_keys_.size() > 300) sent_keys_.erase(sent_keys_.begin());
  sent_.push_back({key, name, std::move(detail)});
}

void TivokManager::report_error(const std::string& kind) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  track_event(fmt::format("error:{}:{:%Y-%m-%d}", kind, local), "error", kind);
}

std::vector<SentEvent> TivokManager::sent() const {
  std::lock_guard lock(mu_);
  return sent_;
}

void report_error(fw::App& app, const std::string& kind) {
  if (auto m = app.try_state<TivokManager>()) m->report_error(kind);
}

}  // namespace tivok
