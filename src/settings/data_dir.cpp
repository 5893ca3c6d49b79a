/*
 * Picks the folder for data and logs: a `Data` folder beside the executable when a marker file
 * allows it, else a per-user folder under the XDG or home path. Both directory functions ask
 * portable_data_dir first, which runs decide_portable once and shares the result. That decision
 * also writes files and sets HF_HOME for the process.
 */
#include "settings/data_dir.h"

#include "base/ascii.h"
#include "base/file_write.h"
#include "base/private_dirs.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

namespace tivok {
namespace fs = std::filesystem;
namespace {

bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string trim(std::string s) {
  size_t b = 0, e = s.size();
  while (b < e && is_space(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && is_space(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

fs::path home_based(const char* xdg_var, const char* fallback) {
  const char* xdg = std::getenv(xdg_var);
  // A relative or empty XDG path is passed over, as if the variable were unset.
  if (xdg && *xdg && fs::path(xdg).is_absolute()) return xdg;
  const char* home = std::getenv("HOME");
  return fs::path(home && *home ? home : "/tmp") / fallback;
}

}  // namespace

std::optional<fs::path> decide_portable(const fs::path& exe_dir) {
  fs::path marker = exe_dir / "portable";
  fs::path data = exe_dir / "Data";
  std::error_code ec;
  bool valid = false;
  {
    std::ifstream in(marker, std::ios::binary);
    if (in) {
      std::stringstream ss;
      ss << in.rdbuf();
      // Only the start must match after trimming, so a final newline or further text after the
      // magic string is accepted.
      valid = trim(ss.str()).rfind(kPortableMagic, 0) == 0;
    }
  }
  if (!valid) {
    // symlink_status looks at the marker itself, so a dangling link counts as existing. Without
    // the magic string the marker is honoured only if `Data` is already there.
    bool marker_exists = fs::exists(fs::symlink_status(marker, ec));
    if (!(marker_exists && fs::is_directory(data, ec))) return std::nullopt;
    std::fputs("[portable] upgrading legacy empty marker to magic string\n", stderr);
    // A failed rewrite is only logged; portable mode goes ahead.
    if (auto w = fw::write_file_atomically(marker, kPortableMagic, 0644); !w)
      std::fprintf(stderr, "[portable] %s\n", w.error().c_str());
  }
  if (!fs::is_directory(data, ec)) {
    if (!fw::create_private_dirs(data) || !fs::is_directory(data, ec)) return std::nullopt;
  }
  fs::path hf = data / "huggingface";
  ::setenv("HF_HOME", hf.c_str(), 1);
  std::fprintf(stderr, "[portable] data dir: %s\n[portable] Hugging Face home: %s\n", data.c_str(), hf.c_str());
  return data;
}

std::optional<fs::path> portable_data_dir() {
  static std::once_flag once;
  static std::optional<fs::path> decision;
  std::call_once(once, [] {
    char exe[PATH_MAX];
    // readlink adds no terminator, so one byte is held back for it.
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return;
    exe[n] = '\0';
    decision = decide_portable(fs::path(exe).parent_path());
  });
  return decision;
}

fw::Result<fs::path> app_data_dir() {
  if (auto p = portable_data_dir()) return *p;
  return home_based("XDG_DATA_HOME", ".local/share") / kAppIdentifier;
}

fw::Result<fs::path> app_log_dir() {
  if (auto p = portable_data_dir()) return *p / "logs";
  return home_based("XDG_STATE_HOME", ".local/state") / kAppIdentifier / "logs";
}

bool updater_disabled_value(const char* value) {
  if (!value) return false;
  // " OFF " becomes "off" and gives false; "1" gives true.
  const std::string v = fw::ascii_lower(trim(value));
  if (v.empty()) return false;
  return !(v == "0" || v == "no" || v == "off" || v == "false");
}

bool updater_disabled() {
  static const bool disabled = updater_disabled_value(std::getenv("KELVO_DISABLE_UPDATER"));
  return disabled;
}

}  // namespace tivok
