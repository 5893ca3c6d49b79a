#pragma once
// The schema of `transcription_history` as numbered steps; `user_version` counts the steps applied.
#include <span>
#include <string_view>

#include "base/result.h"
#include "managers/history/sqlite_db.h"

namespace tivok::history {

inline constexpr int64_t kLatestSchemaVersion = 4;
// The table in which the earlier storage layer recorded its own applied migrations.
inline constexpr std::string_view kLegacyTrackingTable = "_sqlx_migrations";

// Step n is applied when user_version is below n.
std::span<const std::string_view> migration_steps();

// Applies the pending steps in one transaction and sets user_version to the latest. A version
// above the latest (or negative) is refused without changing anything; a failing statement
// rolls everything back.
fw::Result<void> migrate_to_latest(sql::Db& db);

// When the legacy table exists and user_version is 0, user_version takes the highest version the
// legacy table records as successful. Returns the version taken over, 0 when none.
fw::Result<int64_t> convert_legacy_tracking(sql::Db& db);

}  // namespace tivok::history
