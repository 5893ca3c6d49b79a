/*
 * Locates the pair of speaker models and downloads what is missing on a detached thread.
 * start_model_download claims the process-wide slot, then run_model_download works through the
 * files in order and reports their progress as one continuous total. A separate count of running
 * tasks, guarded by its own mutex, lets wait_for_model_downloads block until the threads are
 * finished. The slot admits one download at a time; the count covers the task until its captured
 * state is destroyed, which is later than the slot's release.
 */
#include "tivok/files/speaker_models.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "fw/app.h"
#include "settings/data_dir.h"

#ifndef TIVOK_SPEAKER_MODELS_URL
#error "TIVOK_SPEAKER_MODELS_URL names the speaker models' base address (a build setting)"
#endif

namespace tivok::diarize {
namespace {

namespace fs = std::filesystem;
using download::ModelSpec;

// The running download tasks, so that their owner can wait for them.
struct Tasks {
  std::mutex mu;
  std::condition_variable cv;
  // Read and changed only with mu held.
  int running = 0;
};

Tasks& tasks() {
  static Tasks t;
  return t;
}

// Counts a task for as long as the object lives, so the count drops on each way out of the task.
struct TaskMark {
  TaskMark() {
    std::lock_guard lock(tasks().mu);
    ++tasks().running;
  }
  ~TaskMark() {
    std::lock_guard lock(tasks().mu);
    --tasks().running;
    tasks().cv.notify_all();
  }
  TaskMark(const TaskMark&) = delete;
  TaskMark& operator=(const TaskMark&) = delete;
};

bool present(const fs::path& p) {
  std::error_code ec;
  // A lookup that fails counts as absent.
  return fs::exists(p, ec) && !ec;
}

}  // namespace

fs::path models_dir() {
  auto dir = app_data_dir();
  return dir ? dir.value() / "diarization" : fs::path("diarization");
}

bool models_installed(const fs::path& segmentation, const fs::path& embedding) {
  return present(segmentation) && present(embedding);
}

bool models_installed(fw::App& app) {
  const auto specs = specs_for(app);
  const fs::path dir = models_dir();
  // The size test comes first because a managed list may hold another number of entries, and the
  // indexing needs two.
  return specs.size() == 2 && models_installed(dir / specs[0].filename, dir / specs[1].filename);
}

std::vector<ModelSpec> model_specs() {
  const std::string base = TIVOK_SPEAKER_MODELS_URL;
  return {
      ModelSpec{kSegmentationFile, "Speaker segmentation", false, 5992913, "",
                {base + "/" + kSegmentationFile}},
      ModelSpec{kEmbeddingFile, "Speaker voices", false, 26534365, "",
                {base + "/" + kEmbeddingFile}},
  };
}

std::vector<ModelSpec> specs_for(fw::App& app) {
  if (auto managed = app.try_state<SpeakerModelSpecs>()) return managed->models;
  return model_specs();
}

uint64_t total_size(const std::vector<ModelSpec>& specs) {
  uint64_t total = 0;
  for (const auto& s : specs) total += s.size_bytes;
  return total;
}

ModelDownloadSlot& speaker_model_slot() {
  static ModelDownloadSlot slot;
  return slot;
}

nlohmann::ordered_json progress_payload(const std::string& phase, uint64_t downloaded, uint64_t total,
                                        const std::optional<std::string>& error) {
  nlohmann::ordered_json p = download::progress_payload(phase, downloaded, total, error, "");
  // The shared payload names a single file, while these events describe the pair as a whole.
  p.erase("filename");
  return p;
}

void run_model_download(const download::Emitter& emit, const fs::path& folder, const std::vector<ModelSpec>& specs,
                        const download::CancelFlag& cancel, ModelDownloadSlot& slot,
                        const download::TransferTimes& times) {
  const uint64_t total = total_size(specs);
  auto send = [&](const std::string& phase, uint64_t downloaded, const std::optional<std::string>& error) {
    if (emit) emit(download::kDiarizeProgressEvent, progress_payload(phase, downloaded, total, error));
  };
  // Bytes of the files already finished or skipped, the base on which the current file's progress
  // is added.
  uint64_t offset = 0;
  for (const ModelSpec& spec : specs) {
    if (download::is_model_file_complete(folder, spec)) {
      offset += spec.size_bytes;
      continue;
    }
    // One file's progress as a share of the pair; its own "done" is not the end of the pair.
    auto report = [&](const std::string& phase, uint64_t bytes, uint64_t, const std::optional<std::string>&) {
      // The cap keeps a file that reports more than its listed size from pushing progress past its
      // share. With the first shipped file done, 1000000 bytes of the second are sent as 6992913.
      send(phase == "done" ? "downloading" : phase, offset + std::min(spec.size_bytes, bytes), std::nullopt);
    };
    auto result = download::download_file(folder, spec, report, *cancel, times);
    if (!result) {
      // Released before the event is sent, so a listener that answers it by starting again does
      // not find this task still holding the slot.
      download::release_slot(slot);
      send("error", offset, result.error());
      return;
    }
    // Tested even after a download without error, so a cancel arriving during the last file ends
    // in "cancelled" and not in "done".
    if (cancel->load(std::memory_order_acquire)) {
      download::release_slot(slot);
      send("cancelled", offset, std::nullopt);
      return;
    }
    offset += spec.size_bytes;
  }
  download::release_slot(slot);
  send("done", total, std::nullopt);
}

bool start_model_download(download::Emitter emit, fs::path folder, std::vector<ModelSpec> specs) {
  ModelDownloadSlot& slot = speaker_model_slot();
  auto flag = download::try_begin(slot);
  if (!flag) return false;
  // The mark is made here on the calling thread, so a wait that begins right after this function
  // returns already counts the task. It is held by shared_ptr because TaskMark can be neither
  // copied nor moved into the closure. The slot can be captured by reference since it is a static
  // that outlives this call.
  std::thread([emit = std::move(emit), folder = std::move(folder), specs = std::move(specs), flag = *flag,
               mark = std::make_shared<TaskMark>(), &slot] { run_model_download(emit, folder, specs, flag, slot); })
      .detach();
  return true;
}

bool wait_for_model_downloads(std::chrono::milliseconds at_most) {
  std::unique_lock lock(tasks().mu);
  // The predicate is tested before waiting, so with no task running this returns true at once; at
  // the timeout its last value is the result.
  return tasks().cv.wait_for(lock, at_most, [] { return tasks().running == 0; });
}

}  // namespace tivok::diarize
