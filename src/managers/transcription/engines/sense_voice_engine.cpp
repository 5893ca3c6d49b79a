/*
 * Builds the SenseVoice engine and turns samples into text with it. A run first narrows the
 * requested language to one the model takes, then transcribes; a failed load or transcription
 * comes back as an error text.
 */
#include "managers/transcription/engines/sense_voice_engine.h"

namespace tivok {

std::string sense_voice_language(const std::string& resolved) {
  for (const char* code : {"zh", "en", "ja", "ko", "yue"})
    if (resolved == code) return resolved;
  return "auto";
}

fw::Result<std::unique_ptr<Engine>> build_sense_voice_engine(const EngineRequest& request) {
  auto model = asr_onnx::sense_voice::load(request.path);
  if (!model) return fw::err("Failed to load SenseVoice model {}: {}", request.model_id, model.error().text());
  return std::unique_ptr<Engine>(new SenseVoiceEngine(std::move(model).value()));
}

fw::Result<EngineRunOutput> SenseVoiceEngine::run(const std::vector<float>& samples, const AppSettings&,
                                                  const std::string& language, std::vector<std::string> candidates) {
  if (aborted()) return fw::err("SenseVoice transcription failed: aborted");
  const std::string lang = sense_voice_language(language);
  auto r = asr_onnx::sense_voice::transcribe(model_, samples, lang, 1);
  if (!r) return fw::err("SenseVoice transcription failed: {}", r.error().text());
  EngineRunOutput out;
  out.text = std::move(r->text);
  // Evidence is set only for a language that was really imposed: a request for "fr" becomes "auto"
  // above, and the output then claims no language.
  if (lang != "auto") out.evidence = lang;
  out.candidates = std::move(candidates);
  return out;
}

}  // namespace tivok
