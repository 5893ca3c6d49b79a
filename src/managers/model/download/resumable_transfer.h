#pragma once
// Fetches one URL into a partial file, continuing from the bytes already there.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "managers/model/download/cancellation_token.h"
#include "managers/model/download/download_events.h"
#include "managers/model/download/download_outcome.h"

namespace tivok {

class ModelManager;

struct TransferLimits {
  std::chrono::seconds connect{15};
  std::chrono::seconds headers{60};  // from sending the request to the response headers
  std::chrono::seconds stall{60};    // between two pieces of the body
  std::chrono::milliseconds progress_interval{100};
  // The most bytes taken when the expected size is not known (the announced length or not).
  std::optional<uint64_t> max_bytes;
};

// The first byte position of a Content-Range value ("bytes 1000-1999/5000" gives 1000).
std::optional<uint64_t> content_range_start(std::string_view value);

// Never renames the partial file; the caller does once it is Completed (and verified). A body longer
// than `expected_size` (or `limits.max_bytes` when no size is expected) is cut off and the partial
// file removed. A resume answered 416 starts once more from the first byte, unless only a digest
// is known: then the partial file is checked as the whole file.
fw::Result<DownloadOutcome> download_file_resumable(std::optional<uint64_t> expected_size,
                                                    const DownloadEventSink& sink, const std::string& model_id,
                                                    const std::string& url,
                                                    const std::filesystem::path& partial,
                                                    const CancellationToken& token,
                                                    const std::optional<std::string>& expected_sha256,
                                                    const TransferLimits& limits = {});

fw::Result<DownloadOutcome> download_file_resumable(std::optional<uint64_t> expected_size,
                                                    const ModelManager& manager, const std::string& model_id,
                                                    const std::string& url,
                                                    const std::filesystem::path& partial,
                                                    const CancellationToken& token,
                                                    const std::optional<std::string>& expected_sha256,
                                                    std::optional<uint64_t> max_bytes = std::nullopt);

}  // namespace tivok
