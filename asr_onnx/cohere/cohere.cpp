/*
 * Finds and loads an encoder, a decoder and a token list, then transcribes one recording greedily.
 * The encoder runs once and gives the cross-attention keys and values, which are reused at every
 * decoder step. The self-attention caches start as zeros and are replaced by the decoder's outputs
 * after each accepted token, while `offset` tells the graph how many positions were fed before.
 * Outputs are held by name and taken out with take_output, and input names are matched to what the
 * graph declares, so exports with different names can be loaded.
 */
#include "cohere/cohere.h"

#include <algorithm>

#include "base/log.h"
#include "decode/greedy.h"
#include "decode/sentencepiece.h"
#include "decode/tokens.h"
#include "session/run_output.h"
#include "session/session.h"

namespace asr_onnx::cohere {
namespace {

constexpr const char* kLog = "vocrin_rs::onnx::cohere";

using session::declares;

// Runs `s` and keeps every output it declares, by name.
OnnxResult<NamedOutputs> run_all(const ort::Session& s, const std::vector<std::string>& names,
                                 const std::vector<const ort::Value*>& inputs) {
  // The outputs are requested in declared order, which lets the loop below pair values and names
  // by index.
  auto values = s.run(names, inputs, s.output_names());
  if (!values) return session::ort_error_to_engine_error(values.error());
  NamedOutputs out;
  for (size_t i = 0; i < values->size(); ++i) out.emplace_back(s.output_names()[i], std::move((*values)[i]));
  return out;
}

OnnxResult<ort::Value> zero_cache() {
  // The shape comes to 8 * 1 * 8 * 1024 * 128 = 8,388,608 floats, or 32 MiB, and transcribe makes
  // two of these per call.
  auto v = ort::Value::zeros_f32(kCacheShape);
  if (!v) return session::ort_error_to_engine_error(v.error());
  return std::move(v).value();
}

}  // namespace

OnnxResult<std::filesystem::path> find_model_file(const std::filesystem::path& folder, const std::string& first,
                                                  const std::string& second, const std::string& reported) {
  // Both names are tried in the folder itself before its "onnx" subfolder, so `second` in the
  // folder wins over `first` in the subfolder.
  for (const auto& dir : {folder, folder / "onnx"})
    for (const auto* name : {&first, &second})
      if (session::path_exists(dir / *name)) return dir / *name;
  return OnnxEngineError::model_not_found((folder / reported).string());
}

std::string pick_input_name(const std::vector<std::string>& declared, const std::string& preferred,
                            std::initializer_list<const char*> alternatives) {
  // The order of the alternatives is their priority. With no match the preferred name is returned
  // unverified, so a result doesn't prove that the graph declares it.
  if (declares(declared, preferred)) return preferred;
  for (const char* alt : alternatives)
    if (declares(declared, alt)) return alt;
  return preferred;
}

VocabMap build_vocab_map(const std::vector<std::string>& pieces) {
  VocabMap map;
  // The index in the list is the id. Empty pieces stand for ids without a name and must not become
  // a key.
  for (size_t id = 0; id < pieces.size(); ++id)
    if (!pieces[id].empty()) map[pieces[id]] = static_cast<uint32_t>(id);
  return map;
}

uint32_t find_end_of_text(const VocabMap& map) {
  auto it = map.find("<|endoftext|>");
  return it != map.end() ? it->second : 3;
}

std::string prompt_language(const std::optional<std::string>& language, const VocabMap& map) {
  // The null test comes first, so the optional is not read when empty.
  std::string code = !language || *language == "auto" ? "en" : *language;
  if (code == "zh-Hans" || code == "zh-Hant") code = "zh";
  // Runs after the Chinese codes are folded: "zh-Hant" becomes "zh" and stays so if "<|zh|>"
  // exists, else it ends as "en".
  if (!map.count("<|" + code + "|>")) code = "en";
  return code;
}

std::vector<std::string> prompt_texts(const std::string& language) {
  const std::string tag = "<|" + language + "|>";
  // The same tag fills the fourth and fifth places, so the prompt names one language for both.
  return {"<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>", tag, tag,
          "<|pnc|>", "<|noitn|>", "<|notimestamp|>", "<|nodiarize|>"};
}

// The result may be shorter than the input, so callers must use its own size: nine texts with one
// unknown give eight ids.
std::vector<uint32_t> prompt_token_ids_next(const std::vector<std::string>& texts, const VocabMap& map) {
  std::vector<uint32_t> ids;
  for (const auto& text : texts) {
    auto it = map.find(text);
    if (it == map.end()) {
      fw::log::warn(kLog, "Prompt token not found in vocab: {}", text);
      continue;
    }
    ids.push_back(it->second);
  }
  return ids;
}

OnnxResult<ort::Value> take_output(NamedOutputs& outputs, const std::string& name) {
  auto it = std::find_if(outputs.begin(), outputs.end(), [&](const auto& o) { return o.first == name; });
  if (it == outputs.end()) return OnnxEngineError::inference("Missing expected output: " + name);
  // Moved out before the erase, which destroys the list entry. A second request for the same name
  // therefore fails.
  ort::Value v = std::move(it->second);
  outputs.erase(it);
  return v;
}

OnnxResult<CohereModel> load(const std::filesystem::path& folder) {
  ONNX_TRY_ASSIGN(const auto encoder_path, find_model_file(folder, "cohere-encoder.int8.onnx",
                                                           "encoder_model.int8.onnx", "cohere-encoder.int4.onnx"));
  ONNX_TRY_ASSIGN(const auto decoder_path, find_model_file(folder, "cohere-decoder.int8.onnx",
                                                           "decoder_model_merged.int8.onnx", "cohere-decoder.int4.onnx"));
  // All three paths are resolved before a session is created, so a missing token list is reported
  // without first loading the graphs.
  ONNX_TRY_ASSIGN(const auto vocab_path, find_model_file(folder, "tokens.txt", "vocabulary.txt", "tokens.txt"));

  fw::log::info(kLog, "Loading Cohere encoder from {}...", encoder_path.string());
  auto encoder = session::create_session(encoder_path);
  if (!encoder) return session::ort_error_to_engine_error(encoder.error());
  fw::log::info(kLog, "Loading Cohere decoder from {}...", decoder_path.string());
  auto decoder = session::create_session(decoder_path);
  if (!decoder) return session::ort_error_to_engine_error(decoder.error());

  auto vocab = decode::load_vocab(vocab_path);
  if (!vocab) return OnnxEngineError::io(vocab.error());
  CohereModel m(std::move(encoder).value(), std::move(decoder).value());
  m.pieces = std::move(vocab->pieces);
  // Built from the model's own list, after the pieces have been moved into it; the end id below is
  // looked up in this map.
  m.piece_to_id = build_vocab_map(m.pieces);
  m.audio_input_name = m.encoder.input_names().empty() ? "audio" : m.encoder.input_names()[0];
  m.decoder_input_names = m.decoder.input_names();
  m.end_id = find_end_of_text(m.piece_to_id);
  return m;
}

OnnxResult<TranscriptionResult> transcribe(const CohereModel& model, std::span<const float> samples,
                                           const std::optional<std::string>& language) {
  // An empty recording gives an empty result without running a graph.
  if (samples.empty()) return TranscriptionResult{};
  const std::string code = prompt_language(language, model.piece_to_id);
  const std::vector<uint32_t> prompt = prompt_token_ids_next(prompt_texts(code), model.piece_to_id);
  // The inner min stops the unsigned subtraction from wrapping on an overlong prompt. Nine prompt
  // tokens leave 1015 positions, which the second bound cuts to 512; the prompt and output then
  // fit in the cache.
  const size_t max_new = std::min(kMaxPositions - std::min(prompt.size(), kMaxPositions), kMaxNewTokens);

  const std::vector<int64_t> audio_shape = {1, static_cast<int64_t>(samples.size())};
  auto audio = ort::Value::tensor_f32(audio_shape, samples);
  if (!audio) return session::ort_error_to_engine_error(audio.error());
  ONNX_TRY_ASSIGN(auto encoded, run_all(model.encoder, {model.audio_input_name}, {&*audio}));
  ONNX_TRY_ASSIGN(const ort::Value cross_k, take_output(encoded, "n_layer_cross_k"));
  ONNX_TRY_ASSIGN(const ort::Value cross_v, take_output(encoded, "n_layer_cross_v"));

  const auto& declared = model.decoder_input_names;
  // This order must match the tensor list passed to the decoder in the loop.
  const std::vector<std::string> names = {
      pick_input_name(declared, "tokens", {"input_ids"}),
      pick_input_name(declared, "in_n_layer_self_k_cache", {"past_key_values", "past_key_values.key"}),
      pick_input_name(declared, "in_n_layer_self_v_cache", {"past_key_values.value"}),
      pick_input_name(declared, "n_layer_cross_k", {"encoder_kv_cache.key"}),
      pick_input_name(declared, "n_layer_cross_v", {"encoder_kv_cache.value"}),
      pick_input_name(declared, "offset", {"cache_position"}),
  };
  ONNX_TRY_ASSIGN(ort::Value self_k, zero_cache());
  ONNX_TRY_ASSIGN(ort::Value self_v, zero_cache());

  decode::GreedyState greedy{static_cast<int64_t>(model.end_id), kMaxRepeats};
  // The first step feeds the whole prompt; later steps feed the one token just chosen.
  std::vector<int64_t> ids(prompt.begin(), prompt.end());
  int64_t offset = 0;
  std::vector<uint64_t> generated;
  while (generated.size() < max_new) {
    const std::vector<int64_t> ids_shape = {1, static_cast<int64_t>(ids.size())};
    auto tokens = ort::Value::tensor_i64(ids_shape, ids);
    if (!tokens) return session::ort_error_to_engine_error(tokens.error());
    const int64_t at[] = {offset};
    // An empty shape makes this a scalar tensor holding one value, not a list of length one.
    auto position = ort::Value::tensor_i64(std::span<const int64_t>{}, at);
    if (!position) return session::ort_error_to_engine_error(position.error());

    ONNX_TRY_ASSIGN(auto out, run_all(model.decoder, names, {&*tokens, &self_k, &self_v, &cross_k, &cross_v, &*position}));
    auto logits = take_output(out, "logits");
    // Replaces take_output's general message with one specific to the decoder.
    if (!logits) return OnnxEngineError::inference("Missing logits output");
    ONNX_TRY_ASSIGN(const auto scores, session::last_scores(*logits));
    const auto next = decode::step(greedy, scores);
    // The token that ends decoding is not added, and the caches of this last step are not needed.
    if (!next) break;
    generated.push_back(static_cast<uint64_t>(*next));
    ONNX_TRY_ASSIGN(self_k, take_output(out, "out_n_layer_self_k_cache"));
    ONNX_TRY_ASSIGN(self_v, take_output(out, "out_n_layer_self_v_cache"));
    // Must run before `ids` is replaced, since it counts what was just fed. With nine prompt
    // tokens the offsets are 0, 9, 10, 11 and so on.
    offset += static_cast<int64_t>(ids.size());
    ids = {*next};
  }
  fw::log::debug(kLog, "Generated {} tokens after a prompt of {}", generated.size(), prompt.size());
  // The prompt ids were never put in `generated`, so they can't reach the text.
  return TranscriptionResult{decode::decode_ids(model.pieces, generated), std::nullopt};
}

}  // namespace asr_onnx::cohere
