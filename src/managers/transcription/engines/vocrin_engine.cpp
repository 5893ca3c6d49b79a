#include "managers/transcription/engines/vocrin_engine.h"

#include "base/log.h"
#include "log_target.h"
#include "managers/model/model_manager.h"
#include "managers/transcription/accelerators.h"
#include "managers/transcription/language.h"
#include "settings/store.h"

namespace tivok {
namespace {
constexpr const char* kLog = TIVOK_LOG_TARGET("managers::transcription");

std::string debug_list(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? ", \"" : "\"") + v[i] + "\"";
  return out + "]";
}

std::string debug_optional(const std::optional<std::string>& v) { return v ? "Some(\"" + *v + "\")" : "None"; }

}  // namespace

fw::Result<std::unique_ptr<Engine>> build_vocrin_engine(const EngineRequest& request) {
  using vocrin_cpp::VocrinBackend;
  const std::string& model_id = request.model_id;
  const auto devices = vocrin_cpp::VocrinDeviceInfo::enumerate();
  std::optional<vocrin_cpp::VocrinDeviceInfo> device;
  VocrinBackend backend = VocrinBackend::Auto;
  if (request.device_index) {
    auto chosen = select_device_by_index(*request.device_index, devices);
    if (!chosen.ok()) return fw::err("{}", chosen.error());
    device = chosen.value();
  } else {
    AppSettings s = load_settings(request.app);
    device = select_stored_gpu_device(s.vocrin_accelerator, s.vocrin_gpu_device, devices);
    if (s.vocrin_accelerator == VocrinAcceleratorSetting::Cpu && !device) backend = VocrinBackend::Cpu;
  }
  const std::string requested_device =
      !device ? "automatic" : (device->description.empty() ? device->name : device->description);

  auto model = vocrin_cpp::VocrinModelHandle::load(request.path.string(), backend, device ? device->raw : nullptr);
  if (!model.ok()) return fw::err("Failed to load whisper model {}: {}", model_id, model.error().display());
  const std::string bound_backend = model->backend() != nullptr ? model->backend() : "";
  auto session = vocrin_cpp::VocrinSession::create(model.value());
  if (!session.ok())
    return fw::err("Failed to create session for whisper model {}: {}", model_id, session.error().display());
  const auto caps = model->capabilities();
  request.models.update_capabilities(model_id, caps.streaming, caps.translate, caps.lang_detect, caps.languages);
  std::string bound_device = "unknown";
  if (auto d = model->device(); d.ok()) bound_device = d->description.empty() ? d->name : d->description;
  fw::log::info(kLog,
                "Loaded whisper model '{}' (requested {}, requested device '{}', bound backend '{}', bound device '{}', "
                "supports_streaming={}, supports_translate={}, supports_language_detect={})",
                model_id, backend_log_name(backend), requested_device, bound_backend, bound_device, caps.streaming,
                caps.translate, caps.lang_detect);
  return std::unique_ptr<Engine>(new VocrinEngine(std::move(session).value()));
}

std::optional<std::string> VocrinEngine::bound_backend() const {
  const char* name = session_.model().backend();
  return std::string(name != nullptr ? name : "");
}

fw::Result<EngineRunOutput> VocrinEngine::run(const std::vector<float>& samples, const AppSettings& settings,
                                              const std::string& language, std::vector<std::string> candidates) {
  const auto& model = session_.model();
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

  auto first = session_.run(samples, options);
  if (!first.ok()) return fw::err("vocrin transcription failed: {}", first.error().display());
  vocrin_cpp::VocrinTranscript transcript = std::move(first).value();

  if (!options.language && transcript.language) {
    if (auto pin = language_guard_pin(*transcript.language, settings.my_languages, candidates)) {
      fw::log::debug(kLog, "Language guard: re-running with '{}' pinned", *pin);
      auto pinned = options;
      pinned.language = *pin;
      auto second = session_.run(samples, pinned);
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

}  // namespace tivok
