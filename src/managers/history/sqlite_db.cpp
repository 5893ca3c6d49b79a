/*
 * Wraps SQLite handles in owning objects and turns its result codes into fw::Result with SQLite's
 * own message. A Db makes Statements, which are bound, stepped and read; a Transaction sends
 * BEGIN, COMMIT and ROLLBACK through the Db it was begun on. Statements and transactions only
 * point to their connection, so they must be gone before the Db is closed; declaring them after it
 * in the same scope ensures that.
 */
#include "managers/history/sqlite_db.h"

namespace tivok::sql {

fw::Result<Db> Db::open(const std::filesystem::path& path, Access access) {
  sqlite3* db = nullptr;
  const int mode = access == Access::ReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  // SQLITE_OPEN_NOMUTEX leaves out the lock of the connection, so one Db must not be used by two
  // threads at the same time.
  const int rc = sqlite3_open_v2(path.c_str(), &db, mode | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands out a handle even when opening fails. The message belongs to that
    // handle, so it is copied before the close; without a handle the text comes from the code.
    std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return fw::err("{}", text);
  }
  // A locked database is retried for up to 5000 ms before a call fails as busy.
  sqlite3_busy_timeout(db, 5000);
  // In write-ahead mode a commit is then an append without a sync: a killed process loses
  // nothing committed, only a power cut may take the last commits back.
  if (access == Access::ReadWrite) sqlite3_exec(db, "PRAGMA synchronous = NORMAL;", nullptr, nullptr, nullptr);
  return Db(db);
}

Db& Db::operator=(Db&& o) noexcept {
  // Without this check a self-move would close the handle and then keep the closed pointer.
  if (this != &o) {
    sqlite3_close(db_);
    db_ = std::exchange(o.db_, nullptr);
    failure_ = o.failure_;
  }
  return *this;
}

// sqlite3_close refuses while a statement is unfinalized and the connection then stays open, so
// statements have to be destroyed first. A moved-from Db holds null, for which the call does
// nothing.
Db::~Db() { sqlite3_close(db_); }

fw::Result<void> Db::exec(const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    failure_ = sqlite3_extended_errcode(db_);
    std::string text = message ? message : error_text();
    sqlite3_free(message);
    return fw::err("{}", text);
  }
  return {};
}

fw::Result<Statement> Db::prepare(const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  // Only the first statement of the text is compiled; exec is the one for several.
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    failure_ = sqlite3_extended_errcode(db_);
    return fw::err("{}", error_text());
  }
  return Statement(st, db_);
}

fw::Result<std::optional<int64_t>> Db::query_int(const std::string& sql) {
  auto st = prepare(sql);
  if (!st) return std::move(st).take_error();
  auto row = st->step();
  if (!row) return std::move(row).take_error();
  // No row gives an empty optional, while a NULL in the first column reads as 0.
  if (!*row) return std::optional<int64_t>{};
  return std::optional<int64_t>{st->column_int(0)};
}

fw::Result<int64_t> Db::user_version() {
  auto v = query_int("PRAGMA user_version;");
  if (!v) return std::move(v).take_error();
  return v->value_or(0);
}

fw::Result<void> Db::set_user_version(int64_t version) {
  return exec(fmt::format("PRAGMA user_version = {};", version));
}

Statement::~Statement() { sqlite3_finalize(st_); }

Statement& Statement::bind(int index, int64_t value) {
  sqlite3_bind_int64(st_, index, value);
  return *this;
}
Statement& Statement::bind(int index, const std::string& value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the string may be a temporary that ends
  // before step().
  sqlite3_bind_text(st_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
  return *this;
}
Statement& Statement::bind(int index, std::nullopt_t) {
  sqlite3_bind_null(st_, index);
  return *this;
}
Statement& Statement::bind(int index, const std::optional<std::string>& value) {
  return value ? bind(index, *value) : bind(index, std::nullopt);
}

fw::Result<bool> Statement::step() {
  const int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fw::err("{}", sqlite3_errmsg(db_));
}

std::optional<std::string> Statement::column_text(int column) const {
  if (sqlite3_column_type(st_, column) == SQLITE_NULL) return std::nullopt;
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st_, column));
  // The length is asked for after the text, so that it counts the UTF-8 bytes just returned, and
  // it keeps any embedded zero bytes.
  return std::string(text ? text : "", static_cast<size_t>(sqlite3_column_bytes(st_, column)));
}

int Statement::column_index(std::string_view name) const {
  const int n = sqlite3_column_count(st_);
  for (int i = 0; i < n; ++i) {
    const char* column = sqlite3_column_name(st_, i);
    if (column && name == column) return i;
  }
  return -1;
}

// The transaction keeps the address of `db`, so that object must neither move nor end before it.
fw::Result<Transaction> Transaction::begin(Db& db) {
  if (auto r = db.exec("BEGIN DEFERRED;"); !r) return std::move(r).take_error();
  return Transaction(&db);
}

fw::Result<Transaction> Transaction::begin_immediate(Db& db) {
  if (auto r = db.exec("BEGIN IMMEDIATE;"); !r) return std::move(r).take_error();
  return Transaction(&db);
}

Transaction::~Transaction() {
  // `db_` is null after a successful commit or a move, and then nothing is rolled back.
  if (db_) (void)db_->exec("ROLLBACK;");
}

fw::Result<void> Transaction::commit() {
  if (auto r = db_->exec("COMMIT;"); !r) return r;
  // Cleared only on success: a COMMIT that fails as busy leaves the transaction open, and the
  // destructor then rolls it back. After a success commit() must not be called again.
  db_ = nullptr;
  return {};
}

}  // namespace tivok::sql
