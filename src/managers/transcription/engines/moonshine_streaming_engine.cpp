/*
 * Loads a Moonshine streaming model and transcribes one finished recording per run, with no text
 * handed out before the call returns.
 */
#include "managers/transcription/engines/moonshine_streaming_engine.h"

namespace tivok {

fw::Result<std::unique_ptr<Engine>> build_moonshine_streaming_engine(const EngineRequest& request) {
  auto model = asr_onnx::moonshine::streaming::load(request.path);
  if (!model) return fw::err("Failed to load moonshine streaming model {}: {}", request.model_id, model.error().text());
  return std::unique_ptr<Engine>(new MoonshineStreamingEngine(std::move(model).value()));
}

// Despite the streaming model, only batch runs are offered here; begin_stream keeps the base
// class's refusal.
fw::Result<EngineRunOutput> MoonshineStreamingEngine::run(const std::vector<float>& samples, const AppSettings&,
                                                          const std::string&, std::vector<std::string> candidates) {
  if (aborted()) return fw::err("Moonshine streaming transcription failed: aborted");
  auto text = asr_onnx::moonshine::streaming::transcribe_text(model_, samples);
  if (!text) return fw::err("Moonshine streaming transcription failed: {}", text.error().text());
  // Only text and candidates are filled; the language fields stay empty and translated stays
  // false.
  EngineRunOutput out;
  out.text = std::move(text).value();
  out.candidates = std::move(candidates);
  return out;
}

}  // namespace tivok
