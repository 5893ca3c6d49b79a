/*
 * Connects the speech library to the engine interface, for batch runs and for live streams.
 * Building picks a device, loads the model, opens a session on it and records the model's
 * capabilities; the engine keeps only the session and reaches the model through it. A batch run
 * chooses language and task, transcribes, and may run a second time with a pinned language. A live
 * stream works on the same session, so it depends on the engine staying alive.
 */
#include "managers/transcription/engines/vocrin_engine.h"

#include "base/log.h"
#include "log_target.h"
#include "managers/model/gguf_summary.h"
#include "managers/model/model_manager.h"
#include "managers/transcription/accelerators.h"
#include "managers/transcription/engines/engine_kinds.h"
#include "managers/transcription/language.h"
#include "settings/read_without_keys.h"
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

// The library's names arrive as C strings that may be null; constructing a std::string from null
// is undefined, so null becomes empty here.
std::string text_of(const char* name) { return name != nullptr ? name : ""; }

// The family a model file belongs to, for the texts that name it: the GGUF file's architecture;
// a ggml ".bin" file is Whisper's older format; empty when the file does not tell.
std::string model_family(const std::filesystem::path& path) {
  if (auto arch = read_gguf_metadata(path).architecture; arch && !arch->empty()) return *arch;
  if (path.extension() == ".bin") return "whisper";
  return "";
}

std::string family_model(const std::string& family) { return family.empty() ? "model" : family + " model"; }

// Shared by batch runs and live streams, so both hand the library the same task and languages for
// the same RunLanguage. An unset language stays unset.
vocrin_cpp::VocrinRunOptions run_options(const RunLanguage& rl) {
  vocrin_cpp::VocrinRunOptions options;
  options.task = rl.task == TranscriptionTask::Translate ? VOCRIN_TASK_TRANSLATE : VOCRIN_TASK_TRANSCRIBE;
  options.language = rl.language;
  options.target_language = rl.target_language;
  return options;
}

EngineStreamUpdate update_of(const vocrin_cpp::VocrinStreamUpdate& u) {
  EngineStreamUpdate out;
  out.committed_changed = u.committed_changed;
  out.tentative_changed = u.tentative_changed;
  out.revision = static_cast<uint32_t>(u.revision);
  out.audio_received_ms = u.audio_received_ms;
  out.audio_committed_ms = u.audio_committed_ms;
  out.audio_pending_ms = u.audio_pending_ms;
  return out;
}

// A live stream on the engine's session; the library's stream is reset when it goes unfinished.
class VocrinEngineStream final : public EngineStream {
 public:
  // The session is held by reference and belongs to the VocrinEngine that began the stream. The
  // stream must therefore be destroyed before that engine is, and the engine object must not go
  // away while a stream is in use.
  VocrinEngineStream(const vocrin_cpp::VocrinSession& session, vocrin_cpp::VocrinStream stream)
      : session_(session), stream_(std::move(stream)) {}

  fw::Result<EngineStreamUpdate> feed(std::span<const float> samples) override {
    auto fed = stream_.feed(samples);
    if (!fed.ok()) return fw::err(fed.error().display());
    return update_of(fed.value());
  }
  EngineStreamText text() const override {
    auto t = stream_.text();
    return {std::move(t.text), std::move(t.committed), std::move(t.tentative)};
  }
  fw::Result<EngineStreamUpdate> finalize() override {
    auto done = stream_.finalize();
    if (!done.ok()) return fw::err(done.error().display());
    return update_of(done.value());
  }
  std::optional<std::string> detected_language() const override {
    // The language is read from the session's transcript, not from the stream object.
    return vocrin_cpp::VocrinTranscript::collect(session_.raw()).language;
  }
  void reset() override { stream_.reset(); }

 private:
  const vocrin_cpp::VocrinSession& session_;
  vocrin_cpp::VocrinStream stream_;
};

}  // namespace

fw::Result<std::unique_ptr<Engine>> build_vocrin_engine(const EngineRequest& request) {
  using vocrin_cpp::VocrinBackend;
  const std::string& model_id = request.model_id;
  const std::string family = model_family(request.path);
  const auto devices = vocrin_cpp::VocrinDeviceInfo::enumerate();
  std::optional<vocrin_cpp::VocrinDeviceInfo> device;
  VocrinBackend backend = VocrinBackend::Auto;
  // A device index in the request wins over the stored settings, and an index that cannot be
  // resolved fails the build instead of falling back to another device.
  if (request.device_index) {
    auto chosen = select_device_by_index(*request.device_index, devices);
    if (!chosen.ok()) return fw::err("{}", chosen.error());
    device = chosen.value();
  } else {
    AppSettings s = load_settings_without_keys(request.app);
    device = select_stored_gpu_device(s.vocrin_accelerator, s.vocrin_gpu_device, devices);
    // The CPU backend is forced only when the setting asks for it and no stored device was found.
    // In the other cases the backend stays Auto, and the device pointer, if there is one, steers
    // the choice.
    if (s.vocrin_accelerator == VocrinAcceleratorSetting::Cpu && !device) backend = VocrinBackend::Cpu;
  }
  const std::string requested_device =
      !device ? "automatic" : (device->description.empty() ? device->name : device->description);

  auto model = vocrin_cpp::VocrinModelHandle::load(request.path.string(), backend, device ? device->raw : nullptr);
  if (!model.ok())
    return fw::err("Failed to load {} {}: {}", family_model(family), model_id, model.error().display());
  const std::string bound_backend = text_of(model->backend());
  auto session = vocrin_cpp::VocrinSession::create(model.value());
  if (!session.ok())
    return fw::err("Failed to create session for {} {}: {}", family_model(family), model_id, session.error().display());
  const auto caps = model->capabilities();
  // Capabilities are recorded only after both the model and its session exist, so a failed build
  // leaves the manager's entry as it was.
  request.models.update_capabilities(model_id, caps.streaming, caps.translate, caps.lang_detect, caps.languages);
  std::string bound_device = "unknown";
  // The bound device serves the log line only; failing to read it leaves "unknown" and does not
  // fail the build.
  if (auto d = model->device(); d.ok()) bound_device = d->description.empty() ? d->name : d->description;
  fw::log::info(kLog,
                "Loaded {} '{}' (requested {}, requested device '{}', bound backend '{}', bound device '{}', "
                "supports_streaming={}, supports_translate={}, supports_language_detect={})",
                family_model(family), model_id, backend_log_name(backend), requested_device, bound_backend, bound_device,
                caps.streaming, caps.translate, caps.lang_detect);
  return std::unique_ptr<Engine>(new VocrinEngine(std::move(session).value()));
}

