#include "shell/page_file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tivok {

namespace fs = std::filesystem;

namespace {

// The folder as it lies on disk, so that a resolved file path compares with it; a folder that
// does not resolve stands for nothing.
std::string real_folder(const std::string& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  fs::path p = fs::canonical(dir, ec);
  return ec ? std::string() : p.string();
}

}  // namespace

fw::Result<nlohmann::json> read_page_file(const PermissionTable& table, const ScopeFolders& folders,
                                          std::string_view window, const nlohmann::json& args) {
  if (!args.is_object() || !args.contains("path") || !args["path"].is_string()) return fw::err("missing path");
  FW_TRY(table.check({"fs:read_file", window, true, std::nullopt, std::nullopt}, folders));
  // A missing file, one outside the scope and one that is not a plain file get the same answer:
  // the refusal tells nothing about what lies outside.
  auto refused = [&] { return fw::err("fs:read_file not allowed on window `{}`: the path is outside the scope", window); };
  std::error_code ec;
  const fs::path resolved = fs::canonical(fs::path(args["path"].get<std::string>()), ec);
  if (ec) return refused();
  const ScopeFolders real{real_folder(folders.resource), real_folder(folders.app_data)};
  if (!table.check({"fs:read_file", window, true, resolved.string(), std::nullopt}, real)) return refused();
  // The checked path is opened as it is: a link put in its place since is not followed.
  const int fd = ::open(resolved.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return refused();
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return refused();
  }
  if (static_cast<uintmax_t>(st.st_size) > kPageFileReadMax) {
    ::close(fd);
    return fw::err("too-large");
  }
  std::string data(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < data.size()) {
    const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  data.resize(got);
  nlohmann::json bytes = nlohmann::json::array();
  for (char c : data) bytes.push_back(static_cast<unsigned char>(c));
  return bytes;
}

void register_page_file_read(fw::App& app, const PermissionTable& table, ScopeFolders folders) {
  app.platform_ops().add("fs:read_file", [&table, folders](fw::App&, const fw::Invocation& inv) {
    return read_page_file(table, folders, inv.window, inv.args);
  });
}

}  // namespace tivok
