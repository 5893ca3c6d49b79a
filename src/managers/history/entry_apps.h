#pragma once
// `tivok_entry_app` in `history.db`: the application each entry was dictated into. Rows stay when
// their entry is deleted; entry ids are never reused.
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "managers/history/sqlite_db.h"

namespace tivok {

// `history.db` in the data folder, with the side table created when missing.
fw::Result<sql::Db> open_entry_app_table(const std::filesystem::path& data_dir);

// Stores (or replaces) the application of an entry; every failure is dropped.
void record_entry_app(const std::filesystem::path& data_dir, int64_t entry_id, const std::string& app_name);

// (id, application) for each given id that has a row, in the given order; empty on any failure.
std::vector<std::pair<int64_t, std::string>> get_entry_apps(const std::filesystem::path& data_dir,
                                                            const std::vector<int64_t>& ids);

}  // namespace tivok
