/*
 * Loads a model folder into three sessions and a vocabulary, then turns one recording into text.
 * In transcribe the samples go through the preprocessor, its two outputs through the encoder, and
 * the encoder's two outputs together with a language prompt into the decoding loop. The pairs are
 * passed on by position, so the order of names in each run matters. A failure at any stage ends
 * the call with that stage's error. The model is const while transcribing; tensors and timings
 * belong to the call.
 */
#include "canary/canary.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.h"
#include "canary/decoder.h"
#include "session/run_output.h"
#include "session/session.h"

namespace asr_onnx::canary {
namespace {

constexpr const char* kLog = "vocrin_rs::onnx::canary";
using Clock = std::chrono::steady_clock;

// "1.25s", "12.50ms", "300.00µs", "80.00ns".
std::string elapsed(Clock::time_point since) {
  // The steady clock keeps the duration free of wall-clock changes. The unit is chosen before
  // rounding, so 999,999,999 ns prints as "1000.00ms", not "1.00s".
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - since).count();
  if (ns >= 1e9) return fmt::format("{:.2f}s", ns / 1e9);
  if (ns >= 1e6) return fmt::format("{:.2f}ms", ns / 1e6);
  if (ns >= 1e3) return fmt::format("{:.2f}µs", ns / 1e3);
  return fmt::format("{:.2f}ns", ns);
}

OnnxResult<ort::Session> open(const std::filesystem::path& path, const char* part) {
  fw::log::info(kLog, "Loading Canary {} from {}...", part, path.string());
  auto s = session::create_session(path);
  if (!s) return session::ort_error_to_engine_error(s.error());
  return std::move(s).value();
}

using session::declares;

// Runs `s` and gives the two named outputs; one the graph does not declare is `missing`'s error.
OnnxResult<std::vector<ort::Value>> run_pair(const ort::Session& s, const std::vector<std::string>& names,
                                             const std::vector<const ort::Value*>& inputs, const char* first,
                                             const char* second) {
  // Checked before the run so that the error names the absent output. The callers then rely on
  // index 0 being `first` and index 1 being `second`.
  for (const char* output : {first, second})
    if (!declares(s.output_names(), output)) return OnnxEngineError::inference(fmt::format("Missing {} output", output));
  auto out = s.run(names, inputs, {first, second});
  if (!out) return session::ort_error_to_engine_error(out.error());
  return std::move(out).value();
}

// Serves the log lines: when the shape can't be read, the error text takes its place and the
// transcription goes on.
std::string shape_of(const ort::Value& v) {
  auto info = v.info();
  return info ? session::shape_text(info->shape) : info.error();
}

}  // namespace

const char* variant_name(CanaryVariant v) { return v == CanaryVariant::V2 ? "V2" : "Flash"; }

// The size counts distinct token texts, not lines of the file: 9999 gives Flash, 10000 gives V2.
CanaryVariant variant_of(const CanaryVocab& vocab) {
  return vocab.size() > 9999 ? CanaryVariant::V2 : CanaryVariant::Flash;
}

OnnxResult<CanaryModel> load(const std::filesystem::path& folder) {
  using session::OnnxQuantization;
  // Tested first so that a missing folder is reported as such, rather than as a failure to open
  // one of its graphs.
  if (!session::path_exists(folder)) return OnnxEngineError::model_not_found(folder.string());
  const auto started = Clock::now();
  ONNX_TRY_ASSIGN(auto preprocessor, open(folder / "nemo128.onnx", "preprocessor"));
  ONNX_TRY_ASSIGN(auto encoder,
                  open(session::resolve_model_path(folder, "encoder-model", OnnxQuantization::Int8), "encoder"));
  ONNX_TRY_ASSIGN(auto decoder,
                  open(session::resolve_model_path(folder, "decoder-model", OnnxQuantization::Int8), "decoder"));
  ONNX_TRY_ASSIGN(auto vocab, load_vocab(folder / "vocab.txt"));
  CanaryModel model(std::move(preprocessor), std::move(encoder), std::move(decoder));
  // Must come before the next line, which moves the vocabulary away.
  model.variant = variant_of(vocab);
  model.vocabulary = std::move(vocab);
  fw::log::info(kLog, "Canary model loaded in {} (variant: {}, vocab: {} tokens)", elapsed(started),
                variant_name(model.variant), model.vocabulary.size());
  return model;
}

// Source and target for ("de", false) are de and de, for ("de", true) de and en, and with no
// language en and en. The code isn't checked here; build_prompt fails when its tag is not in the
// vocabulary.
std::pair<std::string, std::string> run_languages(const std::optional<std::string>& language, bool translate) {
  const std::string source = language.value_or("en");
  return {source, translate || !language ? std::string("en") : source};
}

OnnxResult<TranscriptionResult> transcribe(const CanaryModel& model, std::span<const float> samples,
                                           const std::optional<std::string>& language, bool translate) {
  const auto started = Clock::now();
  const auto [source, target] = run_languages(language, translate);

  fw::log::debug(kLog, "Preprocessor input: waveforms shape [1, {}]", samples.size());
  const std::vector<int64_t> wave_shape = {1, static_cast<int64_t>(samples.size())};
  auto waveforms = ort::Value::tensor_f32(wave_shape, samples);
  if (!waveforms) return session::ort_error_to_engine_error(waveforms.error());
  // The length tensor has one entry per batch item, here a single sample count.
  const int64_t count[] = {static_cast<int64_t>(samples.size())};
  auto lengths = ort::Value::tensor_i64(std::vector<int64_t>{1}, count);
  if (!lengths) return session::ort_error_to_engine_error(lengths.error());
  ONNX_TRY_ASSIGN(auto features, run_pair(model.preprocessor, {"waveforms", "waveforms_lens"}, {&*waveforms, &*lengths},
                                          "features", "features_lens"));
  fw::log::debug(kLog, "Preprocessor output: features shape {} ({})", shape_of(features[0]), elapsed(started));

  ONNX_TRY_ASSIGN(auto encoded, run_pair(model.encoder, {"audio_signal", "length"}, {&features[0], &features[1]},
                                         "encoder_embeddings", "encoder_mask"));
  fw::log::debug(kLog, "Encoder output: embeddings shape {}, mask shape {}", shape_of(encoded[0]), shape_of(encoded[1]));

  // Punctuation is always requested; inverse text normalisation depends on the variant.
  ONNX_TRY_ASSIGN(const auto prompt, build_prompt(model.vocabulary, source, target, true,
                                                  model.variant == CanaryVariant::V2));
  fw::log::debug(kLog, "Prompt tokens ({}): [{}]", prompt.size(), fmt::join(prompt, ", "));

  const auto decode_started = Clock::now();
  // The limit includes the prompt, so its nine tokens leave 1024 - 9 = 1015 decoding steps.
  ONNX_TRY_ASSIGN(std::string text, decode(model.decoder, encoded[0], encoded[1], prompt, model.vocabulary, kMaxTokens));
  fw::log::debug(kLog, "Decoding completed in {}", elapsed(decode_started));
  // The dictated text stays out of information-level logs.
  fw::log::info(kLog, "Canary transcription completed in {}", elapsed(started));
  // Has to precede the return, which moves the text out.
  fw::log::debug(kLog, "Canary transcription: \"{}\"", text);
  return TranscriptionResult{std::move(text), std::nullopt};
}

}  // namespace asr_onnx::canary
