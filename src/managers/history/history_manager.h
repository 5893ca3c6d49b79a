#pragma once
// The dictation history: the recordings folder and `history.db` in the data folder.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace tivok {

struct HistoryEntry {
  int64_t id = 0;
  std::string file_name;
  int64_t timestamp = 0;
  bool saved = false;
  std::string title;
  std::string transcription_text;
  std::optional<std::string> post_processed_text;
  std::optional<std::string> post_process_prompt;
  bool post_process_requested = false;
};
nlohmann::json to_json(const HistoryEntry& entry);

// "Recording " and the local time as "%B %e, %Y - %l:%M%p".
std::string recording_title(int64_t unix_seconds);

class HistoryManager {
 public:
  using Emit = std::function<void(const std::string& event, const nlohmann::json& payload)>;

  // Creates the recordings folder, opens (or creates) the database, takes over the earlier
  // migration tracking and brings the schema to the latest version. The connection is closed
  // again before it returns.
  static fw::Result<std::shared_ptr<HistoryManager>> create(const std::filesystem::path& data_dir, Emit emit = {});

  // Stores one row with the current time and emits "history-update-payload" (added).
  fw::Result<HistoryEntry> save_transcription(const std::string& file_name, const std::string& text,
                                              bool post_process_requested,
                                              const std::optional<std::string>& post_processed_text,
                                              const std::optional<std::string>& post_process_prompt);

  // The newest entry whose transcription text is not empty; none when there is no such entry.
  fw::Result<std::optional<HistoryEntry>> get_latest_entry() const;

  const std::filesystem::path& recordings_dir() const { return recordings_dir_; }
  const std::filesystem::path& database_path() const { return database_path_; }

 private:
  HistoryManager(std::filesystem::path recordings, std::filesystem::path database, Emit emit)
      : recordings_dir_(std::move(recordings)), database_path_(std::move(database)), emit_(std::move(emit)) {}
  std::filesystem::path recordings_dir_;
  std::filesystem::path database_path_;
  Emit emit_;
};

}  // namespace tivok
