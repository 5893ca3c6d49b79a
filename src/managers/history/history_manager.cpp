#include "managers/history/history_manager.h"

#include <chrono>
#include <ctime>
#include <system_error>

#include "base/log.h"
#include "managers/history/migrations.h"
#include "managers/history/sqlite_db.h"
#include "log_target.h"

namespace tivok {
namespace {

constexpr const char* kTarget = TIVOK_LOG_TARGET("managers::history");
namespace fs = std::filesystem;

}  // namespace

nlohmann::json to_json(const HistoryEntry& e) {
  return {{"id", e.id},
          {"file_name", e.file_name},
          {"timestamp", e.timestamp},
          {"saved", e.saved},
          {"title", e.title},
          {"transcription_text", e.transcription_text},
          {"post_processed_text", e.post_processed_text ? nlohmann::json(*e.post_processed_text) : nullptr},
          {"post_process_prompt", e.post_process_prompt ? nlohmann::json(*e.post_process_prompt) : nullptr},
          {"post_process_requested", e.post_process_requested}};
}

std::string recording_title(int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  char buf[128];
  if (!localtime_r(&t, &local) || std::strftime(buf, sizeof buf, "%B %e, %Y - %l:%M%p", &local) == 0)
    return "Recording " + std::to_string(unix_seconds);
  return std::string("Recording ") + buf;
}

fw::Result<std::shared_ptr<HistoryManager>> HistoryManager::create(const fs::path& data_dir, Emit emit) {
  const fs::path recordings = data_dir / "recordings";
  const fs::path database = data_dir / "history.db";
  std::error_code ec;
  if (!fs::exists(recordings, ec)) {
    if (!fs::create_directories(recordings, ec) && ec)
      return fw::err("cannot create {}: {}", recordings.string(), ec.message());
    fw::log::debug(kTarget, "Created recordings directory: {}", recordings.string());
  }
  fw::log::info(kTarget, "Initializing database at {}", database.string());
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
  return std::shared_ptr<HistoryManager>(new HistoryManager(recordings, database, std::move(emit)));
}

fw::Result<HistoryEntry> HistoryManager::save_transcription(const std::string& file_name, const std::string& text,
                                                            bool post_process_requested,
                                                            const std::optional<std::string>& post_processed_text,
                                                            const std::optional<std::string>& post_process_prompt) {
  HistoryEntry e;
  e.file_name = file_name;
  e.timestamp = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
  e.title = recording_title(e.timestamp);
  e.transcription_text = text;
  e.post_processed_text = post_processed_text;
  e.post_process_prompt = post_process_prompt;
  e.post_process_requested = post_process_requested;
  auto db = sql::Db::open(database_path_);
  if (!db) return std::move(db).take_error();
  auto st = db->prepare(
      "INSERT INTO transcription_history (file_name, timestamp, saved, title, transcription_text, "
      "post_processed_text, post_process_prompt, post_process_requested) VALUES (?1, ?2, 0, ?3, ?4, ?5, ?6, ?7);");
  if (!st) return std::move(st).take_error();
  st->bind(1, e.file_name).bind(2, e.timestamp).bind(3, e.title).bind(4, e.transcription_text);
  st->bind(5, e.post_processed_text).bind(6, e.post_process_prompt).bind(7, int64_t{post_process_requested ? 1 : 0});
  if (auto r = st->step(); !r) return std::move(r).take_error();
  e.id = db->last_insert_rowid();
  if (emit_) emit_("history-update-payload", {{"action", "added"}, {"entry", to_json(e)}});
  return e;
}

fw::Result<std::optional<HistoryEntry>> HistoryManager::get_latest_entry() const {
  auto db = sql::Db::open(database_path_);
  if (!db) return std::move(db).take_error();
  auto st = db->prepare(
      "SELECT id, file_name, timestamp, saved, title, transcription_text, post_processed_text, post_process_prompt, "
      "post_process_requested FROM transcription_history WHERE transcription_text != '' "
      "ORDER BY timestamp DESC, id DESC LIMIT 1;");
  if (!st) return std::move(st).take_error();
  auto row = st->step();
  if (!row) return std::move(row).take_error();
  if (!*row) return std::optional<HistoryEntry>();
  HistoryEntry e;
  e.id = st->column_int(0);
  e.file_name = st->column_text(1).value_or("");
  e.timestamp = st->column_int(2);
  e.saved = st->column_int(3) != 0;
  e.title = st->column_text(4).value_or("");
  e.transcription_text = st->column_text(5).value_or("");
  e.post_processed_text = st->column_text(6);
  e.post_process_prompt = st->column_text(7);
  e.post_process_requested = st->column_int(8) != 0;
  return std::optional<HistoryEntry>(std::move(e));
}

}  // namespace tivok
