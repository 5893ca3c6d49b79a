#include "shell/url_scheme.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "settings/data_dir.h"

namespace tivok {
namespace {

namespace fs = std::filesystem;
constexpr const char* kMime = "x-scheme-handler/tivok";

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Through a temporary file and a rename, so a reader never sees half a file.
fw::Result<void> write_file(const fs::path& p, const std::string& text) {
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  if (ec) return fw::err("cannot create {}: {}", p.parent_path().string(), ec.message());
  fs::path tmp = p;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) return fw::err("cannot write {}", tmp.string());
  }
  fs::rename(tmp, p, ec);
  if (ec) return fw::err("cannot write {}: {}", p.string(), ec.message());
  return {};
}

// Desktop-entry quoting of one Exec argument, only where it needs it (the desktop's generic opener
// takes the first word of Exec literally).
std::string quote_exec(const std::string& arg) {
  if (arg.find_first_of(" \t\n\"'\\><~|&;$*?#()`%=") == std::string::npos) return arg;
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

// `key=value` set in [Default Applications], the rest of the file untouched.
std::string with_default(const std::string& text, const std::string& key, const std::string& value) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  const std::string section = "[Default Applications]";
  size_t start = lines.size();
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i] == section) start = i;
  if (start == lines.size()) {
    if (!lines.empty() && !lines.back().empty()) lines.emplace_back();
    lines.push_back(section);
    lines.push_back(key + "=" + value);
  } else {
    size_t i = start + 1;
    bool done = false;
    for (; i < lines.size() && !(lines[i].size() > 0 && lines[i][0] == '['); ++i)
      if (lines[i].rfind(key + "=", 0) == 0) {
        lines[i] = key + "=" + value;
        done = true;
      }
    if (!done) lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(start + 1), key + "=" + value);
  }
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

fs::path home_or(const char* var, const char* fallback) {
  const char* v = std::getenv(var);
  if (v && *v == '/') return v;
  const char* home = std::getenv("HOME");
  return fs::path(home && *home ? home : "/tmp") / fallback;
}

}  // namespace

UrlSchemeFolders url_scheme_folders_for_user() {
  return {home_or("XDG_DATA_HOME", ".local/share"), home_or("XDG_CONFIG_HOME", ".config")};
}

fs::path url_handler_entry(const UrlSchemeFolders& f) {
  return f.data_home / "applications" / (std::string(kAppIdentifier) + ".desktop");
}

fw::Result<void> register_url_scheme(const UrlSchemeFolders& f, const fs::path& exe) {
  const std::string entry = "[Desktop Entry]\nType=Application\nName=Tivok Derizur\nComment=Private dictation\nExec=" +
                            quote_exec(exe.string()) + " %u\nTerminal=false\nNoDisplay=true\nMimeType=" + kMime +
                            ";\n";
  const fs::path entry_path = url_handler_entry(f);
  if (read_file(entry_path) != entry) FW_TRY(write_file(entry_path, entry));
  const fs::path mimeapps = f.config_home / "mimeapps.list";
  const std::string before = read_file(mimeapps);
  // Schemes ignore case, the desktop's generic opener does not: the capital spelling too.
  std::string after = with_default(before, kMime, entry_path.filename().string());
  after = with_default(after, "x-scheme-handler/TIVOK", entry_path.filename().string());
  if (after != before) FW_TRY(write_file(mimeapps, after));
  return {};
}

}  // namespace tivok
