/*
 * Loads a GigaAM model and runs a whole recording through it in one call. Settings and language go
 * unused, so the output carries text and candidates alone.
 */
#include "managers/transcription/engines/gigaam_engine.h"

namespace tivok {

fw::Result<std::unique_ptr<Engine>> build_gigaam_engine(const EngineRequest& request) {
  auto model = asr_onnx::gigaam::load(request.path);
  if (!model) return fw::err("Failed to load gigaam model {}: {}", request.model_id, model.error().text());
  return std::unique_ptr<Engine>(new GigaAmEngine(std::move(model).value()));
}

fw::Result<EngineRunOutput> GigaAmEngine::run(const std::vector<float>& samples, const AppSettings&,
                                              const std::string&, std::vector<std::string> candidates) {
  if (aborted()) return fw::err("GigaAM transcription failed: aborted");
  auto text = asr_onnx::gigaam::transcribe(model_, samples);
  if (!text) return fw::err("GigaAM transcription failed: {}", text.error().text());
  // The fields not set below keep their defaults: no evidence, no detected language, not
  // translated.
  EngineRunOutput out;
  out.text = std::move(text).value();
  out.candidates = std::move(candidates);
  return out;
}

}  // namespace tivok