// The optional always holds a value here; a backend the library does not name gives an empty
// string.
std::optional<std::string> VocrinEngine::bound_backend() const { return text_of(session_.model().backend()); }

EngineCapabilities VocrinEngine::capabilities() const {
  const auto& model = session_.model();
  auto caps = model.capabilities();
  EngineCapabilities out;
  out.streaming = caps.streaming;
  out.translate = caps.translate;
  out.languages = std::move(caps.languages);
  out.arch = text_of(model.arch());
  out.variant = text_of(model.variant());
  out.backend = text_of(model.backend());
  return out;
}

fw::Result<std::unique_ptr<EngineStream>> VocrinEngine::begin_stream(const RunLanguage& run) {
  auto begun = vocrin_cpp::VocrinStream::begin(session_, run_options(run));
  if (!begun.ok()) return fw::err(begun.error().display());
  return std::unique_ptr<EngineStream>(new VocrinEngineStream(session_, std::move(begun).value()));
}

// Runs the samples once, and a second time when the language guard asks for it. The result
// combines the transcript with what was imposed (evidence) and what was found (detected), so a
// caller can tell the two apart.
fw::Result<EngineRunOutput> VocrinEngine::run(const std::vector<float>& samples, const AppSettings& settings,
                                              const std::string& language, std::vector<std::string> candidates) {
  const auto& model = session_.model();
  // Custom words become the model's initial prompt where the family takes one.
  const bool prompt_support = model.supports(VOCRIN_FEATURE_INITIAL_PROMPT);
  const auto caps = model.capabilities();
  // The caller's candidates are replaced by the loaded model's own languages, which everything
  // below, including the output, then uses.
  candidates = caps.languages;
  fw::log::debug(kLog, "vocrin model '{}' on '{}': initial_prompt={}, translate={}, languages={}",
                 settings.selected_model, text_of(model.backend()), prompt_support,
                 caps.translate, debug_list(candidates));

  std::optional<std::string> prompt;
  if (prompt_support && !settings.custom_words.empty()) {
    std::string joined;
    // The separator goes in only once something has been joined: {"Foo", "Bar"} gives "Foo, Bar".
    for (const auto& w : settings.custom_words) joined += (joined.empty() ? "" : ", ") + w;
    prompt = joined;
  }
  const RunLanguage rl = select_run_language(settings.translate_to_english, language, candidates, caps.translate);
  fw::log::debug(kLog, "vocrin run: task={}, language={}, initial_prompt={}", task_name(rl.task),
                 debug_optional(rl.language), prompt.has_value());

  vocrin_cpp::VocrinRunOptions options = run_options(rl);
  if (prompt) options.extension = vocrin_cpp::WhisperExtension{.initial_prompt = prompt};

  auto first = session_.run(samples, options);
  if (!first.ok()) return fw::err(run_failure(EngineType::VocrinCpp, first.error().display()));
  vocrin_cpp::VocrinTranscript transcript = std::move(first).value();

  // The guard applies only if the model chose the language itself; a language that was imposed is
  // never second-guessed. With my_languages {"uk"}, a detected "ru" and "uk" among the candidates,
  // the same samples run again as "uk".
  if (!options.language && transcript.language) {
    if (auto pin = language_guard_pin(*transcript.language, settings.my_languages, candidates)) {
      fw::log::debug(kLog, "Language guard: re-running with '{}' pinned", *pin);
      auto pinned = options;
      pinned.language = *pin;
      auto second = session_.run(samples, pinned);
      // A failed second run is not an error: the first transcript is still valid and is kept.
      if (second.ok()) {
        transcript = std::move(second).value();
        // The pinned code is reported as the detected language whatever the second transcript says
        // about it.
        transcript.language = *pin;
      }
    }
  }

  EngineRunOutput out;
  out.text = transcript.text;
  // After a pinned re-run this is still empty, because rl is unchanged; the pin shows up in
  // detected alone.
  out.evidence = rl.language;
  out.detected = transcript.language;
  // An unset target compares unequal to "en", so a plain transcription gives false.
  out.translated = rl.target_language == "en";
  out.custom_words_in_prompt = prompt_support;
  out.candidates = std::move(candidates);
  return out;
}

}  // namespace tivok
