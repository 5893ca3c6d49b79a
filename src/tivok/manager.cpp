/*
 * Keeps the product state in memory behind `mu_` and writes it to disk after each change. Setters
 * go through update() or take the lock themselves, then call save_locked(). track_event does its
 * bookkeeping under the lock and posts from a detached thread, which shares only the in-flight
 * counter with the manager; the destructor waits for that counter to reach zero. The free
 * functions at the end do nothing when the application manages no TivokManager.
 */
#include "tivok/manager.h"

#include <fmt/chrono.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "fw/app.h"
#include "settings/app_settings.h"
#include "tivok/milestones.h"
#include "log_target.h"

namespace tivok {
namespace {
constexpr const char* kTarget = TIVOK_LOG_TARGET("tivok");
constexpr size_t kKeptKeys = 300;

// New keys are appended at the back, so cutting the front drops the oldest: with 301 keys, end() -
// 300 is begin() + 1 and one key goes.
void keep_last(std::vector<std::string>& keys) {
  if (keys.size() > kKeptKeys) keys.erase(keys.begin(), keys.end() - kKeptKeys);
}
}  // namespace

std::shared_ptr<TivokManager> TivokManager::open(std::filesystem::path data_dir) {
  if (data_dir.empty()) data_dir = ".";
  TivokState state = TivokState::load(data_dir);
  // Zero means the first run was not recorded yet; a stored time is kept as it is.
  if (state.first_run_at == 0)
    state.first_run_at =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto manager = std::make_shared<TivokManager>(std::move(data_dir), std::move(state));
  std::lock_guard lock(manager->mu_);
  manager->save_locked();
  return manager;
}

// The caller holds `mu_`, which is not recursive, so this must not lock it again. After a failed
// save the state in memory stands, and the next change tries to write it again.
void TivokManager::save_locked() {
  if (auto r = save_state(data_dir_, state_); !r) fw::log::warn(kTarget, "Could not save Tivok state: {}", r.error());
}

void TivokManager::track_event(const std::string& key, const std::string& name, std::optional<std::string> detail) {
  bool post = false;
  {
    std::lock_guard lock(mu_);
    auto& saved = state_.analytics.sent;
    const bool seen = std::find(saved.begin(), saved.end(), key) != saved.end();
    // `sent_keys_` covers this run whatever the consent, `saved` only events raised with consent.
    // An event raised before opting in and again afterwards is therefore listed once in `sent_`,
    // yet still posted the second time.
    if (!seen && std::find(sent_keys_.begin(), sent_keys_.end(), key) == sent_keys_.end()) {
      sent_keys_.push_back(key);
      keep_last(sent_keys_);
      fw::log::info(kTarget, "Usage event {}", key);
      sent_.push_back({key, name, detail});
    }
    if (state_.analytics.opt_in && !seen) {
      saved.push_back(key);
      keep_last(saved);
      post = true;
    }
    save_locked();
  }
  if (!post) return;
  std::optional<std::string> checked = detail ? is_valid_event_key(*detail) : std::nullopt;
  {
    std::lock_guard lock(posts_->mu);
    // Counted before the thread exists, so the destructor cannot see zero while a post is about to
    // start.
    ++posts_->count;
  }
  try {
    // The thread captures copies and its own reference to the counter, never `this`.
    std::thread([posts = posts_, endpoint = endpoint_, os = os_text(), checked = std::move(checked), name] {
      post_usage_event(endpoint, os, checked, name, kAppVersion);
      std::lock_guard lock(posts->mu);
      --posts->count;
      posts->done.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    fw::log::warn(kTarget, "Could not post usage event {}: {}", key, e.what());
    // No thread started, so nobody else would lower the count and the destructor would wait
    // forever.
    std::lock_guard lock(posts_->mu);
    --posts_->count;
  }
}

TivokManager::~TivokManager() {
  std::unique_lock lock(posts_->mu);
  posts_->done.wait(lock, [&] { return posts_->count == 0; });
}

void TivokManager::report_error(const std::string& kind) {
  // The day is part of the key, so the same kind counts as a new event on another day.
  track_event(fmt::format("error:{}:{}", kind, format_day(today())), "error", kind);
}

void TivokManager::set_analytics_opt_in(bool enabled) {
  update([&](TivokState& s) { s.analytics.opt_in = enabled; });
}

void TivokManager::answer_analytics_prompt(bool opt_in) {
  update([](TivokState& s) { s.analytics.prompted = true; });
  set_analytics_opt_in(opt_in);
}

bool TivokManager::record_dictation(const std::string& final_text, uint64_t samples, const std::optional<TargetApp>& app) {
  const Day day = today();
  std::lock_guard lock(mu_);
  // Read before add_dictation raises the total; afterwards the first dictation could not be told
  // from later ones.
  const bool none_before = state_.stats.total_words == 0;
  const uint32_t words = add_dictation(state_.stats, final_text, samples, app, day);
  save_locked();
  return words > 0 && none_before;
}

StatsView TivokManager::stats_view() const {
  const Day day = today();
  std::lock_guard lock(mu_);
  return tivok::stats_view(state_.stats, day);
}

StatsView TivokManager::save_typing_wpm(uint32_t wpm) {
  update([&](TivokState& s) { s.stats.typing_wpm = clamp_typing_wpm(wpm); });
  return stats_view();
}

void TivokManager::set_recap_enabled(bool enabled) {
  update([&](TivokState& s) { s.stats.recap_enabled = enabled; });
}

bool TivokManager::claim_language_hint_today() {
  const std::string day = format_day(today());
  std::lock_guard lock(mu_);
  // Comparing and storing under one lock keeps two callers from both claiming the same day.
  const bool claimed = state_.language_hint_date != day;
  if (claimed) state_.language_hint_date = day;
  save_locked();
  return claimed;
}

TivokState TivokManager::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

std::vector<SentEvent> TivokManager::sent() const {
  std::lock_guard lock(mu_);
  return sent_;
}

void record_dictation(fw::App& app, const std::string& final_text, uint64_t samples, const std::optional<TargetApp>& target) {
  auto m = app.try_state<TivokManager>();
  if (!m) return;
  if (m->record_dictation(final_text, samples, target)) m->track_event("first_dictation", "first_dictation", std::nullopt);
  unlock_milestones(app);
}

void report_error(fw::App& app, const std::string& kind) {
  if (auto m = app.try_state<TivokManager>()) m->report_error(kind);
}

}  // namespace tivok
