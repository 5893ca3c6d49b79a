// One run of a Moonshine streaming model over a whole recording: the frontend chunk by chunk
// with its carried state, the encoder and adapter once, the cross caches once, greedy decoding.
#include "moonshine/streaming.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>

#include "decode/greedy.h"
#include "decode/sentencepiece.h"
#include "session/run_output.h"
#include "session/session.h"

namespace asr_onnx::moonshine::streaming {
namespace {

constexpr size_t kMaxRepeats = 8;
constexpr float kSampleRate = 16000.0f;
constexpr float kTokensPerSecond = 6.5f;
constexpr int64_t kLookBackPerLayer = 16;

using Shape = std::vector<int64_t>;

// ONNX Runtime shapes are signed while the configuration is unsigned. read_config accepts nothing
// above the int64 maximum, so for a loaded configuration the cast keeps the value.
int64_t dim(uint64_t v) { return static_cast<int64_t>(v); }

OnnxResult<ort::Value> f32(const Shape& shape, std::span<const float> data) {
  auto v = ort::Value::tensor_f32(shape, data);
  if (!v) return session::ort_error_to_engine_error(v.error());
  return std::move(v).value();
}

OnnxResult<ort::Value> i64(const Shape& shape, std::span<const int64_t> data) {
  auto v = ort::Value::tensor_i64(shape, data);
  if (!v) return session::ort_error_to_engine_error(v.error());
  return std::move(v).value();
}

using session::run_declared;

// A float output's shape and elements.
struct Tensor {
  Shape shape;
  std::vector<float> data;
};

OnnxResult<Tensor> floats(const ort::Value& v) {
  auto info = v.info();
  if (!info) return session::ort_error_to_engine_error(info.error());
  auto data = v.to_f32();
  if (!data) return session::ort_error_to_engine_error(data.error());
  return Tensor{info->shape, std::move(data).value()};
}

// The first element of a carried int64 counter.
OnnxResult<int64_t> first_i64(const ort::Value& v, const char* name) {
  auto data = v.to_i64();
  if (!data) return session::ort_error_to_engine_error(data.error());
  // front() on an empty vector is undefined, so an output with no elements is reported as an error
  // under its name.
  if (data->empty()) return OnnxEngineError::inference(fmt::format("{} is empty", name));
  return data->front();
}

OnnxEngineError too_few(const char* name, size_t have, size_t want) {
  return OnnxEngineError::inference(fmt::format("{} has {} values, expected at least {}", name, have, want));
}

// Elements of a [depth, 1, nheads, length, head_dim] cache.
size_t cache_count(const StreamingConfig& c, int64_t length) {
  // The batch axis of 1 adds nothing to the product: depth 6, 8 heads, length 3 and head_dim 40
  // give 6 × 8 × 3 × 40 = 5760 values. Length 0 gives 0, the state before the first decoder step.
  return static_cast<size_t>(c.depth * c.nheads * static_cast<uint64_t>(length) * c.head_dim);
}
// Must agree with cache_count for the same length, since decode sizes the buffer with one and
// describes it with the other.
Shape cache_shape(const StreamingConfig& c, int64_t length) {
  return {dim(c.depth), 1, dim(c.nheads), length, dim(c.head_dim)};
}

// The first `want` values of `out`, shorter outputs padded with zeros.
std::vector<float> padded(const std::vector<float>& out, size_t want) {
  // With `want` 4, an output {1, 2} becomes {1, 2, 0, 0} and an output of six values keeps its
  // first four. The result has `want` values either way, so the next chunk's shape still fits.
  std::vector<float> buffer(want, 0.0f);
  std::copy_n(out.begin(), std::min(want, out.size()), buffer.begin());
  return buffer;
}

// The new self-attention length of an "out_k_self" or "out_v_self" of at least four axes.
OnnxResult<int64_t> cache_length(const Tensor& t, const char* name) {
  // A negative length would become a huge count once cache_count casts it to unsigned, so it is
  // refused here.
  if (t.shape.size() < 4 || t.shape[3] < 0)
    return OnnxEngineError::inference(fmt::format("{} has shape {}, expected [depth, 1, heads, length, head size]", name,
                                                  session::shape_text(t.shape)));
  return t.shape[3];
}

// A key and a value cache output (named `names`) of at least four axes: their length (the fourth
// axis) and, into `keys` and `values`, the first depth × nheads × length × head_dim values of each.
OnnxResult<int32_t> take_caches(const StreamingConfig& c, const std::vector<ort::Value>& out, size_t first,
                                const std::array<const char*, 2>& names, std::vector<float>& keys,
                                std::vector<float>& values) {
  ONNX_TRY_ASSIGN(const Tensor k, floats(out[first]));
  ONNX_TRY_ASSIGN(const int64_t length, cache_length(k, names[0]));
  ONNX_TRY_ASSIGN(const Tensor v, floats(out[first + 1]));
  // The length comes from the key output alone; the value output only has to hold at least as many
  // elements.
  const size_t count = cache_count(c, length);
  if (k.data.size() < count) return too_few(names[0], k.data.size(), count);
  if (v.data.size() < count) return too_few(names[1], v.data.size(), count);
  // Both outputs are checked before either vector is overwritten, so an output that is too short
  // leaves the previous caches as they were.
  keys.assign(k.data.begin(), k.data.begin() + static_cast<std::ptrdiff_t>(count));
  values.assign(v.data.begin(), v.data.begin() + static_cast<std::ptrdiff_t>(count));
  return static_cast<int32_t>(length);
}

}  // namespace

// Starts a recording from silence: zeroed buffers, zero counters and empty caches. The buffer
// sizes must match the shapes run_frontend gives them, so d_model_frontend 320 needs 320 × 4 =
// 1280 values.
StreamingState::StreamingState(const StreamingConfig& config)
    : sample_buffer(kSampleBufferSize, 0.0f),
      conv1_buffer(static_cast<size_t>(config.d_model_frontend * 4), 0.0f),
      conv2_buffer(static_cast<size_t>(config.c1 * 4), 0.0f) {}

OnnxResult<void> run_frontend(const MoonshineStreamingOnnxModel& model, StreamingState& state,
                              std::span<const float> samples) {
  const StreamingConfig& c = model.config;
  // The order must match the list of values passed to run_declared below, where each name is
  // paired with a tensor by position.
  static const std::vector<std::string> kNames = {"audio_chunk", "sample_buffer", "sample_len",
                                                  "conv1_buffer", "conv2_buffer", "frame_count"};
  // The order fixes the indices used below: out[0] holds the features and out[1] to out[5] the
  // state for the next chunk.
  static const std::vector<std::string> kOutputs = {"features", "sample_buffer_out", "sample_len_out",
                                                    "conv1_buffer_out", "conv2_buffer_out", "frame_count_out"};
  // 3000 samples run as chunks of 1280, 1280 and 440; the last one is passed at its own length,
  // without padding. With no samples the loop does not run and the state stays untouched.
  for (size_t at = 0; at < samples.size(); at += kChunkSamples) {
    const auto chunk = samples.subspan(at, std::min(kChunkSamples, samples.size() - at));
    ONNX_TRY_ASSIGN(auto audio, f32({1, static_cast<int64_t>(chunk.size())}, chunk));
    ONNX_TRY_ASSIGN(auto buffer, f32({1, static_cast<int64_t>(kSampleBufferSize)}, state.sample_buffer));
    const int64_t sample_len[] = {state.sample_len};
    ONNX_TRY_ASSIGN(auto len, i64({1}, sample_len));
    ONNX_TRY_ASSIGN(auto conv1, f32({1, dim(c.d_model_frontend), 4}, state.conv1_buffer));
    ONNX_TRY_ASSIGN(auto conv2, f32({1, dim(c.c1), 4}, state.conv2_buffer));
    const int64_t frame_count[] = {state.frame_count};
    ONNX_TRY_ASSIGN(auto frames, i64({1}, frame_count));
    ONNX_TRY_ASSIGN(auto out,
                    run_declared(model.frontend, kNames, {&audio, &buffer, &len, &conv1, &conv2, &frames}, kOutputs));

    ONNX_TRY_ASSIGN(const Tensor features, floats(out[0]));
    if (features.shape.size() < 2)
      return OnnxEngineError::inference(fmt::format("features have shape {}, expected [1, T, {}]",
                                                    session::shape_text(features.shape), c.encoder_dim));
    const int64_t t = features.shape[1];
    // A chunk may complete no frame. Its feature width is then not checked and nothing is
    // appended, but the carried state below is still taken over.
    if (t > 0) {
      if (features.shape.size() < 3 || features.shape[2] != dim(c.encoder_dim))
        return OnnxEngineError::inference(fmt::format("features have shape {}, expected [1, T, {}]",
                                                      session::shape_text(features.shape), c.encoder_dim));
      const size_t count = static_cast<size_t>(t) * static_cast<size_t>(c.encoder_dim);
      if (features.data.size() < count) return too_few("features", features.data.size(), count);
      // Frames are stored row after row, so appending extends the time axis. `features` must hold
      // feature_frames × encoder_dim values, because encode_new_frames finds its window by that
      // product.
      state.features.insert(state.features.end(), features.data.begin(),
                            features.data.begin() + static_cast<std::ptrdiff_t>(count));
      state.feature_frames += static_cast<int32_t>(t);
    }
    ONNX_TRY_ASSIGN(const Tensor sample_buffer, floats(out[1]));
    // The sample buffer has to come back complete, unlike the two convolution buffers, which are
    // filled up with zeros when short.
    if (sample_buffer.data.size() < kSampleBufferSize)
      return too_few("sample_buffer_out", sample_buffer.data.size(), kSampleBufferSize);
    state.sample_buffer.assign(sample_buffer.data.begin(), sample_buffer.data.begin() + kSampleBufferSize);
    ONNX_TRY_ASSIGN(state.sample_len, first_i64(out[2], "sample_len_out"));
    ONNX_TRY_ASSIGN(const Tensor conv1_out, floats(out[3]));
    state.conv1_buffer = padded(conv1_out.data, state.conv1_buffer.size());
    ONNX_TRY_ASSIGN(const Tensor conv2_out, floats(out[4]));
    state.conv2_buffer = padded(conv2_out.data, state.conv2_buffer.size());
    ONNX_TRY_ASSIGN(state.frame_count, first_i64(out[5], "frame_count_out"));
  }
  return {};
}

// Encodes a window that begins before the new frames, to give them left context, and keeps only
// the rows of the new frames. Those rows go through the adapter and are appended to the memory, so
// earlier memory rows are not changed.
OnnxResult<void> encode_new_frames(const MoonshineStreamingOnnxModel& model, StreamingState& state) {
  const StreamingConfig& c = model.config;
  const int32_t fresh = state.feature_frames - state.encoded_frames;
  if (fresh < 1) return {};
  // Capping the depth at INT32_MAX keeps the product with 16 well inside 64 bits.
  const int64_t look_back = static_cast<int64_t>(std::min<uint64_t>(c.depth, INT32_MAX)) * kLookBackPerLayer;
  // With depth 6 the look-back is 96 frames: 200 frames encoded and 250 available give start 104,
  // a window of 146 rows, skip 96 and fresh 50. On the first call encoded_frames is 0, so start
  // and skip are 0 and the window is the whole recording.
  const int32_t start = static_cast<int32_t>(std::max<int64_t>(state.encoded_frames - look_back, 0));
  const size_t width = static_cast<size_t>(c.encoder_dim);
  const auto window = std::span<const float>(state.features).subspan(static_cast<size_t>(start) * width);
  ONNX_TRY_ASSIGN(auto features, f32({1, state.feature_frames - start, dim(c.encoder_dim)}, window));
  ONNX_TRY_ASSIGN(auto encoded_out, run_declared(model.encoder, {"features"}, {&features}, {"encoded"}));
  ONNX_TRY_ASSIGN(const Tensor encoded, floats(encoded_out[0]));
  if (encoded.shape.size() != 3 || encoded.shape[2] != dim(c.encoder_dim))
    return OnnxEngineError::inference(fmt::format("encoded has shape {}, expected [1, S, {}]",
                                                  session::shape_text(encoded.shape), c.encoder_dim));
  const int64_t total = encoded.shape[1];
  const int32_t skip = state.encoded_frames - start;
  // The encoder must return a row for each context frame and each new frame, or the slice below
  // would not line up with the new frames. Rows beyond that are ignored.
  if (total < skip + fresh)
    return OnnxEngineError::inference(
        fmt::format("Encoder window misaligned: start={}, new_frames={}, total={}", skip, fresh, total));
  const auto rows = std::span<const float>(encoded.data).subspan(static_cast<size_t>(skip) * width,
                                                                 static_cast<size_t>(fresh) * width);

  ONNX_TRY_ASSIGN(auto adapter_in, f32({1, fresh, dim(c.encoder_dim)}, rows));
  // Position of the first new frame within the recording. It grows by `fresh` after each
  // successful call, so a later call continues the numbering instead of restarting at 0.
  const int64_t offset[] = {state.pos_offset};
  ONNX_TRY_ASSIGN(auto pos, i64({1}, offset));
  ONNX_TRY_ASSIGN(auto memory_out,
                  run_declared(model.adapter, {"encoded", "pos_offset"}, {&adapter_in, &pos}, {"memory"}));
  ONNX_TRY_ASSIGN(const Tensor memory, floats(memory_out[0]));
  const size_t count = static_cast<size_t>(fresh) * static_cast<size_t>(c.decoder_dim);
  if (memory.data.size() < count) return too_few("memory", memory.data.size(), count);
  state.memory.insert(state.memory.end(), memory.data.begin(), memory.data.begin() + static_cast<std::ptrdiff_t>(count));

  // The counters move only after encoder and adapter have both succeeded, so an error return above
  // leaves these frames counted as not yet encoded.
  state.memory_frames += fresh;
  // The cross caches were projected from a shorter memory; clearing the flag makes decode compute
  // them again.
  state.cross_valid = false;
  state.encoded_frames = state.feature_frames;
  state.pos_offset += fresh;
  return {};
}

// Projects the whole memory each time and replaces the old caches, rather than extending them by
// the new frames.
OnnxResult<void> compute_cross_kv(const MoonshineStreamingOnnxModel& model, StreamingState& state) {
  const StreamingConfig& c = model.config;
  if (state.memory_frames == 0) return OnnxEngineError::inference("Memory is empty, cannot compute cross K/V");
  ONNX_TRY_ASSIGN(auto memory, f32({1, state.memory_frames, dim(c.decoder_dim)}, state.memory));
  ONNX_TRY_ASSIGN(auto out, run_declared(model.cross_kv, {"memory"}, {&memory}, {"k_cross", "v_cross"}));
  ONNX_TRY_ASSIGN(state.cross_len, take_caches(c, out, 0, {"k_cross", "v_cross"}, state.k_cross, state.v_cross));
  // Set last, so a projection that fails is not marked as usable.
  state.cross_valid = true;
  return {};
}

uint32_t token_limit(size_t sample_count, const StreamingConfig& config) {
  const float seconds = static_cast<float>(sample_count) / kSampleRate;
  // 17000 samples last 1.0625 s, and 1.0625 × 6.5 = 6.906 rounds up to 7 tokens. A recording of
  // 100 s would allow 650, which the default max_seq_len cuts to 448.
  const double by_length = std::ceil(static_cast<double>(seconds * kTokensPerSecond));
  // Including the uint32 maximum among the bounds keeps the cast in range even for a very large
  // max_seq_len.
  return static_cast<uint32_t>(std::min<double>({by_length, static_cast<double>(config.max_seq_len),
                                                 static_cast<double>(std::numeric_limits<uint32_t>::max())}));
}

// Feeds one token per step and takes the whole past from the self-attention caches, which each run
// returns for the next. The caches live in `state`, so decoding a new recording needs a fresh
// state.
OnnxResult<std::vector<int64_t>> decode(const MoonshineStreamingOnnxModel& model, StreamingState& state,
                                        size_t sample_count) {
  const StreamingConfig& c = model.config;
  std::vector<int64_t> tokens;
  const uint32_t limit = token_limit(sample_count, c);
  if (limit == 0) return tokens;
  decode::GreedyState greedy{static_cast<int64_t>(c.eos_id), kMaxRepeats};
  // The start id is only the first input; it is not added to the returned tokens.
  int64_t previous = static_cast<int64_t>(c.bos_id);
  const size_t vocab = static_cast<size_t>(c.vocab_size);
  for (uint32_t i = 0; i < limit; ++i) {
    // transcribe has already filled the cross caches, so this computes them only when frames were
    // encoded after the last projection or none was made.
    if (!state.cross_valid) ONNX_TRY(compute_cross_kv(model, state));
    // At the first step self_len is 0, so both buffers are empty and the cache shape has a zero
    // length axis. Later take_caches has already left them at this size.
    state.k_self.resize(cache_count(c, state.self_len), 0.0f);
    state.v_self.resize(cache_count(c, state.self_len), 0.0f);
    const int64_t id[] = {previous};
    ONNX_TRY_ASSIGN(auto token, i64({1, 1}, id));
    ONNX_TRY_ASSIGN(auto k_self, f32(cache_shape(c, state.self_len), state.k_self));
    ONNX_TRY_ASSIGN(auto v_self, f32(cache_shape(c, state.self_len), state.v_self));
    ONNX_TRY_ASSIGN(auto k_cross, f32(cache_shape(c, state.cross_len), state.k_cross));
    ONNX_TRY_ASSIGN(auto v_cross, f32(cache_shape(c, state.cross_len), state.v_cross));
    // The cross caches go in under names that begin with "out_", although they are inputs here;
    // the new self-attention caches come back under similar names.
    ONNX_TRY_ASSIGN(
        auto out, run_declared(model.decoder_kv, {"token", "k_self", "v_self", "out_k_cross", "out_v_cross"},
                               {&token, &k_self, &v_self, &k_cross, &v_cross}, {"out_k_self", "out_v_self", "logits"}));

    // The new length is read from the output's shape, not counted up by one, so it follows
    // whatever the decoder returned.
    ONNX_TRY_ASSIGN(state.self_len,
                    take_caches(c, out, 0, {"out_k_self", "out_v_self"}, state.k_self, state.v_self));

    ONNX_TRY_ASSIGN(const Tensor logits, floats(out[2]));
    if (logits.data.size() < vocab) return too_few("logits", logits.data.size(), vocab);
    // Only the first vocab_size logits take part in the choice; further values are ignored.
    // `greedy` is kept across steps.
    const auto next = decode::step(greedy, std::span<const float>(logits.data).first(vocab));
    // No value means decoding is over. The loop ends before push_back, so nothing is added for
    // this step.
    if (!next) break;
    tokens.push_back(*next);
    previous = *next;
  }
  return tokens;
}

OnnxResult<std::vector<int64_t>> transcribe(const MoonshineStreamingOnnxModel& model, std::span<const float> samples) {
  // Sizes come from the model's files; one too large to allocate fails the run, not the process.
  try {
    StreamingState state(model.config);
    ONNX_TRY(run_frontend(model, state, samples));
    ONNX_TRY(encode_new_frames(model, state));
    // A recording that yields no frames is a valid empty result; going on would turn it into
    // compute_cross_kv's error for an empty memory.
    if (state.memory_frames == 0) return std::vector<int64_t>();
    ONNX_TRY(compute_cross_kv(model, state));
    return decode(model, state, samples.size());
  } catch (const std::bad_alloc&) {
    return OnnxEngineError::inference("out of memory for the streaming state");
  } catch (const std::length_error&) {
    return OnnxEngineError::inference("out of memory for the streaming state");
  }
}

std::string decode_tokens(const TokenTable& tokens, std::span<const int64_t> ids) {
  std::string bytes;
  for (int64_t id : ids) {
    // The sign is tested first, because a negative id cast to unsigned would be a large number.
    if (id < 0 || static_cast<uint64_t>(id) >= tokens.size()) continue;
    const std::string& piece = tokens[static_cast<size_t>(id)];
    if (piece.empty()) continue;
    // "<s>" is dropped as a marker, while the two-character "<>" is too short for the rule and
    // stays as text.
    if (piece.size() >= 3 && piece.front() == '<' && piece.back() == '>') continue;
    bytes += piece;
  }
  // UTF-8 is repaired only after joining, since one character may be split between tokens: bytes
  // C3 and A9 from two pieces form "é". Trimming comes last so that a leading word mark, by then a
  // space, is removed too.
  return decode::trim_space(decode::replace_word_marks(decode::utf8_lossy(bytes)));
}

OnnxResult<std::string> transcribe_text(const MoonshineStreamingOnnxModel& model, std::span<const float> samples) {
  ONNX_TRY_ASSIGN(auto tokens, transcribe(model, samples));
  return decode_tokens(model.tokens, tokens);
}

}  // namespace asr_onnx::moonshine::streaming
