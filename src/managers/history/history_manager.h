#pragma once
// The dictation history: the recordings folder and `history.db` in the data folder.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "managers/history/history_entry.h"
#include "managers/history/sqlite_db.h"
#include "settings/enums.h"

namespace tivok {

// What the clean-up reads from the settings, fresh for every run.
struct HistoryRetention {
  uint64_t history_limit = 200;
  RecordingRetentionPeriod period = RecordingRetentionPeriod::PreserveLimit;
};

// What the start had to do about the database, for telling the user once.
struct HistoryStartNotice {
  enum class Kind {
    MovedAside,  // the damaged file is kept under `kept_as`; a new history was started
    ReadOnly,    // a newer version's database (`version`): read, never written
  };
  Kind kind = Kind::MovedAside;
  std::filesystem::path kept_as;
  int64_t version = 0;
};

// The answer of every change while the history is read-only.
inline constexpr const char* kHistoryReadOnlyError =
    "The history was written by a newer version of Tivok Derizur and is read-only";

class HistoryManager {
 public:
  using Emit = std::function<void(const std::string& event, const nlohmann::ordered_json& payload)>;
  using Retention = std::function<HistoryRetention()>;

  // Creates the recordings folder, opens (or creates) the database, takes over the earlier
  // migration tracking and brings the schema to the latest version; then removes the recordings
  // that a crash left without an entry. The database is put in write-ahead mode, and one idle
  // connection stays open so that closing the others never folds the log back with a sync.
  // A file that is no usable database (damaged pages, a bad version, a folder or FIFO at the
  // path...) is moved aside and a new database made; a newer version's database is left as it is
  // and the history is read-only. Both are logged and told by start_notice(); the recordings stay.
  // Without `retention` the clean-up uses the defaults.
  static fw::Result<std::shared_ptr<HistoryManager>> create(const std::filesystem::path& data_dir, Emit emit = {},
                                                            Retention retention = {});

  const std::optional<HistoryStartNotice>& start_notice() const { return start_notice_; }
  // Changes fail with kHistoryReadOnlyError, the clean-up and the sweep do nothing.
  bool read_only() const { return read_only_; }

  // Stores one row with the current time, runs the clean-up and emits "history-update-payload"
  // (added). Once the row is stored the save has happened: a failing clean-up is logged only. A
  // database found damaged here is moved aside and the row goes into a new one.
  fw::Result<HistoryEntry> save_transcription(const std::string& file_name, const std::string& text,
                                              bool post_process_requested,
                                              const std::optional<std::string>& post_processed_text,
                                              const std::optional<std::string>& post_process_prompt);

  // The newest entry with a text; none when there is none.
  fw::Result<std::optional<HistoryEntry>> get_latest_entry() const;
  fw::Result<std::optional<HistoryEntry>> get_entry_by_id(int64_t id) const;

  // Deletes the unsaved entries the limit or the retention period no longer keeps, with their
  // recordings. The rows go in one transaction; the files follow once it is committed.
  fw::Result<void> cleanup_old_entries() const;

  // Newest id first. With a limit (capped at 100) only ids below the cursor, `has_more` telling
  // whether older ones exist; without one the whole history.
  fw::Result<PaginatedHistory> get_history_entries(std::optional<int64_t> cursor,
                                                   std::optional<uint64_t> limit) const;
  // Entries whose recognised or post-processed text contains the trimmed query literally (ASCII
  // letters in any case); `limit` is capped at 200.
  fw::Result<std::vector<HistoryEntry>> search_history_entries(const std::string& query, uint64_t limit) const;
  // Flips `saved`; the new value. "Query returned no rows" for an unknown id.
  fw::Result<bool> toggle_saved(int64_t id) const;
  // Removes the row and then its recording; an unknown id is not an error.
  fw::Result<void> delete_entry(int64_t id) const;
  // Replaces the three texts of an entry and answers it as stored; "History entry {} not found"
  // when the row is gone.
  fw::Result<HistoryEntry> update_transcription(int64_t id, const std::string& text,
                                                const std::optional<std::string>& post_processed_text,
                                                const std::optional<std::string>& post_process_prompt) const;

  // Sends "history-update-payload"; a failure is logged.
  void emit_update(const HistoryUpdatePayload& payload) const;

  const std::filesystem::path& recordings_dir() const { return recordings_dir_; }
  const std::filesystem::path& database_path() const { return database_path_; }
  const std::filesystem::path& db_path() const { return database_path_; }

 private:
  HistoryManager(std::filesystem::path recordings, std::filesystem::path database, Emit emit, Retention retention)
      : recordings_dir_(std::move(recordings)),
        database_path_(std::move(database)),
        emit_(std::move(emit)),
        retention_(std::move(retention)) {}
  // Each recording (but `except`) becomes an entry without text.
  void adopt_recordings(const std::string& except) const;
  // The row's id; `damaged` tells a failure that comes from the file's content.
  fw::Result<int64_t> insert_entry(const HistoryEntry& e, bool& damaged) const;
  // Moves the damaged database aside and starts a new one with the recordings but `saving`;
  // true once a sound database is in place.
  bool start_afresh(const std::string& error, const std::string& saving);
  // Puts the database in write-ahead mode and keeps the idle connection on it.
  void keep_open();
  // A connection for reading (read-only when the history is) and one for changes.
  fw::Result<sql::Db> reader() const;
  fw::Result<sql::Db> writer() const;
  std::filesystem::path recordings_dir_;
  std::filesystem::path database_path_;
  Emit emit_;
  Retention retention_;
  bool read_only_ = false;
  std::optional<HistoryStartNotice> start_notice_;
  std::mutex afresh_mu_;
  std::optional<sql::Db> keeper_;  // never queried after keep_open; replaced under afresh_mu_
};

namespace history {
// The text for a LIKE pattern with "\\" as its escape: backslash, percent sign and underscore
// match only themselves.
std::string escape_like(std::string_view text);
}  // namespace history

}  // namespace tivok
