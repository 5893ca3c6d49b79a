#pragma once
// The SHA-256 check of a finished download.
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"
#include "managers/model/download/download_events.h"

namespace tivok {

// 64 lower-case hexadecimal digits, or the file-system error text.
fw::Result<std::string> sha256_file(const std::filesystem::path& path);

// Compares the file's digest with `expected` on a worker thread; deletes the file on failure.
// Without an expected digest nothing is checked and nothing is reported as verified.
fw::Result<void> verify_sha256(const std::optional<std::string>& expected, const std::string& model_id,
                               const std::filesystem::path& path, const DownloadEventSink& sink);

}  // namespace tivok
