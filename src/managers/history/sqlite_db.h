#pragma once
// A small RAII layer over SQLite: one connection, prepared statements, and a transaction that
// rolls back unless committed.
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace tivok::sql {

class Statement;

class Db {
 public:
  enum class Access { ReadWrite, ReadOnly };
  // Opens for reading and writing, creating the file when it is missing; or for reading only.
  static fw::Result<Db> open(const std::filesystem::path& path, Access access = Access::ReadWrite);
  Db(Db&& o) noexcept : db_(std::exchange(o.db_, nullptr)), failure_(o.failure_) {}
  Db& operator=(Db&& o) noexcept;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db();

  // Runs one or more statements separated by semicolons.
  fw::Result<void> exec(const std::string& sql);
  fw::Result<Statement> prepare(const std::string& sql);
  // The first column of the first row of a query; none when it yields no row.
  fw::Result<std::optional<int64_t>> query_int(const std::string& sql);

  fw::Result<int64_t> user_version();
  fw::Result<void> set_user_version(int64_t version);
  int64_t last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

  // The extended result code of the last exec or prepare that failed; SQLITE_OK when none has.
  int last_failure() const { return failure_; }
  std::string error_text() const { return db_ ? sqlite3_errmsg(db_) : "no database"; }
  sqlite3* handle() const { return db_; }

 private:
  explicit Db(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
  int failure_ = SQLITE_OK;
};

class Statement {
 public:
  Statement(Statement&& o) noexcept : st_(std::exchange(o.st_, nullptr)), db_(o.db_) {}
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1.
  Statement& bind(int index, int64_t value);
  Statement& bind(int index, const std::string& value);
  Statement& bind(int index, std::nullopt_t);
  Statement& bind(int index, const std::optional<std::string>& value);
  // True while a row is available; false once done.
  fw::Result<bool> step();
  // Ready to run again with new bindings.
  void reset() { sqlite3_reset(st_); sqlite3_clear_bindings(st_); }
  int64_t column_int(int column) const { return sqlite3_column_int64(st_, column); }
  std::optional<std::string> column_text(int column) const;
  int column_count() const { return sqlite3_column_count(st_); }
  // The index of a result column by its name; -1 when the statement has none of that name.
  int column_index(std::string_view name) const;

 private:
  friend class Db;
  Statement(sqlite3_stmt* st, sqlite3* db) : st_(st), db_(db) {}
  sqlite3_stmt* st_ = nullptr;
  sqlite3* db_ = nullptr;
};

// BEGIN at creation; ROLLBACK at destruction unless commit() succeeded.
class Transaction {
 public:
  // DEFERRED: takes the write lock at the first write.
  static fw::Result<Transaction> begin(Db& db);
  // IMMEDIATE: takes the write lock at once (waiting on the busy timeout), so that what the
  // transaction reads stays true until it commits.
  static fw::Result<Transaction> begin_immediate(Db& db);
  Transaction(Transaction&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();
  fw::Result<void> commit();

 private:
  explicit Transaction(Db* db) : db_(db) {}
  Db* db_ = nullptr;
};

}  // namespace tivok::sql
