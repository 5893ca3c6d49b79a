#pragma once
// The product state's manager: the data folder, the state behind one mutex, the usage statistics
// and the usage events.
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tivok/state.h"
#include "tivok/stats.h"
#include "tivok/usage_events.h"

namespace fw {
class App;
}

namespace tivok {

struct SentEvent {
  std::string key;
  std::string name;
  std::optional<std::string> detail;
};

class TivokManager {
 public:
  explicit TivokManager(std::filesystem::path data_dir, TivokState state = {})
      : data_dir_(std::move(data_dir)), state_(std::move(state)) {}
  // Waits for the usage events still being posted (each has its own time limit).
  ~TivokManager();
  TivokManager(const TivokManager&) = delete;
  TivokManager& operator=(const TivokManager&) = delete;

  // Loads the state of `data_dir` ("." when empty), sets the first run and saves it.
  static std::shared_ptr<TivokManager> open(std::filesystem::path data_dir);

  // With the user's consent and a key not sent before, remembers the key (the most recent 300) and
  // posts the event; saves the state in every case.
  void track_event(const std::string& key, const std::string& name, std::optional<std::string> detail);
  void set_analytics_opt_in(bool enabled);
  // Marks the consent question answered, then sets the consent.
  void answer_analytics_prompt(bool opt_in);

  // Counts a finished dictation (its final, pasted text; the 16 kHz samples recorded; the
  // frontmost application). True when it was the first dictation with words.
  bool record_dictation(const std::string& final_text, uint64_t samples, const std::optional<TargetApp>& app);
  StatsView stats_view() const;
  // Stores the typing speed clamped to 1..300 and answers the new view.
  StatsView save_typing_wpm(uint32_t wpm);
  void set_recap_enabled(bool enabled);
  // True at most once per local day.
  bool claim_language_hint_today();

  // Today's local date; tests fix it.
  void set_clock(std::function<Day()> today) { today_ = std::move(today); }
  Day today() const { return today_(); }
  // Where events are posted; the post itself runs on a short thread of its own.
  void set_usage_endpoint(std::string url) { endpoint_ = std::move(url); }
  // The usage event "error" for `kind`, once per kind and day.
  void report_error(const std::string& kind);

  // Runs `change` under the state lock and saves the state; a save failure is logged.
  template <class F>
  void update(F&& change) {
    std::lock_guard lock(mu_);
    change(state_);
    save_locked();
  }
  TivokState state() const;
  const std::filesystem::path& data_dir() const { return data_dir_; }
  // The events raised in this run, once per key (whether or not they were posted).
  std::vector<SentEvent> sent() const;

 private:
  void save_locked();

  std::filesystem::path data_dir_;
  mutable std::mutex mu_;
  TivokState state_;
  std::vector<std::string> sent_keys_;
  std::vector<SentEvent> sent_;
  std::function<Day()> today_ = local_today;
  std::string endpoint_ = kUsageEndpoint;
  struct PostsInFlight {
    std::mutex mu;
    std::condition_variable done;
    int count = 0;
  };
  std::shared_ptr<PostsInFlight> posts_ = std::make_shared<PostsInFlight>();
};

// The statistics step of a finished dictation whose final text is not empty: counts it, raises
// "first_dictation" for the first one with words, then evaluates the milestones.
void record_dictation(fw::App& app, const std::string& final_text, uint64_t samples, const std::optional<TargetApp>& target);

// Reports through the application's TivokManager; nothing when it is not managed.
void report_error(fw::App& app, const std::string& kind);

}  // namespace tivok
