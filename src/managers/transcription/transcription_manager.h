#pragma once
// The one loaded speech engine: loading (in the background or directly), unloading when idle,
// transcribing with the right language, and the "model-state-changed" event.
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "managers/model/model_info.h"
#include "managers/transcription/engines/engine.h"
#include "managers/transcription/language.h"
#include "managers/transcription/live_preview.h"

namespace fw {
class App;
}

namespace tivok {

class ModelManager;

struct ModelStateEvent {
  std::string event_type;  // "loading_started", "loading_completed", "loading_failed", "selection_changed", "unloaded"
  std::optional<std::string> model_id;
  std::optional<std::string> model_name;
  std::optional<std::string> error;
};

nlohmann::ordered_json to_json(const ModelStateEvent& event);
void emit_model_state_changed(fw::App& app, const ModelStateEvent& event);

struct LoadingFlag {
  std::mutex mu;
  std::condition_variable cv;
  bool loading = false;
};

// Held by whoever set the loading flag; clears it and wakes every waiter when destroyed.
class LoadingGuard {
 public:
  explicit LoadingGuard(std::shared_ptr<LoadingFlag> flag) : flag_(std::move(flag)) {}
  ~LoadingGuard();
  LoadingGuard(const LoadingGuard&) = delete;
  LoadingGuard& operator=(const LoadingGuard&) = delete;

 private:
  std::shared_ptr<LoadingFlag> flag_;
};

// The content of the engine slot.
struct TranscriptionEngine {
  EngineType type = EngineType::VocrinCpp;
  std::unique_ptr<Engine> engine;
  uint64_t generation = 0;  // of the load that built it
};

// What a load found for a model: its engine and name, or why it failed.
struct EngineBuild {
  std::unique_ptr<Engine> engine;
  EngineType type = EngineType::VocrinCpp;
  std::optional<std::string> model_name;
  std::optional<std::string> error;
  bool report = false;  // counts as a "model_load_failed" error
};

struct ModelLoadStatus {
  bool is_loaded = false;
  std::optional<std::string> current_model;
};

class TranscriptionManager : public std::enable_shared_from_this<TranscriptionManager> {
 public:
  // Finds a model and builds its engine.
  using EngineSource = std::function<EngineBuild(const std::string& model_id, std::optional<uint32_t> device_index)>;

  // The manager with the real engines; starts the idle watcher.
  static std::shared_ptr<TranscriptionManager> create(fw::App& app, std::shared_ptr<ModelManager> models);
  ~TranscriptionManager();
  TranscriptionManager(const TranscriptionManager&) = delete;
  TranscriptionManager& operator=(const TranscriptionManager&) = delete;

  fw::Result<void> load_model(const std::string& model_id, std::optional<uint32_t> device_index = std::nullopt);
  void initiate_model_load();
  void unload_model();
  std::optional<std::string> get_current_model() const;
  ModelLoadStatus model_load_status();
  // Who asked for a run: a dictation's run ends with a cancelled dictation; a file, memo or history
  // run only with cancel_transcription.
  enum class RunKind { Dictation, Other };
  fw::Result<std::string> transcribe(std::vector<float> samples, RunKind kind = RunKind::Other);
  // Stops the transcription in progress, if any: its run ends at the engine's next check and
  // transcribe() answers kTranscriptionCancelled. Any thread; returns at once.
  // Also abandons the live preview (cancel_pending).
  void cancel_transcription();
  // A cancelled dictation: cancel_pending, and a dictation's run in progress (or about to start)
  // stops as cancel_transcription stops it. Other runs go on.
  void cancel_dictation();
  // Abandons the live preview, if one runs, and clears stream_active.
  void cancel_pending();
  // Starts the live preview of a recording: a worker that streams the loaded model; false when
  // one is still active.
  bool start_stream();
  // Stops the recorder's feed and takes the live preview's sender, if there is one.
  std::shared_ptr<StreamSender> take_stream_sender();
  void drop_stale_engine(TranscriptionEngine engine, const std::string& model_id);
  void maybe_unload_immediately(const std::string& reason);
  // One cycle of the idle watcher; true when it unloaded the model.
  bool idle_check();
  // Ends the idle watcher and waits for it; at shutdown, before the application's states go (it
  // looks them up).
  void stop_idle_watcher();
  // Waits for a running load to end.
  void wait_for_load();
  bool is_loading_now();

  std::unique_lock<std::mutex> lock_engine();
  // The slot itself; read and written under lock_engine().
  std::optional<TranscriptionEngine>& engine_slot() { return engine_; }

  const std::shared_ptr<LoadingFlag> is_loading = std::make_shared<LoadingFlag>();
  std::atomic<uint64_t> last_activity{0};
  std::atomic<bool> reload_requested{false};
  std::atomic<bool> stream_active{false};
  std::atomic<uint64_t> engine_holder{0};
  const std::shared_ptr<StreamFeed> stream_feed = std::make_shared<StreamFeed>();
  std::atomic<uint64_t> next_stream_id{1};
  std::atomic<uint64_t> current_stream_id{0};

 private:
  TranscriptionManager(fw::App& app, std::shared_ptr<ModelManager> models);
  void start_idle_watcher();
  // The live preview's thread: streams the engine while the recording runs (live_preview.cpp).
  static void run_stream_worker(std::shared_ptr<TranscriptionManager> self, std::shared_ptr<StreamChannel> rx,
                                uint64_t stream_id);
  // The model manager's entry, its path, and an engine by its kind's row.
  EngineBuild build_from_models(const std::string& model_id, std::optional<uint32_t> device_index);
  bool model_loaded_locked() const { return engine_.has_value() || engine_holder.load() != 0; }

  fw::App& app_;
  std::shared_ptr<ModelManager> models_;
  EngineSource source_;

  std::mutex engine_mu_;
  std::optional<TranscriptionEngine> engine_;
  mutable std::mutex current_mu_;
  std::optional<std::string> current_model_;
  std::optional<uint64_t> current_generation_;  // guarded by current_mu_
  std::atomic<uint64_t> next_generation_{1};
  std::atomic<uint64_t> cancel_epoch_{0};                   // raised by every cancel_transcription
  std::mutex running_mu_;
  const Engine* running_ = nullptr;                         // the engine of the run in progress
  RunKind running_kind_ = RunKind::Other;
  std::atomic<uint64_t> dictation_cancel_epoch_{0};         // raised by every cancel_dictation

  struct Watcher {
    std::mutex mu;
    std::condition_variable cv;
    bool shutdown = false;
  };
  std::shared_ptr<Watcher> watcher_ = std::make_shared<Watcher>();
  std::mutex watcher_handle_mu_;
  std::thread watcher_handle_;
};

// The path of the model's file or folder; may mark the model unavailable.
fw::Result<std::filesystem::path> resolve_model_path(ModelManager& models, const std::string& model_id);

// transcribe()'s error when cancel_transcription() stopped it.
inline constexpr const char* kTranscriptionCancelled = "Transcription cancelled";

// Milliseconds since the Unix epoch.
uint64_t now_epoch_ms();

}  // namespace tivok
