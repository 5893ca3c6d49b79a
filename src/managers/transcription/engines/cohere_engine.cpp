/*
 * Builds an engine around a loaded Cohere model and runs one batch of samples through it, passing
 * a language only when one was chosen.
 */
#include "managers/transcription/engines/cohere_engine.h"

namespace tivok {

fw::Result<std::unique_ptr<Engine>> build_cohere_engine(const EngineRequest& request) {
  auto model = asr_onnx::cohere::load(request.path);
  if (!model) return fw::err("Failed to load cohere model {}: {}", request.model_id, model.error().text());
  return std::unique_ptr<Engine>(new CohereEngine(std::move(model).value()));
}

fw::Result<EngineRunOutput> CohereEngine::run(const std::vector<float>& samples, const AppSettings&,
                                              const std::string& language, std::vector<std::string> candidates) {
  if (aborted()) return fw::err("Cohere transcription failed: aborted");
  const bool automatic = language == "auto";
  // The explicit optional gives both branches a common type, which nullopt and a plain string
  // lack.
  auto r = asr_onnx::cohere::transcribe(model_, samples, automatic ? std::nullopt : std::optional(language));
  if (!r) return fw::err("Cohere transcription failed: {}", r.error().text());
  EngineRunOutput out;
  out.text = std::move(r->text);
  // An automatic run leaves evidence unset, as no language was asked for.
  if (!automatic) out.evidence = language;
  out.candidates = std::move(candidates);
  return out;
}

}  // namespace tivok
