#pragma once
// Reading a model folder's companion files: the whole file, and its JSON.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

#include "base/result.h"
#include "session/error.h"

namespace asr_onnx::session {

// The whole regular file; a failure to open or read gives the system's error text, "... (os error
// N)", and a FIFO, socket or device "<path> is not a regular file" (never waited on).
fw::Result<std::string> read_file(const std::filesystem::path& path);

// The file's JSON: Io with the system's error when it cannot be read, Config with the parser's
// message (with line and column) when it is not JSON.
OnnxResult<nlohmann::json> read_json(const std::filesystem::path& path);

}  // namespace asr_onnx::session
