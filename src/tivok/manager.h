#pragma once
// The usage state's manager, as far as the audio side needs it: error reports, at most once a day
// per kind. Posting the events is not built yet; what would be sent is kept in `sent`.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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
  explicit TivokManager(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}

  // Records the event once per key (the most recent 300 keys are kept).
  void track_event(const std::string& key, const std::string& name, std::optional<std::string> detail);
  // The usage event "error" for `kind`, once per kind and day.
  void report_error(const std::string& kind);

  std::vector<SentEvent> sent() const;

 private:
  std::filesystem::path data_dir_;
  mutable std::mutex mu_;
  std::vector<std::string> sent_keys_;
  std::vector<SentEvent> sent_;
};

// Reports through the application's TivokManager; nothing when it is not managed.
void report_error(fw::App& app, const std::string& kind);

}  // namespace tivok
