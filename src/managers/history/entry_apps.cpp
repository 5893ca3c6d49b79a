/*
 * Keeps the application name of an entry in a side table of `history.db`. The write and the lookup
 * each open their own connection through one function that creates the table when needed, so
 * neither depends on the other having run.
 */
#include "managers/history/entry_apps.h"

namespace tivok {

fw::Result<sql::Db> open_entry_app_table(const std::filesystem::path& data_dir) {
  FW_TRY_ASSIGN(auto db, sql::Db::open(data_dir / "history.db"));
  FW_TRY(db.exec("CREATE TABLE IF NOT EXISTS tivok_entry_app (entry_id INTEGER PRIMARY KEY, app_name TEXT NOT NULL);"));
  return db;
}

void record_entry_app(const std::filesystem::path& data_dir, int64_t entry_id, const std::string& app_name) {
  auto db = open_entry_app_table(data_dir);
  if (!db) return;
  auto st = db->prepare("INSERT OR REPLACE INTO tivok_entry_app (entry_id, app_name) VALUES (?1, ?2);");
  if (!st) return;
  st->bind(1, entry_id).bind(2, app_name);
  (void)st->step();
}

std::vector<std::pair<int64_t, std::string>> get_entry_apps(const std::filesystem::path& data_dir,
                                                            const std::vector<int64_t>& ids) {
  std::vector<std::pair<int64_t, std::string>> out;
  auto db = open_entry_app_table(data_dir);
  if (!db) return out;
  auto st = db->prepare("SELECT app_name FROM tivok_entry_app WHERE entry_id = ?1;");
  if (!st) return out;
  for (int64_t id : ids) {
    // SQLite refuses a new bind on a stepped statement until it is reset; on the first pass this
    // changes nothing.
    st->reset();
    st->bind(1, id);
    auto row = st->step();
    // An id without a row, or whose step fails, is left out and the loop goes on.
    if (row && *row) out.emplace_back(id, st->column_text(0).value_or(""));
  }
  return out;
}

}  // namespace tivok
