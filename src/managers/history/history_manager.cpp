/*
 * Stores dictations in the history database, removes old ones with their recordings, and recovers
 * when the database file is damaged. Creation checks the file first: a damaged one is moved aside
 * and replaced, a newer one makes the manager read-only. Operations open a short-lived connection
 * through the writer, while one kept connection holds the write-ahead log open between them. A
 * save inserts the row, retries once on a new database if the file proves damaged, then cleans up
 * and emits the event. Rows are deleted and committed before their files, and recordings are
 * adopted as entries after a replacement.
 */
#include "managers/history/history_manager.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <system_error>

#include "base/private_dirs.h"
#include "base/log.h"
#include "managers/history/database_check.h"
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
    // The name must be longer than prefix and ending together: "kelvo-1.wav" passes, "kelvo-.wav"
    // does not.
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
    if (auto made = fw::create_private_dirs(recordings); !made)
      return fw::err("cannot create {}: {}", recordings.string(), made.error());
    fw::log::debug(kTarget, "Created recordings directory: {}", recordings.string());
  }
  fw::log::info(kTarget, "Initializing database at {}", database.string());
  FW_TRY_ASSIGN(auto check, history::check_database(database));
  std::optional<HistoryStartNotice> notice;
  if (check.outcome == history::DatabaseCheck::Outcome::Damaged) {
    auto kept = history::move_aside(database);
    if (!kept) return fw::err("the history database cannot be used ({}) and {}", check.reason, kept.error());
    fw::log::warn(kTarget, "The history database could not be used ({}); it was moved aside as {} and a new one was started",
                  check.reason, kept->string());
    notice = HistoryStartNotice{HistoryStartNotice::Kind::MovedAside, *kept, 0};
    // The damaged file has been renamed, so this second check finds nothing at the path and
    // creates an empty database with the latest schema. A result other than ready ends the
    // creation instead of moving files aside again.
    FW_TRY_ASSIGN(check, history::check_database(database));
    if (check.outcome != history::DatabaseCheck::Outcome::Ready)
      return fw::err("cannot start a new history database: {}", check.reason);
  } else if (check.outcome == history::DatabaseCheck::Outcome::Newer) {
    fw::log::warn(kTarget,
                  "The history database has version {}, newer than this version supports ({}); it is left as it is "
                  "and the history is read-only",
                  check.version, history::kLatestSchemaVersion);
    notice = HistoryStartNotice{HistoryStartNotice::Kind::ReadOnly, {}, check.version};
  }
  std::shared_ptr<HistoryManager> m(new HistoryManager(recordings, database, std::move(emit), std::move(retention)));
  // Must be set before the steps below: the writer consults it, and a read-only manager must not
  // reach `keep_open`, which would switch the newer database's journal mode.
  m->read_only_ = check.outcome == history::DatabaseCheck::Outcome::Newer;
  m->start_notice_ = std::move(notice);
  if (!m->read_only_) m->keep_open();
  if (m->start_notice_ && m->start_notice_->kind == HistoryStartNotice::Kind::MovedAside) m->adopt_recordings({});
  return m;
}

