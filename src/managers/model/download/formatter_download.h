#pragma once
// Downloads of the formatter, edit-by-voice and diarization model files: one download per slot,
// resume from the ".part" file, the addresses in turn, size and SHA-256 check, rename into place,
// and progress events.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "fw/app_threads.h"
#include "formatter/local_llm.h"
#include "llm/model_catalog.h"

namespace tivok::download {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;
using ProgressCallback = std::function<void(const std::string& phase, uint64_t downloaded, uint64_t total,
                                            const std::optional<std::string>& error)>;
using Emitter = std::function<void(const std::string& event, const nlohmann::ordered_json& payload)>;

inline constexpr const char* kFormatterProgressEvent = "formatter-model-progress";
inline constexpr const char* kDiarizeProgressEvent = "diarize-models-progress";

struct TransferTimes {
  std::chrono::seconds connect{20};
  std::chrono::seconds stall{60};  // no data for this long fails the attempt
  std::chrono::milliseconds progress_interval{150};
};

// Slot operations; each holds the slot's lock for its whole run.
std::optional<CancelFlag> try_begin(ModelDownloadSlot& slot);
void request_cancel(ModelDownloadSlot& slot);
void release_slot(ModelDownloadSlot& slot);
bool slot_busy(ModelDownloadSlot& slot);

// The event payload: "phase", "downloaded", "total", "error" in this order, then "filename".
nlohmann::ordered_json progress_payload(const std::string& phase, uint64_t downloaded, uint64_t total,
                                        const std::optional<std::string>& error, const std::string& filename);

// Fetches `spec` into `folder`; success also when cancelled (after the "cancelled" call).
fw::Result<void> download_file(const std::filesystem::path& folder, const ModelSpec& spec,
                               const ProgressCallback& progress, const std::atomic<bool>& cancel,
                               const TransferTimes& times = {});

// The task body: download, free the slot, then an "error" event or `after` (the warm-up).
void run_formatter_download(const Emitter& emit, const std::string& event, const std::filesystem::path& folder,
                            const ModelSpec& spec, const CancelFlag& cancel, ModelDownloadSlot& slot,
                            const std::function<void()>& after);

// Claims the slot and runs the task on a thread of `threads`; an error when a download already runs.
// At shutdown the transfer is cancelled and waited for, and nothing is warmed up after it.
fw::Result<void> start_formatter_download(fw::AppThreads& threads, Emitter emit, std::string event,
                                          std::filesystem::path folder,
                                          ModelSpec spec, std::shared_ptr<ModelDownloadSlot> slot,
                                          std::function<void()> after);

}  // namespace tivok::download
