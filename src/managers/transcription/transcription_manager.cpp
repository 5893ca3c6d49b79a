/*
 * Keeps one speech engine in a guarded slot and lends it to one transcription at a time. A load
 * builds the engine, gives it a new generation number and puts it in the slot; transcribe takes it
 * out, runs it without holding the slot's lock and hands it back if its model and generation are
 * still current. Unloading or reloading meanwhile just clears or changes those two values, and the
 * lent engine is then dropped on return. Cancels reach a run through counters and an abort
 * request, and a watcher thread unloads an idle model. Where the loading lock and the engine lock
 * are held together, the loading lock is taken first.
 */
#include "managers/transcription/transcription_manager.h"

#include <malloc.h>

#include <chrono>

#include "fw/app.h"
#include "fw/app_threads.h"
#include "base/log.h"
#include "base/quoted.h"
#include "logging.h"
#include "managers/audio/recording_manager.h"
#include "managers/model/model_manager.h"
#include "managers/transcription/accelerators.h"
#include "managers/transcription/engines/engine_kinds.h"
#include "managers/transcription/transcript_cleanup.h"
#include "settings/read_without_keys.h"
#include "settings/store.h"
#include "tivok/manager.h"
#include "log_target.h"

namespace tivok {
namespace {
constexpr const char* kLog = TIVOK_LOG_TARGET("managers::transcription");
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

nlohmann::ordered_json optional_text(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

long long ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// None means that the idle check has no limit to apply. Immediately belongs here too, as
// maybe_unload_immediately handles it after a transcription.
std::optional<uint64_t> unload_limit_seconds(ModelUnloadTimeout t) {
  switch (t) {
    case ModelUnloadTimeout::Never:
    case ModelUnloadTimeout::Immediately: return std::nullopt;
    case ModelUnloadTimeout::Min2: return 120;
    case ModelUnloadTimeout::Min5: return 300;
    case ModelUnloadTimeout::Min10: return 600;
    case ModelUnloadTimeout::Min15: return 900;
    case ModelUnloadTimeout::Hour1: return 3600;
    case ModelUnloadTimeout::Sec15: return 15;
  }
  return std::nullopt;
}

// False as well while no recording manager is registered with the app.
bool recording_in_progress(fw::App& app) {
  auto audio = app.try_state<AudioRecordingManager>();
  return audio && audio->recording_active.load(std::memory_order_acquire);
}

}  // namespace

// Wall-clock time, which can jump when the system clock is set; idle_check allows for a step
// backwards.
uint64_t now_epoch_ms() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Missing values are written as null, so the four keys are present in each event.
nlohmann::ordered_json to_json(const ModelStateEvent& e) {
  nlohmann::ordered_json j;
  j["event_type"] = e.event_type;
  j["model_id"] = optional_text(e.model_id);
  j["model_name"] = optional_text(e.model_name);
  j["error"] = optional_text(e.error);
  return j;
}

void emit_model_state_changed(fw::App& app, const ModelStateEvent& event) {
  // The trip through text turns the ordered JSON into the plain type that is passed to emit.
  app.emit("model-state-changed", nlohmann::json::parse(to_json(event).dump()));
}

LoadingGuard::~LoadingGuard() {
  {
    // Cleared under the mutex, so a waiter that has just seen the flag set cannot miss the
    // notification before it sleeps.
    std::lock_guard lock(flag_->mu);
    flag_->loading = false;
  }
  flag_->cv.notify_all();
}

// ---- construction and teardown ----

TranscriptionManager::TranscriptionManager(fw::App& app, std::shared_ptr<ModelManager> models)
    : app_(app), models_(std::move(models)) {
  // load_model builds through this function object instead of calling build_from_models directly.
  // It holds a bare this, so a copy must not outlive the manager.
  source_ = [this](const std::string& model_id, std::optional<uint32_t> device_index) {
    return build_from_models(model_id, device_index);
  };
  // Starts the idle count now; a zero here would make a new manager look idle since 1970.
  last_activity = now_epoch_ms();
}

// The watcher starts here and not in the constructor, because weak_from_this yields an empty
// pointer until a shared_ptr owns the object, and the thread would then end at its first check.
std::shared_ptr<TranscriptionManager> TranscriptionManager::create(fw::App& app, std::shared_ptr<ModelManager> models) {
  std::shared_ptr<TranscriptionManager> m(new TranscriptionManager(app, std::move(models)));
  m->start_idle_watcher();
  return m;
}

void TranscriptionManager::start_idle_watcher() {
  // The thread holds a weak reference, so it does not keep the manager alive, and its own share of
  // the watcher state, so that mutex and condition variable outlast the manager if need be.
  std::weak_ptr<TranscriptionManager> weak = weak_from_this();
  auto watcher = watcher_;
  std::lock_guard lock(watcher_handle_mu_);
  watcher_handle_ = std::thread([weak, watcher] {
    fw::log::debug(kLog, "Idle watcher thread started");
    for (;;) {
      {
        std::unique_lock lock(watcher->mu);
        // Wakes after ten seconds for a check, or at once on shutdown. The predicate also catches
        // a shutdown set before the wait began.
        if (watcher->cv.wait_for(lock, std::chrono::seconds(10), [&] { return watcher->shutdown; })) break;
      }
      auto self = weak.lock();
      if (!self) break;
      self->idle_check();
    }
    fw::log::debug(kLog, "Idle watcher thread shutting down gracefully");
  });
}

TranscriptionManager::~TranscriptionManager() { stop_idle_watcher(); }

// Can be called again without harm: after a join or detach the handle is no longer joinable.
void TranscriptionManager::stop_idle_watcher() {
  {
    std::lock_guard lock(watcher_->mu);
    watcher_->shutdown = true;
  }
  watcher_->cv.notify_all();
  std::lock_guard lock(watcher_handle_mu_);
  if (watcher_handle_.joinable()) {
    // The watcher may itself hold the last reference for a moment.
    if (watcher_handle_.get_id() == std::this_thread::get_id()) {
      // A thread that joins itself gets an error, and destroying a joinable std::thread ends the
      // process, so detaching is what remains. The loop then sees the shutdown flag and leaves
      // without touching the manager.
      watcher_handle_.detach();
    } else {
      watcher_handle_.join();
      fw::log::debug(kLog, "Idle watcher thread joined successfully");
    }
  }
}

std::unique_lock<std::mutex> TranscriptionManager::lock_engine() { return std::unique_lock(engine_mu_); }

// ---- loading ----

fw::Result<std::filesystem::path> resolve_model_path(ModelManager& models, const std::string& model_id) {
  auto info = models.get_model_info(model_id);
  if (!info) return fw::err("Model not found: {}", model_id);
  if (!info->is_downloaded) return fw::err("Model not available: {}", model_id);
  if (info->is_downloading) return fw::err("Model is currently downloading: {}", model_id);
  const fs::path path = models.models_dir / info->filename;
  const fs::path partial = models.models_dir / (info->filename + ".partial");
  // The overloads with an error code do not throw; a path that cannot be examined reads as not
  // there.
  std::error_code ec;
  if (const auto* hub = hub_source(*info)) {
    // The shared cache is asked first; the app's own models folder is the fallback.
    if (auto found = find_in_hf_cache_or_main(models.options.hf_cache_dir, hub->repo_id, info->filename, hub->revision))
      return *found;
    if (!fs::exists(path, ec)) {
      // The record says downloaded but the file is gone, so the record is corrected along with the
      // error.
      models.mark_model_unavailable(model_id);
      return fw::err("Complete model file not found in HF cache or models dir: {}", model_id);
    }
    // For a hub model the complete file decides and a leftover partial is removed. For the other
    // models below, a partial next to the model means that it is incomplete, and loading is
    // refused.
    fs::remove(partial, ec);
    return path;
  }
  if (info->is_directory) {
    if (!fs::is_directory(path, ec)) {
      models.mark_model_unavailable(model_id);
      return fw::err("Complete model directory not found: {}", model_id);
    }
    if (fs::exists(partial, ec)) return fw::err("Model directory is incomplete: {}", model_id);
    return path;
  }
  if (!fs::exists(path, ec)) {
    models.mark_model_unavailable(model_id);
    return fw::err("Complete model file not found: {}", model_id);
  }
  if (fs::exists(partial, ec)) return fw::err("Model file is incomplete: {}", model_id);
  return path;
}

EngineBuild TranscriptionManager::build_from_models(const std::string& model_id, std::optional<uint32_t> device_index) {
  EngineBuild b;
  auto info = models_->get_model_info(model_id);
  if (!info) {
    b.error = fmt::format("Model not found: {}", model_id);
    return b;
  }
  b.model_name = info->name;
  b.type = info->engine_type;
  // From here until the engine is built, a failure is one that load_model also passes to
  // report_error.
  b.report = true;
  if (!info->is_downloaded) {
    b.error = "Model not downloaded";
    return b;
  }
  auto path = resolve_model_path(*models_, model_id);
  if (!path.ok()) {
    b.error = path.error();
    return b;
  }
  // The old engine goes before the new one is built.
  {
    auto lock = lock_engine();
    // Frees the old model first, so that two need not fit in memory together. The price is that a
    // failed build leaves no model loaded, whereas a failure in the checks above keeps the old
    // one.
    engine_.reset();
  }
  {
    std::lock_guard lock(current_mu_);
    // With these cleared, a transcription that still has the old engine out cannot put it back in
    // the slot.
    current_model_.reset();
    current_generation_.reset();
  }
  auto built = build_engine(info->engine_type, {app_, *models_, model_id, path.value(), device_index});
  if (!built.ok()) {
    b.error = built.error();
    return b;
  }
  b.engine = std::move(built).value();
  b.report = false;
  return b;
}

fw::Result<void> TranscriptionManager::load_model(const std::string& model_id, std::optional<uint32_t> device_index) {
  // Must come before the build, so that the engine is created under the current accelerator
  // settings.
  apply_accelerator_settings(app_);
  const auto start = Clock::now();
  fw::log::debug(kLog, "Starting to load model: {}", fw::quoted(model_id));
  emit_model_state_changed(app_, {"loading_started", model_id, std::nullopt, std::nullopt});

  EngineBuild built = source_(model_id, device_index);
  if (built.error) {
    if (built.report) report_error(app_, "model_load_failed");
    emit_model_state_changed(app_, {"loading_failed", model_id, built.model_name, *built.error});
    return fw::err("{}", *built.error);
  }

  // A fresh number for each load tells two loads of the same model apart.
  const uint64_t generation = next_generation_.fetch_add(1);
  {
    TranscriptionEngine engine{built.type, std::move(built.engine), generation};
    auto lock = lock_engine();
    engine_ = std::move(engine);
  }
  {
    std::lock_guard lock(current_mu_);
    // Id and generation change under one lock, because drop_stale_engine compares them as a pair.
    current_model_ = model_id;
    current_generation_ = generation;
  }
  // The idle time counts from the end of the load, so a slow load does not use up part of the
  // limit.
  last_activity = now_epoch_ms();
  emit_model_state_changed(app_, {"loading_completed", model_id, built.model_name, std::nullopt});
  fw::log::debug(kLog, "Successfully loaded transcription model: {} (took {}ms)", fw::quoted(model_id), ms_since(start));
  return fw::ok();
}

// Starts a load in the background and returns without waiting. It does nothing while a load is
// running, or when a model is loaded and no reload was asked for.
void TranscriptionManager::initiate_model_load() {
  std::unique_lock loading(is_loading->mu);
  if (is_loading->loading) return;
  const bool reload = reload_requested.load(std::memory_order_acquire);
  if (!reload) {
    auto lock = lock_engine();
    if (model_loaded_locked()) return;
  }
  // Set before the thread starts and under the lock held since entry, so a wait_for_load right
  // after this call does wait for the load.
  is_loading->loading = true;
  auto self = shared_from_this();
  bool started = false;
  try {
    started = fw::app_threads(app_).spawn([self, reload] {
      // The flag is cleared however the load ends.
      LoadingGuard guard(self->is_loading);
      // Cleared before the load, so a reload requested while it runs is kept for the next call.
      if (reload) self->reload_requested.store(false, std::memory_order_release);
      // An exception that escaped the thread's function would end the process.
      try {
        auto r = self->load_model(load_settings_without_keys(self->app_).selected_model);
        if (!r.ok()) fw::log::error(kLog, "Failed to load model: {}", r.error());
      } catch (const std::exception& e) {
        fw::log::error(kLog, "Failed to load model: {}", e.what());
      }
    });
  } catch (const std::system_error&) {
    is_loading->loading = false;
    fw::log::error(kLog, "failed to spawn thread");
    throw;
  }
  if (!started) {  // quitting: no load starts
    is_loading->loading = false;
    is_loading->cv.notify_all();
  }
}

// Returns at once when no load is running. It does not tell whether the load worked; callers must
// check for a model afterwards.
void TranscriptionManager::wait_for_load() {
  std::unique_lock lock(is_loading->mu);
  is_loading->cv.wait(lock, [&] { return !is_loading->loading; });
}

bool TranscriptionManager::is_loading_now() {
  std::lock_guard lock(is_loading->mu);
  return is_loading->loading;
}

void TranscriptionManager::unload_model() {
  const auto start = Clock::now();
  fw::log::debug(kLog, "Starting to unload model");
  {
    auto lock = lock_engine();
    // An engine lent to a transcription is not in the slot; clearing the id and generation below
    // gets it dropped on its return.
    engine_.reset();
  }
  {
    std::lock_guard lock(current_mu_);
    current_model_.reset();
    current_generation_.reset();
  }
  // The model's memory sits freed in the allocator arenas of the threads that loaded and ran it;
  // hand it back to the system, or every load on a fresh thread would add to the resident size.
  ::malloc_trim(0);
  emit_model_state_changed(app_, {"unloaded", std::nullopt, std::nullopt, std::nullopt});
  fw::log::debug(kLog, "Model unloaded manually (took {}ms)", ms_since(start));
}

std::optional<std::string> TranscriptionManager::get_current_model() const {
  std::lock_guard lock(current_mu_);
  return current_model_;
}

ModelLoadStatus TranscriptionManager::model_load_status() {
  bool loaded;
  {
    auto lock = lock_engine();
    loaded = model_loaded_locked();
  }
  return {loaded, get_current_model()};
}

// Returns true just when it has unloaded the model.
bool TranscriptionManager::idle_check() {
  AppSettings s = load_settings_without_keys(app_);
  if (s.model_unload_timeout == ModelUnloadTimeout::Immediately) return false;
  if (recording_in_progress(app_)) {
    // Recording counts as activity, so the limit runs from about the end of the recording.
    last_activity = now_epoch_ms();
    return false;
  }
  auto limit = unload_limit_seconds(s.model_unload_timeout);
  if (!limit) return false;
  const uint64_t now = now_epoch_ms(), last = last_activity.load();
  // If the clock was set back, or activity came after now was read, the unsigned difference would
  // wrap to a huge idle time; it is taken as 0 instead.
  const uint64_t idle = now > last ? now - last : 0;
  // For Min2 the limit is 120 * 1000 = 120000 ms, and exactly that much idle time still keeps the
  // model. As the watcher looks every ten seconds, the unload can come that much later.
  if (idle <= *limit * 1000) return false;
  {
    auto lock = lock_engine();
    if (!model_loaded_locked()) return false;
  }
  fw::log::info(kLog, "Model idle for {}s (limit: {}s), unloading", idle / 1000, *limit);
  const auto start = Clock::now();
  unload_model();
  fw::log::info(kLog, "Model unloaded due to inactivity (took {}ms)", ms_since(start));
  return true;
}

// ---- transcription ----

void TranscriptionManager::drop_stale_engine(TranscriptionEngine engine, const std::string& model_id) {
  bool current;
  {
    std::lock_guard lock(current_mu_);
    // The id alone is not enough: if generation 4 is out and the same model is reloaded as 5, the
    // returning engine must go. An engine that is not moved into the slot is destroyed with the
    // parameter.
    current = current_model_ == model_id && current_generation_ == engine.generation;
  }
  if (current) {
    auto lock = lock_engine();
    // A newer engine in the slot wins over the one handed back.
    if (!engine_) {
      engine_ = std::move(engine);
      return;
    }
  }
  fw::log::info(kLog, "Model changed/unloaded during transcription; dropping stale engine (was {})", fw::quoted(model_id));
}

void TranscriptionManager::maybe_unload_immediately(const std::string& reason) {
  if (load_settings_without_keys(app_).model_unload_timeout != ModelUnloadTimeout::Immediately) return;
  {
    auto lock = lock_engine();
    if (!model_loaded_locked()) return;
  }
  fw::log::info(kLog, "Immediately unloading model after {}", reason);
  unload_model();
}

void TranscriptionManager::cancel_transcription() {
  cancel_pending();
  // The counter goes up before running_mu_ is taken. A run already registered gets the abort
  // below; one that registers later finds the counter changed and stops itself. In the other order
  // a cancel could fall between the two.
  cancel_epoch_.fetch_add(1, std::memory_order_acq_rel);
  std::lock_guard lock(running_mu_);
  if (running_ != nullptr) {
    running_->request_abort();
    fw::log::debug(kLog, "Asked the running transcription to stop");
  }
}

void TranscriptionManager::cancel_dictation() {
  cancel_pending();
  dictation_cancel_epoch_.fetch_add(1, std::memory_order_acq_rel);
  std::lock_guard lock(running_mu_);
  // Runs of another kind go on, and their cancelled() ignores the dictation counter as well.
  if (running_ != nullptr && running_kind_ == RunKind::Dictation) {
    running_->request_abort();
    fw::log::debug(kLog, "Asked the running dictation transcription to stop");
  }
}

fw::Result<std::string> TranscriptionManager::transcribe(std::vector<float> samples, RunKind kind) {
  // The counters are noted at entry, so a cancel during the wait for a load or at any later step
  // before the check after the run counts against this call, while earlier ones do not.
  const uint64_t epoch = cancel_epoch_.load(std::memory_order_acquire);
  const uint64_t dictation_epoch = dictation_cancel_epoch_.load(std::memory_order_acquire);
  const auto cancelled = [&] {
    return cancel_epoch_.load(std::memory_order_acquire) != epoch ||
           (kind == RunKind::Dictation && dictation_cancel_epoch_.load(std::memory_order_acquire) != dictation_epoch);
  };
  last_activity = now_epoch_ms();
  const auto start = Clock::now();
  fw::log::debug(kLog, "Audio vector length: {}", samples.size());
  if (samples.empty()) {
    fw::log::debug(kLog, "Empty audio vector");
    // Empty audio gives an empty text, not an error, but it still ends a use of the model.
    maybe_unload_immediately("empty audio");
    return std::string();
  }
  {
    // Waits for a running load. The loading lock stays held while the slot is looked at, so
    // initiate_model_load cannot start another load in between.
    std::unique_lock loading(is_loading->mu);
    is_loading->cv.wait(loading, [&] { return !is_loading->loading; });
    auto lock = lock_engine();
    if (!engine_) return fw::err("Model is not loaded for transcription.");
  }

  const AppSettings settings = load_settings_without_keys(app_);
  const std::string model_id = get_current_model().value_or(settings.selected_model);
  const std::string language = resolve_language_for_model(settings.selected_language, *models_, model_id);
  if (language != settings.selected_language)
    fw::log::debug(kLog, "Language intent '{}' resolved to '{}' for model '{}'", settings.selected_language, language,
                   model_id);

  std::optional<TranscriptionEngine> engine;
  {
    auto lock = lock_engine();
    // Leaves the slot empty, so the long run below holds no engine lock, and loads, unloads and
    // status queries need not wait for it.
    engine.swap(engine_);
  }
  // Checked again because the lock was released after the first test, and another thread may have
  // taken or unloaded the engine since.
  if (!engine) return fw::err("Model failed to load after auto-load attempt. Please check your model settings.");

  std::vector<std::string> candidates;
  if (auto info = models_->get_model_info(model_id)) candidates = info->supported_languages;

  // A cancel from here on reaches the run; one that came since entry stops it at once.
  {
    std::lock_guard lock(running_mu_);
    running_ = engine->engine.get();
    running_kind_ = kind;
    // An abort request left over from earlier use must not stop this run, so it is cleared unless
    // this call has itself been cancelled.
    if (cancelled()) running_->request_abort();
    else running_->clear_abort();
  }
  auto run = engine->engine->run(samples, settings, language, candidates);
  {
    std::lock_guard lock(running_mu_);
    // The pointer is withdrawn before the engine is moved or destroyed below, so a late cancel
    // cannot reach an engine that is gone.
    running_ = nullptr;
    engine->engine->clear_abort();
  }
  // Handed back before the result is looked at, so a cancelled or failed run does not cost the
  // loaded model.
  drop_stale_engine(std::move(*engine), model_id);
  // Tested before the run's own error, so a run that fails because it was aborted is reported as
  // cancelled. A text finished just before the cancel is dropped too.
  if (cancelled()) {
    fw::log::info(kLog, "Transcription cancelled");
    return fw::err(kTranscriptionCancelled);
  }
  if (!run.ok()) return fw::err("{}", run.error());
  EngineRunOutput& out = run.value();

  LanguageSource source = classify_language_source(settings.selected_language, out.evidence, out.candidates,
                                                   out.translated);
  // The language named by the model is used just when the other evidence leaves it unknown; "auto"
  // is a setting and not a language.
  if (source.kind == LanguageSource::Kind::Unknown && out.detected && !out.detected->empty() && *out.detected != "auto")
    source = LanguageSource::model_detected(*out.detected);
  fw::log::debug(kLog, "Output language evidence: {}", debug_string(source));

  std::string cleaned = clean_transcript(out.text, settings, out.custom_words_in_prompt, source, out.candidates);

  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  // Audio is counted at 16000 samples a second: 32000 samples are 2.00s, and if they took 0.5s the
  // log says 4.00x real-time.
  const double audio_seconds = static_cast<double>(samples.size()) / 16000.0;
  fw::log::info(kLog, "Transcription completed in {:.2f}s for {:.2f}s of audio ({:.2f}x real-time){}", elapsed,
                audio_seconds, elapsed > 0 ? audio_seconds / elapsed : 0.0,
                settings.translate_to_english ? " (translated)" : "");
  if (cleaned.empty())
    fw::log::info(kLog, "Transcription result is empty");
  else
    fw::log::info(kLog, "Transcription result: {}", dictation_text(cleaned));
  // Comes after the engine is back in its slot, since the unload frees what the slot holds.
  maybe_unload_immediately("transcription");
  return cleaned;
}

}  // namespace tivok
