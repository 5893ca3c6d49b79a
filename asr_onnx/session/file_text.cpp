#include "session/file_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace asr_onnx::session {

fw::Result<std::string> read_file(const std::filesystem::path& path) {
  // Opened without blocking, so a FIFO at the path is refused instead of waited on.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fw::err("{} (os error {})", std::strerror(errno), errno);
  struct stat st {};
  const int stat_error = ::fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
  if (stat_error != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    if (stat_error != 0) return fw::err("{} (os error {})", std::strerror(stat_error), stat_error);
    return fw::err("{} is not a regular file", path.string());
  }
  std::string out;
  char buffer[1 << 16];
  int error = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, size_t(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      error = errno;
      break;
    }
  }
  ::close(fd);
  if (error != 0) return fw::err("{} (os error {})", std::strerror(error), error);
  return out;
}

namespace {

// A JSON parse error's text without its "[json.exception...] " tag: the message with line and column.
std::string json_parse_message(std::string what) {
  // "[json.exception.parse_error.101] parse error at line 1, column 2: ...": the text after the tag.
  if (what.rfind("[json.exception.", 0) == 0) {
    const size_t end = what.find("] ");
    if (end != std::string::npos) what.erase(0, end + 2);
  }
  return what;
}

}  // namespace

OnnxResult<nlohmann::json> read_json(const std::filesystem::path& path) {
  auto text = read_file(path);
  if (!text) return OnnxEngineError::io(text.error());
  try {
    return nlohmann::json::parse(*text);
  } catch (const nlohmann::json::parse_error& e) {
    return OnnxEngineError::config(json_parse_message(e.what()));
  }
}

}  // namespace asr_onnx::session
