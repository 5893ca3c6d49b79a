/*
 * Brings a database to the latest schema by running the SQL steps its `user_version` has not
 * counted yet, all in one transaction. For a database with the earlier tracking table,
 * convert_legacy_tracking has to run before migrate_to_latest: it sets the counter, so that
 * columns already there are not added a second time, which SQLite refuses.
 */
#include "managers/history/migrations.h"

#include <array>

#include "base/log.h"
#include "log_target.h"

namespace tivok::history {
namespace {

constexpr const char* kTarget = TIVOK_LOG_TARGET("managers::history");

// The position is the version: entry 0 leads to version 1, entry 3 to version 4. New steps go at
// the end, together with a higher kLatestSchemaVersion; reordering or removing one would change
// what stored versions mean.
constexpr std::array<std::string_view, 4> kSteps = {
    "CREATE TABLE IF NOT EXISTS transcription_history ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "file_name TEXT NOT NULL, "
    "timestamp INTEGER NOT NULL, "
    "saved BOOLEAN NOT NULL DEFAULT 0, "
    "title TEXT NOT NULL, "
    "transcription_text TEXT NOT NULL);",
    "ALTER TABLE transcription_history ADD COLUMN post_processed_text TEXT;",
    "ALTER TABLE transcription_history ADD COLUMN post_process_prompt TEXT;",
    "ALTER TABLE transcription_history ADD COLUMN post_process_requested BOOLEAN NOT NULL DEFAULT 0;",
};

}  // namespace

std::span<const std::string_view> migration_steps() { return kSteps; }

fw::Result<void> migrate_to_latest(sql::Db& db) {
  auto current = db.user_version();
  if (!current) return std::move(current).take_error();
  const int64_t from = *current;
  // Both range checks come before the loop, which relies on them: a version of -1 would start at
  // step 0 and index before the array.
  if (from > kLatestSchemaVersion)
    return fw::err("database version {} is newer than this application supports ({})", from, kLatestSchemaVersion);
  if (from < 0) return fw::err("database version {} is invalid", from);
  if (from == kLatestSchemaVersion) return {};
  auto tx = sql::Transaction::begin(db);
  if (!tx) return std::move(tx).take_error();
  // A database at version 2 runs steps 3 and 4, which are kSteps[2] and kSteps[3]; a new one at 0
  // runs all four.
  for (int64_t step = from + 1; step <= kLatestSchemaVersion; ++step) {
    if (auto r = db.exec(std::string(kSteps[static_cast<size_t>(step - 1)])); !r)
      return fw::err("migration step {} failed: {}", step, r.error());
  }
  // SQLite keeps user_version in the database file and under the transaction, so the counter and
  // the schema change together or not at all.
  if (auto r = db.set_user_version(kLatestSchemaVersion); !r) return r;
  return tx->commit();
}

fw::Result<int64_t> convert_legacy_tracking(sql::Db& db) {
  auto exists = db.query_int(fmt::format("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = '{}';",
                                         kLegacyTrackingTable));
  // A failed lookup is treated like a missing table: nothing is converted and no error is
  // returned.
  if (!exists || !exists->has_value() || **exists == 0) return int64_t{0};
  auto current = db.user_version();
  if (!current) return std::move(current).take_error();
  // A counter that is already set wins, so running this at every start changes nothing after the
  // first conversion.
  if (*current >= 1) return int64_t{0};
  // MAX over no rows is NULL, which COALESCE turns into 0. With no successful migration recorded,
  // the counter stays untouched.
  auto highest = db.query_int(fmt::format("SELECT COALESCE(MAX(version), 0) FROM {} WHERE success = 1;",
                                          kLegacyTrackingTable));
  const int64_t version = highest && highest->has_value() ? **highest : 0;
  if (version <= 0) return int64_t{0};
  fw::log::info(kTarget, "Found the earlier migration tracking at version {}", version);
  if (auto r = db.set_user_version(version); !r) return std::move(r).take_error();
  fw::log::info(kTarget, "Migration tracking converted: user_version set to {}", version);
  return version;
}

}  // namespace tivok::history
