/*
 * Loads a Canary model for the engine factory and turns one batch of samples into an
 * EngineRunOutput. The resolved language and the translate setting shape the pipeline call, then
 * are used again to fill in evidence and the translated flag.
 */
#include "managers/transcription/engines/canary_engine.h"

#include "settings/app_settings.h"

namespace tivok {

std::optional<std::string> canary_language(const std::string& resolved) {
  if (resolved == "auto") return std::nullopt;
  return resolved;
}

fw::Result<std::unique_ptr<Engine>> build_canary_engine(const EngineRequest& request) {
  auto model = asr_onnx::canary::load(request.path);
  if (!model) return fw::err("Failed to load canary model {}: {}", request.model_id, model.error().text());
  return std::unique_ptr<Engine>(new CanaryEngine(std::move(model).value()));
}

fw::Result<EngineRunOutput> CanaryEngine::run(const std::vector<float>& samples, const AppSettings& settings,
                                              const std::string& language, std::vector<std::string> candidates) {
  if (aborted()) return fw::err("Canary transcription failed: aborted");
  const auto lang = canary_language(language);
  auto r = asr_onnx::canary::transcribe(model_, samples, lang, settings.translate_to_english);
  if (!r) return fw::err("Canary transcription failed: {}", r.error().text());
  // Given the same lang and flag as the transcribe call, so the pair describes the run just made;
  // de and en set translated, en and en leave it false.
  const auto [source, target] = asr_onnx::canary::run_languages(lang, settings.translate_to_english);
  EngineRunOutput out;
  out.text = std::move(r->text);
  if (lang) out.evidence = *lang;
  out.translated = target != source;
  out.candidates = std::move(candidates);
  return out;
}

}  // namespace tivok
