/*
 * Loads a speech model whose settings come from its own metadata, and transcribes samples with a
 * single run of it. load opens the session first, since the settings are read from it, then checks
 * them and reads the token table. transcribe computes filterbank features, stacks them, normalises
 * them where the model has lists for it, runs the session and decodes the scores into text and one
 * segment per token. The is_nano flag set in load steers both functions: it decides which metadata
 * is read, how many inputs are passed and whether leading output frames are skipped.
 */
#include "sense_voice/sense_voice.h"

#include "base/log.h"
#include "decode/ctc.h"
#include "decode/sentencepiece.h"
#include "features/lfr.h"
#include "features/mel.h"
#include "session/run_output.h"
#include "session/session.h"

namespace asr_onnx::sense_voice {
namespace {

constexpr const char* kLog = "vocrin_rs::onnx::sense_voice";
// Width of one feature row before stacking; load multiplies it by the window to check the
// normalisation lists, 80 * 7 = 560 by default.
constexpr size_t kMels = 80;

// The values are matched to the fields of MelConfig by position, so they must follow its
// declaration order.
features::MelConfig feature_config(bool normalise_samples) {
  return {std::nullopt, 0.97f, kMels, 400, 160, 16000, 20.0f, false, true, normalise_samples};
}

// A required integer with a default; absent defaults are not expected here.
OnnxResult<int32_t> int_or(const ort::Session& s, const char* key, int32_t fallback) {
  ONNX_TRY_ASSIGN(auto v, session::read_metadata_int(s, key, fallback));
  return v.value_or(fallback);
}

}  // namespace

OnnxResult<SenseVoiceOnnxModel> load(const std::filesystem::path& folder) {
  using session::read_metadata_int;
  const auto tokens_path = folder / "tokens.txt";
  ONNX_TRY_ASSIGN(auto s, session::open_folder_model(folder, tokens_path, kLog, "SenseVoice"));
  SenseVoiceOnnxModel m(std::move(s));
  // transcribe passes its tensors by position in this list, not by fixed names.
  m.input_names = m.session.input_names();
  fw::log::debug(kLog, "Model inputs: [{}]", [&] {
    std::string out;
    for (const auto& n : m.input_names) out += (out.empty() ? "\"" : ", \"") + n + "\"";
    return out;
  }());

  ONNX_TRY_ASSIGN(auto comment, session::read_metadata_string(m.session, "comment"));
  // A model without a "comment" entry counts as not Nano; the match is case-sensitive.
  m.is_nano = comment && comment->find("Nano") != std::string::npos;

  // No fallback is given here, so a missing key shows up as an empty value and can be reported.
  ONNX_TRY_ASSIGN(auto vocab_size, read_metadata_int(m.session, "vocab_size", std::nullopt));
  if (!vocab_size) return OnnxEngineError::config("Missing required metadata key: vocab_size");
  m.vocab_size = *vocab_size;
  ONNX_TRY_ASSIGN(m.blank_id, int_or(m.session, "blank_id", 0));
  ONNX_TRY_ASSIGN(int32_t window, int_or(m.session, "lfr_window_size", 7));
  ONNX_TRY_ASSIGN(int32_t shift, int_or(m.session, "lfr_window_shift", 6));
  ONNX_TRY_ASSIGN(int32_t normalize, int_or(m.session, "normalize_samples", 0));
  // Tested while still signed: cast to size_t, a window of -1 would become a huge positive number.
  if (window <= 0 || shift <= 0)
    return OnnxEngineError::config(fmt::format("invalid LFR window {} or shift {}: both must be positive", window, shift));
  m.lfr_window_size = static_cast<size_t>(window);
  m.lfr_window_shift = static_cast<size_t>(shift);
  m.normalize_samples = normalize != 0;

  // Nano models take neither language nor text normalisation inputs and skip the mean and variance
  // step, so none of this is read for them.
  if (!m.is_nano) {
    ONNX_TRY_ASSIGN(m.with_itn, int_or(m.session, "with_itn", 14));
    ONNX_TRY_ASSIGN(m.without_itn, int_or(m.session, "without_itn", 15));
    for (const char* lang : {"auto", "zh", "en", "ja", "ko", "yue"}) {
      ONNX_TRY_ASSIGN(auto id, read_metadata_int(m.session, std::string("lang_") + lang, std::nullopt));
      if (id) m.language_ids[lang] = *id;
    }
    // The built-in ids apply only when the metadata names no language at all. If it names some,
    // the others stay unknown and transcribe rejects them.
    if (m.language_ids.empty()) m.language_ids = {{"auto", 0}, {"zh", 3}, {"en", 4}, {"yue", 7}, {"ja", 11}, {"ko", 12}};
    ONNX_TRY_ASSIGN(auto neg_mean, session::read_metadata_floats(m.session, "neg_mean"));
    ONNX_TRY_ASSIGN(auto inv_stddev, session::read_metadata_floats(m.session, "inv_stddev"));
    m.neg_mean = neg_mean.value_or(std::vector<float>());
    m.inv_stddev = inv_stddev.value_or(std::vector<float>());
    const size_t width = kMels * m.lfr_window_size;
    // transcribe indexes both lists by feature column, so both must reach the full width; longer
    // lists are accepted. An empty neg_mean switches normalisation off, whatever inv_stddev holds.
    if (!m.neg_mean.empty() && (m.neg_mean.size() < width || m.inv_stddev.size() < width))
      return OnnxEngineError::config(fmt::format("CMVN lists hold {} and {} values, the features need {}",
                                                 m.neg_mean.size(), m.inv_stddev.size(), width));
  }
  fw::log::info(kLog, "Model metadata: vocab_size={}, lfr_window_size={}, lfr_window_shift={}, is_nano={}",
                m.vocab_size, m.lfr_window_size, m.lfr_window_shift, m.is_nano);

  auto tokens = decode::load_tokens(tokens_path);
  if (!tokens) return OnnxEngineError::io(tokens.error());
  m.tokens = std::move(tokens).value();
  if (m.is_nano) {
    fw::log::info(kLog, "FunASR Nano model detected, applying base64 decode to tokens");
    decode::decode_base64_pieces(m.tokens);
  }
  return m;
}

OnnxResult<TranscriptionResult> transcribe(const SenseVoiceOnnxModel& model, std::span<const float> samples,
                                           const std::string& language, uint32_t use_itn) {
  const features::Matrix fbank = features::compute(samples, feature_config(model.normalize_samples));
  fw::log::debug(kLog, "FBANK features: [{}, {}]", fbank.rows, fbank.cols);
  features::Matrix x = features::apply_lfr(fbank, model.lfr_window_size, model.lfr_window_shift);
  fw::log::debug(kLog, "After LFR: [{}, {}]", x.rows, x.cols);
  // Audio that yields no stacked row gives an empty result, not an error, and the model is not
  // run.
  if (x.rows == 0) return TranscriptionResult{};
  const size_t rows = x.rows;

  if (!model.is_nano && !model.neg_mean.empty()) {
    for (size_t r = 0; r < rows; ++r)
      for (size_t j = 0; j < x.cols; ++j) x.at(r, j) = (x.at(r, j) + model.neg_mean[j]) * model.inv_stddev[j];
  }

  // Guards the indexing of input_names below: features alone for Nano, otherwise features, length,
  // language and text normalisation in that order.
  const size_t need_inputs = model.is_nano ? 1 : 4;
  if (model.input_names.size() < need_inputs)
    return OnnxEngineError::inference(
        fmt::format("the model declares {} inputs, expected {}", model.input_names.size(), need_inputs));
  const std::vector<int64_t> feature_shape = {1, static_cast<int64_t>(rows), static_cast<int64_t>(x.cols)};
  auto features_value = ort::Value::tensor_f32(feature_shape, x.data);
  if (!features_value) return session::ort_error_to_engine_error(features_value.error());

  session::Scores3 out;
  if (model.is_nano) {
    ONNX_TRY_ASSIGN(out, session::run_first_output(model.session, {model.input_names[0]}, {&*features_value}));
  } else {
    // An empty language sends id 0 without consulting the map, while "auto" is looked up like any
    // other key.
    int32_t language_id = 0;
    if (!language.empty()) {
      auto it = model.language_ids.find(language);
      if (it == model.language_ids.end()) return OnnxEngineError::config("Unknown language: " + language);
      language_id = it->second;
    }
    const std::vector<int64_t> one = {1};
    const int32_t length[] = {static_cast<int32_t>(rows)};
    const int32_t lang[] = {language_id};
    const int32_t itn[] = {use_itn != 0 ? model.with_itn : model.without_itn};
    auto length_value = ort::Value::tensor_i32(one, length);
    auto lang_value = ort::Value::tensor_i32(one, lang);
    auto itn_value = ort::Value::tensor_i32(one, itn);
    // All three results are tested before the run below dereferences them.
    for (auto* v : {&length_value, &lang_value, &itn_value})
      if (!*v) return session::ort_error_to_engine_error(v->error());
    const std::vector<std::string> names(model.input_names.begin(), model.input_names.begin() + 4);
    ONNX_TRY_ASSIGN(out, session::run_first_output(model.session, names,
                                                   {&*features_value, &*length_value, &*lang_value, &*itn_value}));
  }
  fw::log::debug(kLog, "Logits shape: {}", session::shape_text(out.shape));

  const auto frames = static_cast<size_t>(out.shape[1]);
  const size_t skip = model.is_nano ? 0 : 4;
  // Outside Nano the output starts with 4 frames that do not belong to the audio, so 50 feature
  // rows need 54 frames of scores.
  const size_t n = model.is_nano ? frames : rows + 4;
  // Must precede decoding: it ensures that there is an item 0 to take and that the length handed
  // over lies within the scores.
  if (out.shape[0] < 1 || n > frames)
    return OnnxEngineError::inference(
        fmt::format("the model gave {} frames of scores, expected at least {}", frames, n));
  const size_t lengths[] = {n};
  const auto decoded = decode::greedy_decode(
      {out.data, static_cast<size_t>(out.shape[0]), frames, static_cast<size_t>(out.shape[2])}, lengths, model.blank_id)[0];

  TranscriptionResult result;
  // The first `skip` decoded tokens are not part of the text; with nothing after them the result
  // stays empty.
  if (decoded.tokens.size() <= skip) return result;
  // An id missing from the table gives an empty piece, which adds no text but still gets a
  // segment.
  auto piece = [&](int64_t id) {
    auto it = model.tokens.find(id);
    return it == model.tokens.end() ? std::string() : it->second;
  };
  std::string text;
  std::vector<TranscriptionSegment> segments;
  // Seconds per output frame: a shift of 6 feature rows of 10 ms each makes 0.06.
  const float step = static_cast<float>(model.lfr_window_shift) * 0.01f;
  for (size_t i = skip; i < decoded.tokens.size(); ++i) {
    const std::string p = piece(decoded.tokens[i]);
    text += decode::replace_word_marks(p);
    // Removes the leading frames from the time: frame 14 becomes (14 - 4) * 0.06 = 0.6 s.
    const float start = static_cast<float>(decoded.frames[i] - static_cast<int32_t>(skip)) * step;
    // The provisional end of the previous segment is replaced by this start, so segments join
    // without gaps; only the last keeps its 0.06 s.
    if (!segments.empty()) segments.back().end = start;
    segments.push_back({p, start, start + 0.06f});
  }
  // Only the full text is tidied; the segments keep their pieces as the token table holds them.
  result.text = decode::join_apostrophes(decode::trim_space(text));
  result.segments = std::move(segments);
  return result;
}

}  // namespace asr_onnx::sense_voice
