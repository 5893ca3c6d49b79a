#include "managers/history/database_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include "base/file_kind.h"
#include "base/log.h"
#include "managers/history/history_entry.h"
#include "managers/history/migrations.h"
#include "managers/history/sqlite_db.h"
#include "log_target.h"

namespace tivok::history {
namespace {

constexpr const char* kTarget = TIVOK_LOG_TARGET("managers::history");
namespace fs = std::filesystem;

constexpr const char* kCompanions[] = {"-wal", "-shm", "-journal"};

fs::path with_suffix(const fs::path& path, const char* suffix) { return fs::path(path.string() + suffix); }

DatabaseCheck damaged(std::string reason) { return {DatabaseCheck::Outcome::Damaged, std::move(reason), 0}; }

// The code of the failure just seen on `db`: the connection's own when it still has it (a
// statement step), else the one the last exec or prepare recorded (a rollback since reset it).
int failure_code(const sql::Db& db) {
  const int code = sqlite3_extended_errcode(db.handle());
  return code != SQLITE_OK ? code : db.last_failure();
}

enum class Found { Missing, File, Link };

// What is at the path, found without opening it: nothing, a regular file, a link to one, or the
// reason it is no database.
fw::Result<Found> look_at(const fs::path& path, std::optional<std::string>& damage) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Found::Missing;
    return fw::err("cannot look at {}: {}", path.string(), std::strerror(errno));
  }
  Found found = Found::File;
  if (S_ISLNK(st.st_mode)) {
    if (::stat(path.c_str(), &st) != 0) {
      const int e = errno;
      if (e != ELOOP && e != ENOENT && e != ENOTDIR)
        return fw::err("cannot look at {}: {}", path.string(), std::strerror(e));
      damage = fmt::format("it is a link that leads to no file ({})", std::strerror(e));
      return Found::Link;
    }
    found = Found::Link;
  }
  if (!S_ISREG(st.st_mode)) damage = fmt::format("it is {}", fw::file_kind(st.st_mode));
  return found;
}

// A new database file is private from its first byte; SQLite gives its companions the same mode.
fw::Result<void> create_private(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return {};
    return fw::err("cannot create {}: {}", path.string(), std::strerror(errno));
  }
  (void)::fchmod(fd, 0600);
  ::close(fd);
  return {};
}

// Files an earlier build left readable by others.
void make_private(const fs::path& path) {
  for (const fs::path& p : {path, with_suffix(path, kCompanions[0]), with_suffix(path, kCompanions[1]),
                            with_suffix(path, kCompanions[2])}) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0777) != 0600)
      (void)::chmod(p.c_str(), 0600);
  }
}

// Turns a failure on `db` into the verdict on the file, or the error of the moment.
fw::Result<DatabaseCheck> judge_failure(const sql::Db& db, const std::string& what, const std::string& error,
                                        bool schema_errors_are_damage = false) {
  const int code = failure_code(db);
  if (is_damage(code) || (schema_errors_are_damage && (code & 0xff) == SQLITE_ERROR))
    return damaged(fmt::format("{}: {}", what, error));
  return fw::err("{}: {}", what, error);
}

fw::Result<DatabaseCheck> check_open_database(sql::Db& db) {
  {
    auto st = db.prepare("PRAGMA quick_check;");
    if (!st) return judge_failure(db, "integrity check failed", st.error());
    auto row = st->step();
    if (!row) return judge_failure(db, "integrity check failed", row.error());
    const std::string verdict = *row ? st->column_text(0).value_or("") : "ok";
    if (verdict != "ok") return damaged("integrity check failed: " + verdict);
  }
  if (auto r = convert_legacy_tracking(db); !r)
    return judge_failure(db, "cannot read the migration tracking", r.error(), true);
  auto before = db.user_version();
  if (!before) return judge_failure(db, "cannot read the schema version", before.error());
  fw::log::debug(kTarget, "Database version before migration: {}", *before);
  if (*before < 0) return damaged(fmt::format("its schema version {} is not valid", *before));
  if (*before > kLatestSchemaVersion) return DatabaseCheck{DatabaseCheck::Outcome::Newer, "", *before};
  if (auto r = migrate_to_latest(db); !r) return judge_failure(db, "cannot bring the schema up to date", r.error(), true);
  auto after = db.user_version();
  if (!after) return judge_failure(db, "cannot read the schema version", after.error());
  if (auto st = db.prepare(std::string("SELECT ") + kEntryColumns + " FROM transcription_history LIMIT 0;"); !st)
    return judge_failure(db, "its history table does not fit", st.error(), true);
  if (*before < *after) {
    fw::log::info(kTarget, "Database migrated from version {} to {}", *before, *after);
  } else {
    fw::log::debug(kTarget, "Database already at latest version {}", *after);
  }
  return DatabaseCheck{};
}

}  // namespace

bool is_damage(int code) {
  const int primary = code & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB || primary == SQLITE_FORMAT ||
         code == SQLITE_IOERR_SHORT_READ;
}

fw::Result<DatabaseCheck> check_database(const fs::path& path) {
  std::optional<std::string> damage;
  FW_TRY_ASSIGN(Found found, look_at(path, damage));
  if (damage) return damaged(*damage);
  if (found == Found::Missing) FW_TRY(create_private(path));
  if (found == Found::File) make_private(path);
  auto db = sql::Db::open(path);
  if (!db) return fw::err("cannot open {}: {}", path.string(), db.error());
  // A file found damaged is kept as it is: closing must not fold its journal into it.
  sqlite3_db_config(db->handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  return check_open_database(*db);
}

fw::Result<fs::path> move_aside(const fs::path& path) {
  const int64_t epoch =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string stem = fmt::format("{}.corrupt-{}", path.string(), epoch);
  auto taken = [](const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 || errno != ENOENT;
  };
  for (int n = 0; n < 100; ++n) {
    const fs::path target = n == 0 ? fs::path(stem) : fs::path(fmt::format("{}-{}", stem, n));
    bool free = !taken(target);
    for (const char* suffix : kCompanions) free = free && !taken(with_suffix(target, suffix));
    if (!free) continue;
    if (::rename(path.c_str(), target.c_str()) != 0)
      return fw::err("cannot move {} aside: {}", path.string(), std::strerror(errno));
    // A journal left beside the new database would be played into it.
    for (const char* suffix : kCompanions) {
      const fs::path companion = with_suffix(path, suffix);
      if (!taken(companion)) continue;
      if (::rename(companion.c_str(), with_suffix(target, suffix).c_str()) == 0) continue;
      const int e = errno;
      std::error_code ec;
      if (!fs::remove_all(companion, ec) && ec)
        return fw::err("cannot move {} aside: {}", companion.string(), std::strerror(e));
    }
    return target;
  }
  return fw::err("cannot find a free name beside {}", path.string());
}

}  // namespace tivok::history
