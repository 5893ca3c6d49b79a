#include "shell/url_scheme.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/file_write.h"
#include "settings/data_dir.h"

namespace tivok {
namespace {

namespace fs = std::filesystem;
constexpr const char* kMime = "x-scheme-handler/tivok";

// The mascot's head, as the interface draws it, on the logo colour.
constexpr const char* kIconSvg = R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="128" height="128" viewBox="0 0 100 100">
  <rect x="2" y="2" width="96" height="96" rx="22" fill="#315c4a"/>
  <g transform="translate(50 52) scale(1.05) translate(-50 -42)" fill="none" stroke="#1b1810" stroke-width="2.6" stroke-linecap="round" stroke-linejoin="round">
    <path d="M22 30 L28 10 L40 22 Q50 18 60 22 L72 10 L78 30 Q86 48 76 62 Q64 74 50 74 Q36 74 24 62 Q14 48 22 30 Z" fill="#fffdf5"/>
    <circle cx="38" cy="40" r="9" fill="#f4f0e5"/>
    <circle cx="62" cy="40" r="9" fill="#f4f0e5"/>
    <circle cx="39" cy="41" r="3.2" fill="#1b1810" stroke="none"/>
    <circle cx="61" cy="41" r="3.2" fill="#1b1810" stroke="none"/>
    <path d="M46 52 L50 58 L54 52 Z" fill="#315c4a"/>
  </g>
</svg>
)svg";

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Through a temporary file and a rename, so a reader never sees half a file. Desktop files are
// the user's to change and the desktop's to read: 0644 at most (narrower when the user made the
// file so), in folders made 0700.
fw::Result<void> write_file(const fs::path& p, const std::string& text) {
  FW_TRY(fw::create_dirs(p.parent_path(), 0700));
  struct stat st {};
  const mode_t mode = ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? (st.st_mode & 0644) | 0600 : 0644;
  return fw::write_file_atomically(p, text, mode);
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

fs::path application_icon_file(const UrlSchemeFolders& f) {
  return f.data_home / "icons" / "hicolor" / "scalable" / "apps" / (std::string(kAppIdentifier) + ".svg");
}

fw::Result<void> register_url_scheme(const UrlSchemeFolders& f, const fs::path& exe) {
  const fs::path icon = application_icon_file(f);
  if (read_file(icon) != kIconSvg) FW_TRY(write_file(icon, kIconSvg));
  // The window's class is the program's name, so that docks match the window to this entry.
  const std::string entry = "[Desktop Entry]\nType=Application\nName=Tivok Derizur\nComment=Private dictation\nExec=" +
                            quote_exec(exe.string()) + " %u\nIcon=" + kAppIdentifier +
                            "\nTerminal=false\nCategories=Utility;Accessibility;\nKeywords=dictation;speech;voice;\n"
                            "StartupWMClass=" + exe.filename().string() + "\nMimeType=" + kMime + ";\n";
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
