#include "managers/history/history_manager.h"

#include <chrono>
#include <set>
#include <system_error>

#include "base/log.h"
#include "managers/history/migrations.h"
#include "managers/history/sqlite_db.h"
#include "log_target.h"

namespace tivok {
namespace {

constexpr const char* kTarget = TIVOK_LOG_TARGET("managers::history");
namespace fs = std::filesystem;

int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct Doomed {
  int64_t id;
  std::string file_name;
};

// The names this application gives recordings; nothing else in the folder is ever removed.
bool is_recording_name(const std::string& name) {
  auto has = [&](std::string_view prefix) {
    return name.size() > prefix.size() + 4 && name.compare(0, prefix.size(), prefix) == 0 &&
           name.compare(name.size() - 4, 4, ".wav") == 0;
  };
  return has("kelvo-") || has("recovered-");
}

}  // namespace

fw::Result<std::shared_ptr<HistoryManager>> HistoryManager::create(const fs::path& data_dir, Emit emit,
                                                                   Retention retention) {
  const fs::path recordings = data_dir / "recordings";
  const fs::path database = data_dir / "history.db";
  std::error_code ec;
  if (!fs::exists(recordings, ec)) {
    if (!fs::create_directories(recordings, ec) && ec)
      return fw::err("cannot create {}: {}", recordings.string(), ec.message());
    fw::log::debug(kTarget, "Created recordings directory: {}", recordings.string());
  }
  fw::log::info(kTarget, "Initializing database at {}", database.string());
  {
    auto db = sql::Db::open(database);
    if (!db) return fw::err("cannot open {}: {}", database.string(), db.error());
    if (auto r = history::convert_legacy_tracking(*db); !r) return std::move(r).take_error();
    auto before = db->user_version();
    if (!before) return std::move(before).take_error();
    fw::log::debug(kTarget, "Database version before migration: {}", *before);
    if (auto r = history::migrate_to_latest(*db); !r) return std::move(r).take_error();
    auto after = db->user_version();
    if (!after) return std::move(after).take_error();
    if (*before < *after) {
      fw::log::info(kTarget, "Database migrated from version {} to {}", *before, *after);
    } else {
      fw::log::debug(kTarget, "Database already at latest version {}", *after);
    }
  }
  std::shared_ptr<HistoryManager> m(new HistoryManager(recordings, database, std::move(emit), std::move(retention)));
  m->remove_orphan_recordings();
  return m;
}

// A run that stopped between writing a recording and storing its row (or between deleting a row
// and its file) leaves a file no entry names; nothing would ever delete it.
void HistoryManager::remove_orphan_recordings() const {
  auto db = sql::Db::open(database_path_);
  if (!db) return;
  auto st = db->prepare("SELECT file_name FROM transcription_history;");
  if (!st) return;
  std::set<std::string> named;
  for (;;) {
    auto row = st->step();
    if (!row) {
      fw::log::warn(kTarget, "Could not list the recordings of the history: {}", row.error());
      return;
    }
    if (!*row) break;
    named.insert(st->column_text(0).value_or(""));
  }
  std::error_code ec;
  size_t removed = 0;
  for (fs::directory_iterator it(recordings_dir_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!is_recording_name(name) || named.count(name)) continue;
    std::error_code rm;
    if (fs::remove(it->path(), rm)) {
      ++removed;
    } else if (rm) {
      fw::log::error(kTarget, "Failed to delete WAV file {}: {}", name, rm.message());
    }
  }
  if (removed) fw::log::info(kTarget, "Removed {} recordings that had no history entry", removed);
}

fw::Result<HistoryEntry> HistoryManager::save_transcription(const std::string& file_name, const std::string& text,
                                                            bool post_process_requested,
                                                            const std::optional<std::string>& post_processed_text,
                                                            const std::optional<std::string>& post_process_prompt) {
  HistoryEntry e;
  e.file_name = file_name;
  e.timestamp = now_seconds();
  e.title = recording_title(e.timestamp);
  e.transcription_text = text;
  e.post_processed_text = post_processed_text;
  e.post_process_prompt = post_process_prompt;
  e.post_process_requested = post_process_requested;
  {
    auto db = sql::Db::open(database_path_);
    if (!db) return std::move(db).take_error();
    auto st = db->prepare(
        "INSERT INTO transcription_history (file_name, timestamp, saved, title, transcription_text, "
        "post_processed_text, post_process_prompt, post_process_requested) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8);");
    if (!st) return std::move(st).take_error();
    st->bind(1, e.file_name).bind(2, e.timestamp).bind(3, int64_t{0}).bind(4, e.title).bind(5, e.transcription_text);
    st->bind(6, e.post_processed_text).bind(7, e.post_process_prompt).bind(8, int64_t{post_process_requested ? 1 : 0});
    if (auto r = st->step(); !r) return std::move(r).take_error();
    e.id = db->last_insert_rowid();
  }
  fw::log::debug(kTarget, "Saved history entry with id {}", e.id);
  // The row is stored: reporting a failure now would make the caller keep the recovery journal
  // and bring the same dictation back as a second entry at the next start.
  if (auto r = cleanup_old_entries(); !r)
    fw::log::error(kTarget, "History clean-up after saving entry {} failed: {}", e.id, r.error());
  emit_update(HistoryUpdatePayload::added(e));
  return e;
}

fw::Result<void> HistoryManager::cleanup_old_entries() const {
  const HistoryRetention settings = retention_ ? retention_() : HistoryRetention{};
  if (settings.period == RecordingRetentionPeriod::Never) return {};
  const bool by_count = settings.period == RecordingRetentionPeriod::PreserveLimit;

  FW_TRY_ASSIGN(auto db, sql::Db::open(database_path_));
  std::vector<Doomed> doomed;
  {
    FW_TRY_ASSIGN(auto tx, sql::Transaction::begin_immediate(db));
    auto st = by_count ? db.prepare("SELECT id, file_name FROM transcription_history WHERE saved = 0 "
                                    "ORDER BY timestamp DESC;")
                       : db.prepare("SELECT id, file_name FROM transcription_history WHERE saved = 0 "
                                    "AND timestamp < ?1;");
    if (!st) return std::move(st).take_error();
    if (!by_count) st->bind(1, now_seconds() - static_cast<int64_t>(retention_seconds(settings.period)));
    uint64_t seen = 0;
    for (;;) {
      FW_TRY_ASSIGN(bool row, st->step());
      if (!row) break;
      if (by_count && seen++ < settings.history_limit) continue;
      doomed.push_back({st->column_int(0), st->column_text(1).value_or("")});
    }
    if (doomed.empty()) return {};
    FW_TRY_ASSIGN(auto del, db.prepare("DELETE FROM transcription_history WHERE id = ?1;"));
    for (const Doomed& d : doomed) {
      del.bind(1, d.id);
      FW_TRY(del.step());
      del.reset();
    }
    FW_TRY(tx.commit());
  }
  // The rows are gone for good: now their files. A crash before this point leaves files that the
  // next start removes.
  size_t removed = 0;
  for (const Doomed& d : doomed) {
    if (d.file_name.empty()) continue;
    const fs::path file = recordings_dir_ / d.file_name;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(file, ec))) continue;
    if (fs::remove(file, ec)) {
      fw::log::debug(kTarget, "Deleted old WAV file: {}", d.file_name);
      ++removed;
    } else if (ec) {
      fw::log::error(kTarget, "Failed to delete WAV file {}: {}", d.file_name, ec.message());
    }
  }
  if (removed) {
    if (by_count) {
      fw::log::debug(kTarget, "Cleaned up {} old history entries by count", removed);
    } else {
      fw::log::debug(kTarget, "Cleaned up {} old history entries based on retention period", removed);
    }
  }
  return {};
}

void HistoryManager::emit_update(const HistoryUpdatePayload& payload) const {
  if (!emit_) return;
  try {
    emit_(kHistoryUpdateEvent, to_json(payload));
  } catch (const std::exception& e) {
    fw::log::error(kTarget, "Failed to emit history-updated event: {}", e.what());
  }
}

}  // namespace tivok
