/*
 * Loads a Parakeet model and runs a whole recording through it in one call; the settings and the
 * language are not used.
 */
#include "managers/transcription/engines/parakeet_engine.h"

namespace tivok {

fw::Result<std::unique_ptr<Engine>> build_parakeet_engine(const EngineRequest& request) {
  auto model = asr_onnx::parakeet::load(request.path);
  if (!model) return fw::err("Failed to load parakeet model {}: {}", request.model_id, model.error().text());
  return std::unique_ptr<Engine>(new ParakeetEngine(std::move(model).value()));
}

fw::Result<EngineRunOutput> ParakeetEngine::run(const std::vector<float>& samples, const AppSettings&,
                                                const std::string&, std::vector<std::string> candidates) {
  // Returns before the pipeline is touched, and the flag is left set: clearing it is the caller's
  // part.
  if (aborted()) return fw::err("Parakeet transcription failed: aborted");
  auto r = asr_onnx::parakeet::transcribe_samples(model_, samples);
  if (!r) return fw::err("Parakeet transcription failed: {}", r.error().text());
  EngineRunOutput out;
  // Only the text is kept from the pipeline's result.
  out.text = std::move(r->text);
  out.candidates = std::move(candidates);
  return out;
}

}  // namespace tivok
