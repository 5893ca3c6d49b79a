#include "session/file_text.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace asr_onnx::session {

fw::Result<std::string> read_file(const std::filesystem::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return fw::err("{} (os error {})", std::strerror(errno), errno);
  std::string out;
  char buffer[1 << 16];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out.append(buffer, n);
  const int error = std::ferror(f) ? errno : 0;
  std::fclose(f);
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
