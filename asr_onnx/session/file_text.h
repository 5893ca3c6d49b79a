#pragma once
// Reading a model folder's companion files: the whole file, and the JSON parser's message.
#include <filesystem>
#include <string>

#include "base/result.h"

namespace asr_onnx::session {

// The whole file; a failure to open or read gives the system's error text, "... (os error N)".
fw::Result<std::string> read_file(const std::filesystem::path& path);

// A JSON parse error's text without its "[json.exception...] " tag: the message with line and column.
std::string json_parse_message(std::string what);

}  // namespace asr_onnx::session