// The new database names none of the recordings the old one did: each becomes an entry without
// text (which the user can transcribe again), so no later sweep takes it.
void HistoryManager::adopt_recordings(const std::string& except) const {
  std::vector<std::pair<int64_t, std::string>> found;
  std::error_code ec;
  // An error while listing ends the loop without throwing; the recordings found up to then are
  // still added.
  for (fs::directory_iterator it(recordings_dir_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    struct stat st {};
    // `lstat` does not follow links, so a link with a fitting name is not adopted, nor is a
    // folder.
    if (!is_recording_name(name) || name == except || ::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      continue;
    found.emplace_back(static_cast<int64_t>(st.st_mtime), name);
  }
  if (found.empty()) return;
  // Sorted by modification time, then name, so that the new entry ids rise with the age order of
  // the recordings.
  std::sort(found.begin(), found.end());
  // The lambda gathers the failures of all steps in one result. The inserts share one transaction
  // and count only from the commit, so an early return leaves no partial set of entries.
  auto added = [&]() -> fw::Result<void> {
    FW_TRY_ASSIGN(auto db, writer());
    FW_TRY_ASSIGN(auto tx, sql::Transaction::begin_immediate(db));
    FW_TRY_ASSIGN(auto st, db.prepare("INSERT INTO transcription_history (file_name, timestamp, saved, title, "
                                      "transcription_text) VALUES (?1, ?2, 0, ?3, '');"));
    for (const auto& [at, name] : found) {
      st.bind(1, name).bind(2, at).bind(3, recording_title(at));
      FW_TRY(st.step());
      st.reset();
    }
    return tx.commit();
  }();
  if (!added) {
    fw::log::warn(kTarget, "Could not add the recordings to the new history: {}", added.error());
    return;
  }
  fw::log::info(kTarget, "Added {} recordings to the new history as entries without text", found.size());
}

// Replaces the kept connection. SQLite folds the log into the database and deletes it when the
// last connection closes; with this one open, the short-lived connections do not trigger that each
// time. Failures are only logged, since reads and writes open their own connections.
void HistoryManager::keep_open() {
  if (keeper_) {
    // It may sit on a file just moved aside, which stays as it was found.
    sqlite3_db_config(keeper_->handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    keeper_.reset();
  }
  auto db = sql::Db::open(database_path_);
  if (!db) {
    fw::log::warn(kTarget, "Could not open the history database for write-ahead mode: {}", db.error());
    return;
  }
  std::string got;
  {
    auto mode = db->prepare("PRAGMA journal_mode = WAL;");
    if (mode) {
      auto row = mode->step();
      if (row && *row) got = mode->column_text(0).value_or("");
    }
  }
  if (got != "wal")
    fw::log::warn(kTarget, "The history database stays in {} mode", got.empty() ? db->error_text() : got);
  // A read opens the log for this connection; from then on it holds it open.
  if (auto r = db->query_int("SELECT count(*) FROM sqlite_master;"); !r)
    fw::log::warn(kTarget, "Could not read the history database: {}", r.error());
  keeper_ = std::move(*db);
}

// `damaged` tells the caller whether a failure lies in the file's content, which a new database
// can cure, or elsewhere. It is cleared first, so a refusal by the writer in read-only mode never
// leads to a replacement.
fw::Result<int64_t> HistoryManager::insert_entry(const HistoryEntry& e, bool& damaged) const {
  damaged = false;
  FW_TRY_ASSIGN(auto db, writer());
  auto st = db.prepare(
      "INSERT INTO transcription_history (file_name, timestamp, saved, title, transcription_text, "
      "post_processed_text, post_process_prompt, post_process_requested) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8);");
  if (!st) {
    // A failed prepare is judged by the code the wrapper recorded, a failed step below by the code
    // still on the connection.
    damaged = history::is_damage(db.last_failure());
    return std::move(st).take_error();
  }
  st->bind(1, e.file_name).bind(2, e.timestamp).bind(3, int64_t{0}).bind(4, e.title).bind(5, e.transcription_text);
  st->bind(6, e.post_processed_text).bind(7, e.post_process_prompt).bind(8, int64_t{e.post_process_requested ? 1 : 0});
  if (auto r = st->step(); !r) {
    damaged = history::is_damage(sqlite3_extended_errcode(db.handle()));
    return std::move(r).take_error();
  }
  return db.last_insert_rowid();
}

// Returns true when a usable database is at the path, whether this call or an earlier one put it
// there; the caller then repeats its insert. `saving` names the recording of that pending insert.
bool HistoryManager::start_afresh(const std::string& error, const std::string& saving) {
  std::lock_guard lock(afresh_mu_);
  // Another save may have replaced the file while this one waited.
  auto check = history::check_database(database_path_);
  if (check && check->outcome == history::DatabaseCheck::Outcome::Ready) return true;
  auto kept = history::move_aside(database_path_);
  if (!kept) {
    fw::log::error(kTarget, "The history database is damaged ({}) and {}", error, kept.error());
    return false;
  }
  check = history::check_database(database_path_);
  if (!check || check->outcome != history::DatabaseCheck::Outcome::Ready) {
    fw::log::error(kTarget, "Cannot start a new history database: {}", check ? check->reason : check.error());
    return false;
  }
  fw::log::warn(kTarget, "The history database could not be used ({}); it was moved aside as {} and a new one was started",
                error, kept->string());
  // The old kept connection still refers to the renamed file, so it has to be replaced by one on
  // the new database.
  keep_open();
  // The recording being saved is left out because the repeated insert adds its row, with the text;
  // adopting it too would give two entries for one file.
  adopt_recordings(saving);
  return true;
}

fw::Result<sql::Db> HistoryManager::reader() const {
  return sql::Db::open(database_path_, read_only_ ? sql::Db::Access::ReadOnly : sql::Db::Access::ReadWrite);
}

fw::Result<sql::Db> HistoryManager::writer() const {
  if (read_only_) return fw::err("{}", kHistoryReadOnlyError);
  return sql::Db::open(database_path_);
}

fw::Result<HistoryEntry> HistoryManager::save_transcription(const std::string& file_name, const std::string& text,
                                                            bool post_process_requested,
                                                            const std::optional<std::string>& post_processed_text,
                                                            const std::optional<std::string>& post_process_prompt) {
  HistoryEntry e;
  e.file_name = file_name;
  e.timestamp = now_seconds();
  // The title comes from the same second as the timestamp, so the two cannot disagree.
  e.title = recording_title(e.timestamp);
  e.transcription_text = text;
  e.post_processed_text = post_processed_text;
  e.post_process_prompt = post_process_prompt;
  e.post_process_requested = post_process_requested;
  bool damaged = false;
  auto id = insert_entry(e, damaged);
  // A file damaged while the application runs: the dictation goes into a new database.
  if (!id && damaged && start_afresh(id.error(), e.file_name)) id = insert_entry(e, damaged);
  if (!id) return std::move(id).take_error();
  e.id = *id;
  fw::log::debug(kTarget, "Saved history entry with id {}", e.id);
  // The row is stored: reporting a failure now would make the caller keep the recovery journal
  // and bring the same dictation back as a second entry at the next start.
  if (auto r = cleanup_old_entries(); !r)
    fw::log::error(kTarget, "History clean-up after saving entry {} failed: {}", e.id, r.error());
  emit_update(HistoryUpdatePayload::added(e));
  return e;
}

fw::Result<void> HistoryManager::cleanup_old_entries() const {
  // The settings are asked for at each clean-up, so a changed retention takes effect with the next
  // one.
  const HistoryRetention settings = retention_ ? retention_() : HistoryRetention{};
  if (settings.period == RecordingRetentionPeriod::Never || read_only_) return {};
  const bool by_count = settings.period == RecordingRetentionPeriod::PreserveLimit;

  FW_TRY_ASSIGN(auto db, writer());
  std::vector<Doomed> doomed;
  {
    // An immediate transaction takes the write lock before the rows are chosen. Another connection
    // therefore cannot mark an entry as saved between the selection and its deletion.
    FW_TRY_ASSIGN(auto tx, sql::Transaction::begin_immediate(db));
    auto st = by_count ? db.prepare("SELECT id, file_name FROM transcription_history WHERE saved = 0 "
                                    "ORDER BY timestamp DESC;")
                       : db.prepare("SELECT id, file_name FROM transcription_history WHERE saved = 0 "
                                    "AND timestamp < ?1;");
    if (!st) return std::move(st).take_error();
    // The comparison is strict: an entry exactly as old as the period stays.
    if (!by_count) st->bind(1, now_seconds() - static_cast<int64_t>(retention_seconds(settings.period)));
    uint64_t seen = 0;
    for (;;) {
      FW_TRY_ASSIGN(bool row, st->step());
      if (!row) break;
      // Newest first, the rows within the limit are skipped. With a limit of 5 and 7 unsaved
      // entries, `seen` is 0 to 4 for the five kept, and the two oldest are collected. Saved
      // entries do not use up the limit.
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
    // The name comes from the database and is joined to a path to be deleted, so one such as
    // "../x.wav" must be stopped here. Its row is already gone; just the file is left alone.
    if (!history::is_plain_file_name(d.file_name)) {
      fw::log::warn(kTarget, "History entry {} names no file of the recordings folder; no file was deleted", d.id);
      continue;
    }
    const fs::path file = recordings_dir_ / d.file_name;
    std::error_code ec;
    // The status is that of the name itself, so a dangling link still counts as present and is
    // removed, not its target. A file already gone is passed over silently.
    if (!fs::exists(fs::symlink_status(file, ec))) continue;
    if (fs::remove(file, ec)) {
      fw::log::debug(kTarget, "Deleted old WAV file: {}", d.file_name);
      ++removed;
    } else if (ec) {
      // One file that cannot be deleted does not stop the others or fail the clean-up, as the rows
      // are already committed.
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
  // An exception from the receiver is caught here because the change is already stored; letting it
  // out would make a completed save look failed.
  try {
    emit_(kHistoryUpdateEvent, to_json(payload));
  } catch (const std::exception& e) {
    fw::log::error(kTarget, "Failed to emit history-updated event: {}", e.what());
  }
}

}  // namespace tivok
