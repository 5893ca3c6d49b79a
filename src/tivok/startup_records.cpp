/*
 * Works out at start-up how the previous run ended and prepares the same check for the next one.
 * The stored version reveals an update, a crash text left in the data folder reveals a panic, and
 * a marker file still present reveals a run that never reached its clean exit. The marker is
 * written anew on each start and removed by the clean-exit step.
 */
#include "tivok/startup_records.h"

#include <ctime>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/file_write.h"
#include "base/log.h"
#include "base/private_dirs.h"
#include "log_target.h"
#include "tivok/crash.h"
#include "tivok/manager.h"

namespace tivok {
namespace {

namespace fs = std::filesystem;

std::string trim(const std::string& s) {
  const char* ws = " \t\r\n\f\v";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

std::string local_date_today() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
  return buf;
}

void write_startup_records(TivokManager& manager, const fs::path& data_dir, const std::string& version,
                           const std::string& today) {
  install_crash_hook(data_dir);

  bool changed = false;
  manager.update([&](TivokState& s) {
    // An empty stored version means there is no earlier run to compare with, so no update is
    // reported.
    changed = !s.analytics.last_version.empty() && s.analytics.last_version != version;
    s.analytics.last_version = version;
  });
  if (changed) manager.track_event("app_updated:" + version, "app_updated", std::nullopt);

  std::error_code ec;
  const fs::path crash_file = data_dir / "crash.txt";
  std::string crash;
  if (std::ifstream in{crash_file, std::ios::binary}) {
    std::ostringstream text;
    text << in.rdbuf();
    if (!in.bad()) {
      // Deleted only after a read without error; otherwise the text stays for the next start.
      fs::remove(crash_file, ec);
      crash = trim(text.str());
    }
  }

  const fs::path marker = data_dir / "running";
  // Must be looked up before the marker is written below, or each start would find its own.
  const bool was_running = fs::exists(marker, ec);
  if (auto r = fw::create_private_dirs(data_dir); !r)
    fw::log::warn(TIVOK_LOG_ROOT, "Cannot create the data folder: {}", r.error());
  else if (auto w = fw::write_file_atomically(marker, version, 0600); !w)
    fw::log::warn(TIVOK_LOG_ROOT, "Cannot write the running marker: {}", w.error());

  // A crash text takes precedence over the marker, so one bad end raises one event, not two.
  if (!crash.empty()) {
    manager.update([&](TivokState& s) { s.analytics.last_crash = crash; });
    manager.track_event("panic:" + today + ":" + crash, "panic", crash);
  } else if (was_running) {
    manager.track_event("unclean_exit:" + today, "unclean_exit", std::nullopt);
  }
}

void clear_running_marker(const fs::path& data_dir) {
  std::error_code ec;
  fs::remove(data_dir / "running", ec);
}

}  // namespace tivok
