#pragma once
// The two speaker models that labelling by speaker needs: where they live, whether they are there,
// and their download into that folder with "diarize-models-progress" events.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "formatter/local_llm.h"
#include "llm/model_catalog.h"
#include "managers/model/download/formatter_download.h"

namespace fw {
class App;
}

namespace tivok::diarize {

inline constexpr const char* kSegmentationFile = "segmentation.onnx";
inline constexpr const char* kEmbeddingFile = "embedding.onnx";

// Managed state that replaces the shipped pair (tests serve their own files).
struct SpeakerModelSpecs {
  std::vector<download::ModelSpec> models;
};

// The data folder's "diarization", or the relative "diarization" without a data folder.
std::filesystem::path models_dir();
// Both files exist; neither size nor digest is looked at.
bool models_installed(const std::filesystem::path& segmentation, const std::filesystem::path& embedding);
// Whether the pair of `specs_for(app)` is in `models_dir()`.
bool models_installed(fw::App& app);
// The shipped pair, segmentation first.
std::vector<download::ModelSpec> model_specs();
// The managed `SpeakerModelSpecs` when there is one, else `model_specs()`.
std::vector<download::ModelSpec> specs_for(fw::App& app);
// Sum of the pair's sizes.
uint64_t total_size(const std::vector<download::ModelSpec>& specs);

// The one process-wide slot of speaker-model downloads, apart from the formatter models' slot.
ModelDownloadSlot& speaker_model_slot();

// The four-key payload of "diarize-models-progress".
nlohmann::ordered_json progress_payload(const std::string& phase, uint64_t downloaded, uint64_t total,
                                        const std::optional<std::string>& error);

// The task body: each file not yet complete is downloaded in turn with progress over the pair's
// total; the slot is released before the closing "done", "cancelled" or "error".
void run_model_download(const download::Emitter& emit, const std::filesystem::path& folder,
                        const std::vector<download::ModelSpec>& specs, const download::CancelFlag& cancel,
                        ModelDownloadSlot& slot, const download::TransferTimes& times = {});

// Claims the slot and runs the task on a thread of its own; false when a download already runs.
bool start_model_download(download::Emitter emit, std::filesystem::path folder,
                          std::vector<download::ModelSpec> specs);

// Blocks until no download task is left (true) or `at_most` has passed (false).
bool wait_for_model_downloads(std::chrono::milliseconds at_most);

}  // namespace tivok::diarize
