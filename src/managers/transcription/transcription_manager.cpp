#include "managers/transcription/transcription_manager.h"

#include <chrono>

#include "fw/app.h"
#include "base/log.h"
#include "managers/audio/recording_manager.h"
#include "managers/model/model_manager.h"
#include "managers/transcription/accelerators.h"
#include "managers/transcription/engines/engine_kinds.h"
#include "managers/transcription/transcript_cleanup.h"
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

std::string debug_list(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? ", \"" : "\"") + v[i] + "\"";
  return out + "]";
}

std::string debug_optional(const std::optional<std::string>& v) { return v ? "Some(\"" + *v + "\")" : "None"; }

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

bool recording_in_progress(fw::App& app) {
  auto audio = app.try_state<AudioRecordingManager>();
  return audio && audio->recording_active.load(std::memory_order_acquire);
}

}  // namespace

uint64_t now_epoch_ms() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

nlohmann::ordered_json to_json(const ModelStateEvent& e) {
  nlohmann::ordered_json j;
  j["event_type"] = e.event_type;
  j["model_id"] = optional_text(e.model_id);
  j["model_name"] = optional_text(e.model_name);
  j["error"] = optional_text(e.error);
  return j;
}

void emit_model_state_changed(fw::App& app, const ModelStateEvent& event) {
  app.emit("model-state-changed", nlohmann::json::parse(to_json(event).dump()));
}

LoadingGuard::~LoadingGuard() {
  {
    std::lock_guard lock(flag_->mu);
    flag_->loading = false;
  }
  flag_->cv.notify_all();
}

// ---- construction and teardown ----

TranscriptionManager::TranscriptionManager(fw::App& app, EngineLoader loader)
    : app_(app), loader_(std::move(loader)) {
  last_activity = now_epoch_ms();
}

TranscriptionManager::TranscriptionManager(fw::App& app, std::shared_ptr<ModelManager> models)
    : app_(app), models_(std::move(models)) {
  last_activity = now_epoch_ms();
}

std::shared_ptr<TranscriptionManager> TranscriptionManager::create(fw::App& app, std::shared_ptr<ModelManager> models) {
  std::shared_ptr<TranscriptionManager> m(new TranscriptionManager(app, std::move(models)));
  m->start_idle_watcher();
  return m;
}

void TranscriptionManager::start_idle_watcher() {
  std::weak_ptr<TranscriptionManager> weak = weak_from_this();
  auto watcher = watcher_;
  std::lock_guard lock(watcher_handle_mu_);
  watcher_handle_ = std::thread([weak, watcher] {
    fw::log::debug(kLog, "Idle watcher thread started");
    for (;;) {
      {
        std::unique_lock lock(watcher->mu);
        if (watcher->cv.wait_for(lock, std::chrono::seconds(10), [&] { return watcher->shutdown; })) break;
      }
      auto self = weak.lock();
      if (!self) break;
      self->idle_check();
    }
    fw::log::debug(kLog, "Idle watcher thread shutting down gracefully");
  });
}

TranscriptionManager::~TranscriptionManager() {
  {
    std::lock_guard lock(watcher_->mu);
    watcher_->shutdown = true;
  }
  watcher_->cv.notify_all();
  std::lock_guard lock(watcher_handle_mu_);
  if (watcher_handle_.joinable()) {
    // The watcher may itself hold the last reference for a moment.
    if (watcher_handle_.get_id() == std::this_thread::get_id()) {
      watcher_handle_.detach();
    } else {
      watcher_handle_.join();
      fw::log::debug(kLog, "Idle watcher thread joined successfully");
    }
  }
}

std::unique_lock<std::mutex> TranscriptionManager::lock_engine() { return std::unique_lock(engine_mu_); }

// ---- loading ----

void TranscriptionManager::emit_model_load_failed(const std::string& model_id, const std::optional<ModelInfo>& info,
                                                  const std::string& error) {
  report_error(app_, "model_load_failed");
  emit_model_state_changed(app_, {"loading_failed", model_id, info ? std::optional(info->name) : std::nullopt, error});
}

