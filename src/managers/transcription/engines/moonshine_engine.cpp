/*
 * Loads a Moonshine model and runs a whole recording through it in one call, without using the
 * settings or the language.
 */
#include "managers/transcription/engines/moonshine_engine.h"

namespace tivok {

fw::Result<std::unique_ptr<Engine>> build_moonshine_engine(const EngineRequest& request) {
  auto loaded = asr_onnx::moonshine::load(request.path);
  if (!loaded) return fw::err("Failed to load moonshine model {}: {}", request.model_id, loaded.error().text());
  return std::unique_ptr<Engine>(new MoonshineEngine(std::move(loaded).value()));
}

fw::Result<EngineRunOutput> MoonshineEngine::run(const std::vector<float>& samples, const AppSettings&,
                                                 const std::string&, std::vector<std::string> candidates) {
  if (aborted()) return fw::err("Moonshine transcription failed: aborted");
  auto text = asr_onnx::moonshine::transcribe_text(loaded_, samples);
  // An earlier abort and a pipeline error share one prefix, so callers see a single form of
  // message.
  if (!text) return fw::err("Moonshine transcription failed: {}", text.error().text());
  EngineRunOutput out;
  // The pipeline yields a bare string, so the result's value itself becomes the text.
  out.text = std::move(text).value();
  out.candidates = std::move(candidates);
  return out;
}

}  // namespace tivok
