/*
 * Gives each traits struct its transcribe: call the pipeline, reduce its result to an
 * EngineRunOutput through text_only, then add what is known about the language. OnnxAdapter calls
 * these after its abort check, adds the failure prefix to an error and fills in candidates, so
 * neither is done here.
 */
#include "managers/transcription/engines/onnx_engines.h"

#include <type_traits>

#include "settings/app_settings.h"

namespace tivok {
namespace {

using asr_onnx::OnnxResult;

// A run's output holding only the text.
template <class Text>
OnnxResult<EngineRunOutput> text_only(OnnxResult<Text> r) {
  // The pipeline's error passes through unchanged.
  if (!r) return std::move(r).take_error();
  EngineRunOutput out;
  // Some pipelines return a bare string, others a struct with a text member; if constexpr compiles
  // only the matching branch, as a string has no text member.
  if constexpr (std::is_same_v<Text, std::string>) out.text = std::move(r).value();
  else out.text = std::move(r->text);
  return out;
}

}  // namespace

std::string sense_voice_language(const std::string& resolved) {
  // The match is exact: "yue" comes back as it is, while "fr" becomes "auto".
  for (const char* code : {"zh", "en", "ja", "ko", "yue"})
    if (resolved == code) return resolved;
  return "auto";
}

std::optional<std::string> canary_language(const std::string& resolved) {
  if (resolved == "auto") return std::nullopt;
  return resolved;
}

OnnxResult<EngineRunOutput> ParakeetTraits::transcribe(const Model& model, std::span<const float> samples,
                                                       const AppSettings&, const std::string&) {
  return text_only(asr_onnx::parakeet::transcribe_samples(model, samples));
}

OnnxResult<EngineRunOutput> MoonshineTraits::transcribe(const Model& model, std::span<const float> samples,
                                                        const AppSettings&, const std::string&) {
  return text_only(asr_onnx::moonshine::transcribe_text(model, samples));
}

OnnxResult<EngineRunOutput> MoonshineStreamingTraits::transcribe(const Model& model, std::span<const float> samples,
                                                                 const AppSettings&, const std::string&) {
  return text_only(asr_onnx::moonshine::streaming::transcribe_text(model, samples));
}

OnnxResult<EngineRunOutput> GigaAmTraits::transcribe(const Model& model, std::span<const float> samples,
                                                     const AppSettings&, const std::string&) {
  return text_only(asr_onnx::gigaam::transcribe(model, samples));
}

OnnxResult<EngineRunOutput> SenseVoiceTraits::transcribe(const Model& model, std::span<const float> samples,
                                                         const AppSettings&, const std::string& language) {
  const std::string lang = sense_voice_language(language);
  auto out = text_only(asr_onnx::sense_voice::transcribe(model, samples, lang, 1));
  // Tests the mapped code, not the resolved one: "fr" ran as "auto", so it must not be recorded as
  // evidence.
  if (out && lang != "auto") out->evidence = lang;
  return out;
}

OnnxResult<EngineRunOutput> CanaryTraits::transcribe(const Model& model, std::span<const float> samples,
                                                     const AppSettings& settings, const std::string& language) {
  const auto lang = canary_language(language);
  auto out = text_only(asr_onnx::canary::transcribe(model, samples, lang, settings.translate_to_english));
  // The lines below dereference out, so a failure leaves first.
  if (!out) return out;
  // Uses the same inputs as the call above, so the pair matches the run; source de with target en
  // counts as translated, en with en does not.
  const auto [source, target] = asr_onnx::canary::run_languages(lang, settings.translate_to_english);
  if (lang) out->evidence = *lang;
  out->translated = target != source;
  return out;
}

OnnxResult<EngineRunOutput> CohereTraits::transcribe(const Model& model, std::span<const float> samples,
                                                     const AppSettings&, const std::string& language) {
  const bool automatic = language == "auto";
  auto out = text_only(asr_onnx::cohere::transcribe(model, samples, automatic ? std::nullopt : std::optional(language)));
  // Set only for a chosen language; an automatic run offers no evidence.
  if (out && !automatic) out->evidence = language;
  return out;
}

}  // namespace tivok