fw::Result<std::filesystem::path> resolve_model_path(ModelManager& models, const std::string& model_id) {
  auto info = models.get_model_info(model_id);
  if (!info) return fw::err("Model not found: {}", model_id);
  if (!info->is_downloaded) return fw::err("Model not available: {}", model_id);
  if (info->is_downloading) return fw::err("Model is currently downloading: {}", model_id);
  const fs::path path = models.models_dir / info->filename;
  const fs::path partial = models.models_dir / (info->filename + ".partial");
  std::error_code ec;
  if (const auto* hub = hub_source(*info)) {
    if (auto found = find_in_hf_cache_or_main(models.options.hf_cache_dir, hub->repo_id, info->filename, hub->revision))
      return *found;
    if (!fs::exists(path, ec)) {
      models.mark_model_unavailable(model_id);
      return fw::err("Complete model file not found in HF cache or models dir: {}", model_id);
    }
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

fw::Result<TranscriptionEngine> TranscriptionManager::build_vocrin_engine(const std::string& model_id,
                                                                          const fs::path& path,
                                                                          std::optional<uint32_t> device_index) {
  using vocrin_cpp::VocrinBackend;
  const auto devices = vocrin_cpp::VocrinDeviceInfo::enumerate();
  std::optional<vocrin_cpp::VocrinDeviceInfo> device;
  VocrinBackend backend = VocrinBackend::Auto;
  if (device_index) {
    auto chosen = select_device_by_index(*device_index, devices);
    if (!chosen.ok()) return fw::err("{}", chosen.error());
    device = chosen.value();
  } else {
    AppSettings s = load_settings(app_);
    device = select_stored_gpu_device(s.vocrin_accelerator, s.vocrin_gpu_device, devices);
    if (s.vocrin_accelerator == VocrinAcceleratorSetting::Cpu && !device) backend = VocrinBackend::Cpu;
  }
  const std::string requested_device =
      !device ? "automatic" : (device->description.empty() ? device->name : device->description);

  auto model = vocrin_cpp::VocrinModelHandle::load(path.string(), backend, device ? device->raw : nullptr);
  if (!model.ok()) return fw::err("Failed to load whisper model {}: {}", model_id, model.error().display());
  const std::string bound_backend = model->backend() != nullptr ? model->backend() : "";
  auto session = vocrin_cpp::VocrinSession::create(model.value());
  if (!session.ok())
    return fw::err("Failed to create session for whisper model {}: {}", model_id, session.error().display());
  const auto caps = model->capabilities();
  models_->update_capabilities(model_id, caps.streaming, caps.translate, caps.lang_detect, caps.languages);
  std::string bound_device = "unknown";
  if (auto d = model->device(); d.ok()) bound_device = d->description.empty() ? d->name : d->description;
  fw::log::info(kLog,
                "Loaded whisper model '{}' (requested {}, requested device '{}', bound backend '{}', bound device '{}', "
                "supports_streaming={}, supports_translate={}, supports_language_detect={})",
                model_id, backend_log_name(backend), requested_device, bound_backend, bound_device, caps.streaming,
                caps.translate, caps.lang_detect);
  TranscriptionEngine engine;
  engine.type = EngineType::VocrinCpp;
  engine.vocrin.emplace(std::move(session).value());
  return engine;
}

fw::Result<void> TranscriptionManager::load_model(const std::string& model_id, std::optional<uint32_t> device_index) {
  apply_accelerator_settings(app_);
  const auto start = Clock::now();
  fw::log::debug(kLog, "Starting to load model: {}", model_id);
  emit_model_state_changed(app_, {"loading_started", model_id, std::nullopt, std::nullopt});

  if (loader_) {
    auto r = loader_(model_id);
    if (!r.ok()) {
      emit_model_state_changed(app_, {"loading_failed", model_id, std::nullopt, r.error()});
      return r;
    }
    {
      std::lock_guard lock(current_mu_);
      current_model_ = model_id;
    }
    emit_model_state_changed(app_, {"loading_completed", model_id, std::nullopt, std::nullopt});
    return fw::ok();
  }

  auto info = models_->get_model_info(model_id);
  if (!info) {
    std::string error = fmt::format("Model not found: {}", model_id);
    emit_model_state_changed(app_, {"loading_failed", model_id, std::nullopt, error});
    return fw::err(std::move(error));
  }
  if (!info->is_downloaded) {
    emit_model_load_failed(model_id, info, "Model not downloaded");
    return fw::err("Model not downloaded");
  }
  auto path = resolve_model_path(*models_, model_id);
  if (!path.ok()) {
    emit_model_load_failed(model_id, info, path.error());
    return fw::err("{}", path.error());
  }

  {
    auto lock = lock_engine();
    engine_.reset();
  }
  {
    std::lock_guard lock(current_mu_);
    current_model_.reset();
    current_generation_.reset();
  }

  const EngineKind& kind = engine_kind(info->engine_type);
  fw::Result<TranscriptionEngine> built =
      kind.available ? build_vocrin_engine(model_id, path.value(), device_index)
                     : fw::Result<TranscriptionEngine>(fw::err(
                           "Failed to load {} model {}: ONNX engines are not available yet", kind.family, model_id));
  if (!built.ok()) {
    emit_model_load_failed(model_id, info, built.error());
    return fw::err("{}", built.error());
  }

  TranscriptionEngine engine = std::move(built).value();
  engine.generation = next_generation_.fetch_add(1);
  const uint64_t generation = engine.generation;
  {
    auto lock = lock_engine();
    engine_ = std::move(engine);
  }
  {
    std::lock_guard lock(current_mu_);
    current_model_ = model_id;
    current_generation_ = generation;
  }
  last_activity = now_epoch_ms();
  emit_model_state_changed(app_, {"loading_completed", model_id, info->name, std::nullopt});
  fw::log::debug(kLog, "Successfully loaded transcription model: {} (took {}ms)", model_id, ms_since(start));
  return fw::ok();
}

void TranscriptionManager::initiate_model_load() {
  std::unique_lock loading(is_loading->mu);
  if (is_loading->loading) return;
  const bool reload = reload_requested.load(std::memory_order_acquire);
  if (!reload) {
    auto lock = lock_engine();
    if (model_loaded_locked()) return;
  }
  is_loading->loading = true;
  auto self = shared_from_this();
  try {
    std::thread([self, reload] {
      // The flag is cleared however the load ends.
      LoadingGuard guard(self->is_loading);
      if (reload) self->reload_requested.store(false, std::memory_order_release);
      try {
        auto r = self->load_model(load_settings(self->app_).selected_model);
        if (!r.ok()) fw::log::error(kLog, "Failed to load model: {}", r.error());
      } catch (const std::exception& e) {
        fw::log::error(kLog, "Failed to load model: {}", e.what());
      }
    }).detach();
  } catch (const std::system_error&) {
    is_loading->loading = false;
    fw::log::error(kLog, "failed to spawn thread");
    throw;
  }
}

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
    engine_.reset();
  }
  {
    std::lock_guard lock(current_mu_);
    current_model_.reset();
    current_generation_.reset();
  }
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

bool TranscriptionManager::idle_check() {
  AppSettings s = load_settings(app_);
  if (s.model_unload_timeout == ModelUnloadTimeout::Immediately) return false;
  if (recording_in_progress(app_)) {
    last_activity = now_epoch_ms();
    return false;
  }
  auto limit = unload_limit_seconds(s.model_unload_timeout);
  if (!limit) return false;
  const uint64_t now = now_epoch_ms(), last = last_activity.load();
  const uint64_t idle = now > last ? now - last : 0;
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
  fw::log::info(kLog, "Model changed/unloaded during transcription; dropping stale engine (was '{}')", model_id);
}

void TranscriptionManager::maybe_unload_immediately(const std::string& reason) {
  if (load_settings(app_).model_unload_timeout != ModelUnloadTimeout::Immediately) return;
  {
    auto lock = lock_engine();
    if (!model_loaded_locked()) return;
  }
  fw::log::info(kLog, "Immediately unloading model after {}", reason);
  unload_model();
}

fw::Result<EngineRunOutput> TranscriptionManager::run_engine(TranscriptionEngine& engine,
                                                             const std::vector<float>& samples,
                                                             const AppSettings& settings, const std::string& language,
                                                             std::vector<std::string> candidates) {
  if (engine.type != EngineType::VocrinCpp || !engine.vocrin)
    return fw::err("{} transcription failed: ONNX engines are not available yet",
                   engine_kind(engine.type).failure_prefix);

  vocrin_cpp::VocrinSession& session = *engine.vocrin;
  const auto& model = session.model();
  // Custom words become the model's initial prompt where the family takes one.
  const bool prompt_support = model.supports(VOCRIN_FEATURE_INITIAL_PROMPT);
  const auto caps = model.capabilities();
  candidates = caps.languages;
  fw::log::debug(kLog, "vocrin model '{}' on '{}': initial_prompt={}, translate={}, languages={}",
                 settings.selected_model, model.backend() != nullptr ? model.backend() : "", prompt_support,
                 caps.translate, debug_list(candidates));

  std::optional<std::string> prompt;
  if (prompt_support && !settings.custom_words.empty()) {
    std::string joined;
    for (const auto& w : settings.custom_words) joined += (joined.empty() ? "" : ", ") + w;
    prompt = joined;
  }
  const RunLanguage rl = select_run_language(settings.translate_to_english, language, candidates, caps.translate);
  fw::log::debug(kLog, "vocrin run: task={}, language={}, initial_prompt={}", task_name(rl.task),
                 debug_optional(rl.language), prompt.has_value());

  vocrin_cpp::VocrinRunOptions options;
  options.task = rl.task == TranscriptionTask::Translate ? VOCRIN_TASK_TRANSLATE : VOCRIN_TASK_TRANSCRIBE;
  options.language = rl.language;
  options.target_language = rl.target_language;
  if (prompt) options.extension = vocrin_cpp::WhisperExtension{.initial_prompt = prompt};

  auto first = session.run(samples, options);
  if (!first.ok()) return fw::err("vocrin transcription failed: {}", first.error().display());
  vocrin_cpp::VocrinTranscript transcript = std::move(first).value();

  if (!options.language && transcript.language) {
    if (auto pin = language_guard_pin(*transcript.language, settings.my_languages, candidates)) {
      fw::log::debug(kLog, "Language guard: re-running with '{}' pinned", *pin);
      auto pinned = options;
      pinned.language = *pin;
      auto second = session.run(samples, pinned);
      if (second.ok()) {
        transcript = std::move(second).value();
        transcript.language = *pin;
      }
    }
  }

  EngineRunOutput out;
  out.text = transcript.text;
  out.evidence = rl.language;
  out.detected = transcript.language;
  out.translated = rl.target_language == "en";
  out.custom_words_in_prompt = prompt_support;
  out.candidates = std::move(candidates);
  return out;
}

void TranscriptionManager::cancel_transcription() {
  cancel_epoch_.fetch_add(1, std::memory_order_acq_rel);
  std::lock_guard lock(running_mu_);
  if (running_ != nullptr) {
    running_->request_abort();
    fw::log::debug(kLog, "Asked the running transcription to stop");
  }
}

fw::Result<std::string> TranscriptionManager::transcribe(std::vector<float> samples) {
  const uint64_t epoch = cancel_epoch_.load(std::memory_order_acquire);
  last_activity = now_epoch_ms();
  const auto start = Clock::now();
  fw::log::debug(kLog, "Audio vector length: {}", samples.size());
  if (samples.empty()) {
    fw::log::debug(kLog, "Empty audio vector");
    maybe_unload_immediately("empty audio");
    return std::string();
  }
  {
    std::unique_lock loading(is_loading->mu);
    is_loading->cv.wait(loading, [&] { return !is_loading->loading; });
    auto lock = lock_engine();
    if (!engine_) return fw::err("Model is not loaded for transcription.");
  }

  const AppSettings settings = load_settings(app_);
  const std::string model_id = get_current_model().value_or(settings.selected_model);
  const std::string language = resolve_language_for_model(settings.selected_language, *models_, model_id);
  if (language != settings.selected_language)
    fw::log::debug(kLog, "Language intent '{}' resolved to '{}' for model '{}'", settings.selected_language, language,
                   model_id);

  std::optional<TranscriptionEngine> engine;
  {
    auto lock = lock_engine();
    engine.swap(engine_);
  }
  if (!engine) return fw::err("Model failed to load after auto-load attempt. Please check your model settings.");

  std::vector<std::string> candidates;
  if (auto info = models_->get_model_info(model_id)) candidates = info->supported_languages;

  // A cancel from here on reaches the run; one that came since entry stops it at once.
  if (engine->vocrin) {
    std::lock_guard lock(running_mu_);
    running_ = &*engine->vocrin;
    if (cancel_epoch_.load(std::memory_order_acquire) != epoch) running_->request_abort();
    else running_->clear_abort();
  }
  auto run = run_engine(*engine, samples, settings, language, candidates);
  if (engine->vocrin) {
    std::lock_guard lock(running_mu_);
    running_ = nullptr;
    engine->vocrin->clear_abort();
  }
  drop_stale_engine(std::move(*engine), model_id);
  if (cancel_epoch_.load(std::memory_order_acquire) != epoch) {
    fw::log::info(kLog, "Transcription cancelled");
    return fw::err(kTranscriptionCancelled);
  }
  if (!run.ok()) return fw::err("{}", run.error());
  EngineRunOutput& out = run.value();

  LanguageSource source = classify_language_source(settings.selected_language, out.evidence, out.candidates,
                                                   out.translated);
  if (source.kind == LanguageSource::Kind::Unknown && out.detected && !out.detected->empty() && *out.detected != "auto")
    source = LanguageSource::model_detected(*out.detected);
  fw::log::debug(kLog, "Output language evidence: {}", debug_string(source));

  std::string cleaned = clean_transcript(out.text, settings, out.custom_words_in_prompt, source, out.candidates);

  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const double audio_seconds = static_cast<double>(samples.size()) / 16000.0;
  fw::log::info(kLog, "Transcription completed in {:.2f}s for {:.2f}s of audio ({:.2f}x real-time){}", elapsed,
                audio_seconds, elapsed > 0 ? audio_seconds / elapsed : 0.0,
                settings.translate_to_english ? " (translated)" : "");
  if (cleaned.empty())
    fw::log::info(kLog, "Transcription result is empty");
  else
    fw::log::info(kLog, "Transcription result: {}", "[REDACTED]");
  maybe_unload_immediately("transcription");
  return cleaned;
}

}  // namespace tivok
