/*
 * Builds progress records and turns each transfer event into a named interface event: progress
 * goes out as a JSON object, while the two verification events carry just the model id.
 */
#include "managers/model/download/download_events.h"

namespace tivok {

DownloadProgress make_progress(std::string model_id, uint64_t downloaded, uint64_t total) {
  // A total of 0 gives 0 percent instead of a division by zero; 50 of 200 bytes gives 25.0.
  double pct = total > 0 ? double(downloaded) / double(total) * 100.0 : 0.0;
  return DownloadProgress{std::move(model_id), downloaded, total, pct};
}

nlohmann::ordered_json to_json(const DownloadProgress& p) {
  nlohmann::ordered_json j;
  j["model_id"] = p.model_id;
  j["downloaded"] = p.downloaded;
  j["total"] = p.total;
  j["percentage"] = p.percentage;
  return j;
}

DownloadEventSink make_download_event_sink(EventEmitter emit, std::string model_id) {
  return [emit = std::move(emit), id = std::move(model_id)](const DownloadEvent& event) {
    if (!emit) return;
    if (auto* p = std::get_if<DownloadProgress>(&event)) {
      emit("model-download-progress", to_json(*p));
    } else if (std::holds_alternative<VerificationStarted>(event)) {
      emit("model-verification-started", id);
    } else {
      emit("model-verification-completed", id);
    }
  };
}

}  // namespace tivok
