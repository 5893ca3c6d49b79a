#pragma once
// What a transfer reports while it runs, and the payload of "model-download-progress".
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <variant>

namespace tivok {

struct DownloadProgress {
  std::string model_id;
  uint64_t downloaded = 0;
  uint64_t total = 0;
  double percentage = 0;
};

DownloadProgress make_progress(std::string model_id, uint64_t downloaded, uint64_t total);
nlohmann::ordered_json to_json(const DownloadProgress& progress);

struct VerificationStarted {};
struct VerificationCompleted {};
using DownloadEvent = std::variant<DownloadProgress, VerificationStarted, VerificationCompleted>;

// Receives every event of one model's transfer.
using DownloadEventSink = std::function<void(const DownloadEvent& event)>;

// Emits each event as its interface event ("model-download-progress", "model-verification-...").
using EventEmitter = std::function<void(const std::string& name, const nlohmann::json& payload)>;
DownloadEventSink make_download_event_sink(EventEmitter emit, std::string model_id);

}  // namespace tivok
