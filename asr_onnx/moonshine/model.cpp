/*
 * Runs an encoder-decoder speech model one token at a time. load pairs the two sessions with a
 * vocabulary, and transcribe_text derives a token limit from the audio length before calling
 * transcribe. There the encoder runs once and its hidden state goes into every decoder step, while
 * KvCache carries the attention keys and values from step to step. The loop ends at the limit or
 * when decode::step returns no token.
 */
#include "moonshine/model.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/log.h"
#include "decode/greedy.h"
#include "session/run_output.h"
#include "session/session.h"

namespace asr_onnx::moonshine {
namespace {

using session::declares;

constexpr const char* kModelLog = "vocrin_rs::onnx::moonshine::model";
constexpr const char* kLog = "vocrin_rs::onnx::moonshine";
constexpr float kSampleRate = 16000.0f;
constexpr size_t kMaxRepeats = 8;

// Tokens allowed per second of audio, by variant index.
constexpr float kTokenRates[] = {6, 13, 13, 13, 13, 8, 13, 6, 6};

// An index past the table counts as the last entry, so rate, layers and head size stay consistent.
size_t clamped(uint8_t index) { return std::min<size_t>(index, std::size(kTokenRates) - 1); }

// One cache tensor: its input and output names, and whether it belongs to the cross-attention,
// whose values come from the first step only.
struct CacheEntry {
  std::string past_name;
  std::string present_name;
  bool cross = false;
  ort::Value value;
};
using KvCache = std::vector<CacheEntry>;

// Layer by layer: decoder key, decoder value, encoder key, encoder value; all empty
// [0, heads, 1, head size] to begin with.
OnnxResult<KvCache> empty_cache(MoonshineVariant variant) {
  KvCache cache;
  // The leading 0 makes the tensor empty, so no data is passed.
  const std::vector<int64_t> shape = {0, static_cast<int64_t>(variant.heads()), 1,
                                      static_cast<int64_t>(variant.head_size())};
  for (size_t layer = 0; layer < variant.layers(); ++layer)
    for (const char* attention : {"decoder", "encoder"})
      for (const char* kind : {"key", "value"}) {
        auto value = ort::Value::tensor_f32(shape, {});
        if (!value) return session::ort_error_to_engine_error(value.error());
        const std::string suffix = fmt::format("{}.{}.{}", layer, attention, kind);
        // The first letter tells encoder from decoder: cross is true for entries such as
        // past_key_values.0.encoder.key.
        cache.push_back({"past_key_values." + suffix, "present." + suffix, attention[0] == 'e', std::move(value).value()});
      }
  return cache;
}

}  // namespace

float MoonshineVariant::token_rate() const { return kTokenRates[clamped(index)]; }
size_t MoonshineVariant::layers() const { return clamped(index) < 7 ? 6 : 8; }
size_t MoonshineVariant::head_size() const { return clamped(index) < 7 ? 36 : 52; }

OnnxResult<MoonshineOnnx> load(const std::filesystem::path& folder) {
  using session::OnnxQuantization;
  const auto encoder_path = session::resolve_model_path(folder, "encoder_model", OnnxQuantization::None);
  const auto decoder_path = session::resolve_model_path(folder, "decoder_model_merged", OnnxQuantization::None);
  // Both paths are checked first, so a missing decoder is reported before the encoder is loaded.
  if (!session::path_exists(encoder_path)) return OnnxEngineError::model_not_found(encoder_path.string());
  if (!session::path_exists(decoder_path)) return OnnxEngineError::model_not_found(decoder_path.string());

  fw::log::info(kModelLog, "Loading Moonshine encoder from {}...", encoder_path.string());
  auto encoder = session::create_session(encoder_path);
  if (!encoder) return session::ort_error_to_engine_error(encoder.error());
  fw::log::info(kModelLog, "Loading Moonshine decoder from {}...", decoder_path.string());
  auto decoder = session::create_session(decoder_path);
  if (!decoder) return session::ort_error_to_engine_error(decoder.error());

  MoonshineOnnxModel model(std::move(encoder).value(), std::move(decoder).value());
  model.encoder_input_names = model.encoder.input_names();
  model.decoder_input_names = model.decoder.input_names();
  // Index 7 means 6 tokens per second, 8 layers and a head size of 52, hence 8 x 4 = 32 cache
  // tensors; the decoder's inputs must match these.
  model.variant = MoonshineVariant{7};
  ONNX_TRY_ASSIGN(auto vocab, load_vocab(folder / "tokenizer.json"));
  return MoonshineOnnx{std::move(model), std::move(vocab)};
}

uint32_t max_length(size_t samples, MoonshineVariant variant) {
  const float seconds = static_cast<float>(samples) / kSampleRate;
  // Rounded up: at 6 tokens per second, 32800 samples are 2.05 s and give 13 tokens, from 12.3.
  const double limit = std::ceil(static_cast<double>(seconds * variant.token_rate()));
  // Capped before the cast, because converting a double that is out of range is undefined.
  return static_cast<uint32_t>(std::min<double>(limit, std::numeric_limits<uint32_t>::max()));
}

OnnxResult<std::vector<int64_t>> transcribe(const MoonshineOnnxModel& model, std::span<const float> samples,
                                            uint32_t limit) {
  const float seconds = static_cast<float>(samples.size()) / kSampleRate;
  // The bounds are inclusive: 1600 and 1024000 samples both pass.
  if (seconds < 0.1f || seconds > 64.0f)
    return OnnxEngineError::inference(fmt::format("Audio duration must be between 0.1s and 64s, got {:.2f}s", seconds));

  const std::vector<int64_t> audio_shape = {1, static_cast<int64_t>(samples.size())};
  auto audio = ort::Value::tensor_f32(audio_shape, samples);
  if (!audio) return session::ort_error_to_engine_error(audio.error());
  // The one all-ones mask serves both graphs, for whichever declares it.
  ort::Value mask;
  if (declares(model.encoder_input_names, "attention_mask") ||
      declares(model.decoder_input_names, "encoder_attention_mask")) {
    // One entry per audio sample, matching audio_shape.
    const std::vector<int64_t> ones(samples.size(), 1);
    auto made = ort::Value::tensor_i64(audio_shape, ones);
    if (!made) return session::ort_error_to_engine_error(made.error());
    mask = std::move(made).value();
  }

  std::vector<std::string> encoder_names = {"input_values"};
  std::vector<const ort::Value*> encoder_inputs = {&*audio};
  if (declares(model.encoder_input_names, "attention_mask")) {
    encoder_names.push_back("attention_mask");
    encoder_inputs.push_back(&mask);
  }
  if (!declares(model.encoder.output_names(), "last_hidden_state"))
    return OnnxEngineError::inference("Missing output: last_hidden_state");
  auto encoded = model.encoder.run(encoder_names, encoder_inputs, {"last_hidden_state"});
  if (!encoded) return session::ort_error_to_engine_error(encoded.error());
  // Held outside the loop, since each decoder step points to it.
  const ort::Value hidden = std::move((*encoded)[0]);

  ONNX_TRY_ASSIGN(auto cache, empty_cache(model.variant));
  std::vector<int64_t> tokens = {kStartId};
  // The start id is part of the result, so a zero limit returns it alone; limit counts only the
  // tokens after it.
  if (limit == 0) return tokens;
  if (!declares(model.decoder.output_names(), "logits")) return OnnxEngineError::inference("Missing output: logits");

  // Nine equal tokens in a row end the loop, with eight of them kept.
  decode::GreedyState greedy{kEndId, kMaxRepeats};
  const bool with_mask = declares(model.decoder_input_names, "encoder_attention_mask");
  int64_t previous = kStartId;
  for (uint32_t step = 0; step < limit; ++step) {
    // Only the newest token is fed, as the cache holds the earlier context.
    const int64_t id[] = {previous};
    auto input_ids = ort::Value::tensor_i64(std::vector<int64_t>{1, 1}, id);
    if (!input_ids) return session::ort_error_to_engine_error(input_ids.error());
    // False on the first step, when the cache is still empty.
    const bool branch[] = {step != 0};
    auto use_cache = ort::Value::tensor_bool(std::vector<int64_t>{1}, branch);
    if (!use_cache) return session::ort_error_to_engine_error(use_cache.error());

    std::vector<std::string> names = {"input_ids", "encoder_hidden_states", "use_cache_branch"};
    std::vector<const ort::Value*> inputs = {&*input_ids, &hidden, &*use_cache};
    if (with_mask) {
      names.push_back("encoder_attention_mask");
      inputs.push_back(&mask);
    }
    // Which cache entries this step renews: the self-attention ones always, the cross-attention
    // ones at the first step; each only when the decoder offers its output.
    std::vector<std::string> outputs = {"logits"};
    // The pointers stay valid because cache does not change size in the loop.
    std::vector<CacheEntry*> renewed;
    for (CacheEntry& entry : cache) {
      names.push_back(entry.past_name);
      inputs.push_back(&entry.value);
      // Cross-attention keys and values depend on the fixed hidden state, so the first ones are
      // reused.
      if ((step == 0 || !entry.cross) && declares(model.decoder.output_names(), entry.present_name)) {
        outputs.push_back(entry.present_name);
        renewed.push_back(&entry);
      }
    }

    auto out = model.decoder.run(names, inputs, outputs);
    if (!out) return session::ort_error_to_engine_error(out.error());
    ONNX_TRY_ASSIGN(auto scores, session::last_scores((*out)[0]));
    const auto next = decode::step(greedy, scores);
    // The end token, or the repeat that trips the limit, is not added to the result.
    if (!next) break;
    tokens.push_back(*next);
    previous = *next;
    // Output 0 is the logits, so renewed entry k is output k + 1; both lists must be filled
    // together. The replacement waits until after the run, which reads the old values as inputs.
    for (size_t k = 0; k < renewed.size(); ++k) renewed[k]->value = std::move((*out)[k + 1]);
  }
  return tokens;
}

OnnxResult<std::string> transcribe_text(const MoonshineOnnx& loaded, std::span<const float> samples) {
  const uint32_t limit = max_length(samples.size(), loaded.model.variant);
  fw::log::debug(kLog, "Transcribing {} samples ({:.2f}s), max_length={}", samples.size(),
                 static_cast<float>(samples.size()) / kSampleRate, limit);
  ONNX_TRY_ASSIGN(auto tokens, transcribe(loaded.model, samples, limit));
  return decode_tokens(loaded.vocab, tokens);
}

}  // namespace asr_onnx::moonshine
