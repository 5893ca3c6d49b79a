#pragma once
// The product state's manager: the data folder, the state behind one mutex, and the usage events.
// Posting the events is not built yet; what would be posted is kept in `sent`.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tivok/state.h"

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

  // Loads the state of `data_dir` ("." when empty), sets the first run and saves it.
  static std::shared_ptr<TivokManager> open(std::filesystem::path data_dir);

  // Raises the event once per key (the most recent 300 keys are kept); with the user's consent
  // the key also goes into the saved `sent` list.
  void track_event(const std::string& key, const std::string& name, std::optional<std::string> detail);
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
  std::vector<SentEvent> sent() const;

 private:
  void save_locked();

  std::filesystem::path data_dir_;
  mutable std::mutex mu_;
  TivokState state_;
  std::vector<std::string> sent_keys_;
  std::vector<SentEvent> sent_;
};

// Reports through the application's TivokManager; nothing when it is not managed.
void report_error(fw::App& app, const std::string& kind);

}  // namespace tivok
