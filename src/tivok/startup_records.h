#pragma once
// What the start-up records about the previous run: the version it ran, whether it panicked
// (`crash.txt`) or ended without a clean exit (`running` still there).
#include <filesystem>
#include <string>

namespace tivok {

class TivokManager;

// The crash hook, the version check and the crash records, in that order; raises "app_updated",
// "panic" or "unclean_exit" through the manager. `today` is the local date "%Y-%m-%d".
void write_startup_records(TivokManager& manager, const std::filesystem::path& data_dir, const std::string& version,
                           const std::string& today);

// Today's local date as "%Y-%m-%d".
std::string local_date_today();

// The clean-exit step: removes `running`.
void clear_running_marker(const std::filesystem::path& data_dir);

}  // namespace tivok
