/*
 * Transcribes speech by running a waveform through a preprocessor and an encoder, then decoding
 * each batch item greedily with the joint. load_on_threads fills the model first: it opens the
 * sessions, reads the vocabulary and notes whether the joint accepts several frames at once.
 * transcribe_samples pads one recording and calls transcribe, which lays the encoder output out as
 * one row per frame and hands each item to decode_item. The tokens and times that come back are
 * then grouped into words and segments. An error at any stage ends the call and is returned as an
 * OnnxResult.
 */
#include "parakeet/parakeet.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/log.h"
#include "decode/space_cleanup.h"
#include "decode/tokens.h"
#include "session/run_output.h"
#include "session/session.h"

namespace asr_onnx::parakeet {
namespace {

constexpr const char* kLog = "vocrin_rs::onnx::parakeet";
// Silence put before every recording, and the time it takes.
constexpr size_t kLeadSamples = 4000;
// Must equal kLeadSamples over the sample rate, 4000 / 16000 = 0.25, because transcribe_samples
// subtracts it to undo the padding.
constexpr float kLeadSeconds = 0.25f;
constexpr float kFrameSeconds = 0.08f;
// Bounds the decoding loop: an emission leaves the frame index where it is, so a joint that kept
// preferring a symbol over the blank would otherwise hold the loop on one frame forever.
constexpr int kMaxSymbolsPerFrame = 10;

OnnxResult<ort::Session> open_session(const std::filesystem::path& path, unsigned intra_threads,
                                      session::Execution execution = session::Execution::Parallel) {
  auto s = session::create_session(path, intra_threads, execution);
  if (!s) return session::ort_error_to_engine_error(s.error());
  return std::move(s).value();
}

using session::run_declared;

// Turns a runtime result into an OnnxResult, so that ONNX_TRY_ASSIGN can pass its error on from
// functions that return engine errors.
template <class T>
OnnxResult<T> checked(fw::Result<T> r) {
  if (!r) return session::ort_error_to_engine_error(r.error());
  return std::move(r).value();
}

// A zero state shaped as the decoder-joint declares `name`, with a batch of one.
OnnxResult<ort::Value> zero_state(const ort::Session& joint, const std::string& name) {
  const auto& names = joint.input_names();
  const auto it = std::find(names.begin(), names.end(), name);
  if (it == names.end()) return OnnxEngineError::inference("Missing input: " + name);
  auto info = joint.input_info(static_cast<size_t>(it - names.begin()));
  if (!info) return OnnxEngineError::inference("Failed to get tensor shape for " + name);
  const auto& declared = info->shape;
  // Axis 1 is the batch and may be left open, since it is replaced by 1. Axes 0 and 2 size the
  // buffer, so a negative (open) value there is refused. A declared [2, -1, 640] gives the shape
  // [2, 1, 640] and 1280 zeros.
  if (declared.size() < 3 || declared[0] < 0 || declared[2] < 0)
    return OnnxEngineError::inference(fmt::format("Unsupported shape {} for {}", ort::describe(*info), name));
  const std::vector<int64_t> shape = {declared[0], 1, declared[2]};
  const std::vector<float> zeros(static_cast<size_t>(declared[0] * declared[2]), 0.0f);
  return checked(ort::Value::tensor_f32(shape, zeros));
}

// Checks the rank of a returned state before decode_item may keep it and feed it back as an input
// of the next call.
OnnxResult<void> require_three_axes(const ort::Value& state, const char* name) {
  ONNX_TRY_ASSIGN(auto info, checked(state.info()));
  if (info.shape.size() != 3)
    return OnnxEngineError::inference(
        fmt::format("{} has shape {}, expected three axes", name, session::shape_text(info.shape)));
  return {};
}

// The joint's scores for batch item 0, one row per frame of the call.
OnnxResult<std::vector<float>> first_item(const ort::Value& logits, size_t frames) {
  ONNX_TRY_ASSIGN(auto info, checked(logits.info()));
  if (info.shape.empty()) return OnnxEngineError::inference("joint outputs have no batch axis");
  ONNX_TRY_ASSIGN(auto all, checked(logits.to_f32()));
  // An empty result makes the stride in decode_item 0, and each frame then counts as blank.
  if (info.shape[0] <= 0) return std::vector<float>();
  // The batch is the first axis, so item 0 is the head of the buffer and shrinking the vector
  // keeps just that item.
  all.resize(all.size() / static_cast<size_t>(info.shape[0]));
  // `frames` must not be 0; decode_item passes the run length, which is at least 1 inside its
  // loop. An even split is needed because rows are found there by a fixed stride.
  if (all.size() % frames != 0)
    return OnnxEngineError::inference(
        fmt::format("joint outputs of shape {} for {} frames", session::shape_text(info.shape), frames));
  return all;
}

// Whether the joint's "encoder_outputs" is [1, D, T] with T left open.
bool takes_frame_runs(const ort::Session& joint) {
  // A missing input, unreadable shape information or a fixed time axis all give false, and
  // decoding then feeds one frame per call.
  const auto& names = joint.input_names();
  const auto it = std::find(names.begin(), names.end(), "encoder_outputs");
  if (it == names.end()) return false;
  auto info = joint.input_info(static_cast<size_t>(it - names.begin()));
  return info && info->shape.size() == 3 && info->shape[2] < 0;
}

// Among equal maxima the last wins; a NaN takes over from the running maximum.
size_t argmax_last(std::span<const float> v) {
  // Needs a non-empty span, as 0 is returned for an empty one too. {1, 3, 3} gives 2. In {5, NaN,
  // 1} the NaN replaces 5 and is then replaced by 1, since comparisons with NaN are false, so the
  // result is again 2.
  size_t best = 0;
  for (size_t i = 1; i < v.size(); ++i)
    if (!(v[best] > v[i])) best = i;
  return best;
}

// The frames scored by one call: twice the distance of the last emission, doubled after a run
// without one.
constexpr size_t kFirstRun = 4;
// Caps the growth of a run, and with it the scores thrown away when a symbol comes early in the
// run.
constexpr size_t kLongestRun = 64;

// Greedy decoding of one item: `frames` holds `count` rows of `width` values.
OnnxResult<TimestampedResult> decode_item(const ParakeetModel& model, std::span<const float> frames, size_t width,
                                          int64_t count) {
  const ort::Session& joint = model.decoder_joint;
  ONNX_TRY_ASSIGN(ort::Value state1, zero_state(joint, "input_states_1"));
  ONNX_TRY_ASSIGN(ort::Value state2, zero_state(joint, "input_states_2"));
  const int32_t one[] = {1};
  ONNX_TRY_ASSIGN(ort::Value target_length, checked(ort::Value::tensor_i32(std::vector<int64_t>{1}, one)));
  const std::vector<int64_t> target_shape = {1, 1};

  // Grows in step with emitted_at: entry i of one belongs to entry i of the other.
  std::vector<int64_t> tokens;
  std::vector<int64_t> emitted_at;
  std::vector<float> run_values;  // [D, n]: the frames of one call
  size_t run = model.joint_takes_frame_runs ? kFirstRun : 1;
  // Advances on a blank or at the symbol limit. A count of 0 or less skips the loop and gives an
  // empty result.
  int64_t t = 0;
  int emitted = 0;  // symbols at frame t
  while (t < count) {
    // The last run is cut at the end of the item, so padding frames after `count` are not scored.
    const size_t n = std::min(run, static_cast<size_t>(count - t));
    run_values.resize(width * n);
    for (size_t j = 0; j < n; ++j) {
      // Turns the rows back into the joint's [D, n] order. With width 2 and n 3 the buffer holds
      // value 0 of the three frames, then value 1 of the three.
      const float* row = frames.data() + (static_cast<size_t>(t) + j) * width;
      for (size_t d = 0; d < width; ++d) run_values[d * n + j] = row[d];
    }
    const std::vector<int64_t> frame_shape = {1, static_cast<int64_t>(width), static_cast<int64_t>(n)};
    ONNX_TRY_ASSIGN(ort::Value frame, checked(ort::Value::tensor_f32(frame_shape, run_values)));
    // The predictor is fed the last emitted token; before the first emission the blank stands in
    // for it.
    const int32_t target[] = {tokens.empty() ? model.blank_id : static_cast<int32_t>(tokens.back())};
    ONNX_TRY_ASSIGN(ort::Value targets, checked(ort::Value::tensor_i32(target_shape, target)));
    ONNX_TRY_ASSIGN(
        auto outs,
        run_declared(joint, {"encoder_outputs", "targets", "target_length", "input_states_1", "input_states_2"},
                     {&frame, &targets, &target_length, &state1, &state2},
                     {"outputs", "output_states_1", "output_states_2"}));
    ONNX_TRY(require_three_axes(outs[1], "output_states_1"));
    ONNX_TRY(require_three_axes(outs[2], "output_states_2"));
    ONNX_TRY_ASSIGN(auto scores, first_item(outs[0], n));
    const size_t stride = scores.size() / n;
    // Scores past the vocabulary are left out of the argmax but still stepped over. With a stride
    // of 10 and 8 pieces, scores 8 and 9 of each row are ignored.
    const size_t used = std::min(stride, model.vocabulary_size);
    // Frames are blank until the first emission; the states change only there.
    size_t j = 0;
    for (; j < n; ++j) {
      const std::span<const float> logits(scores.data() + j * stride, used);
      // Treating a row without scores as blank moves the loop on to the next frame.
      const int64_t token = logits.empty() ? model.blank_id : static_cast<int64_t>(argmax_last(logits));
      if (token == model.blank_id) {
        emitted = 0;
        ++t;
        continue;
      }
      // The new states are kept only together with the token that led to them; after a blank the
      // old ones are used again. Moving out of `outs` inside the loop works because the break
      // below leaves it at once. The scores after frame j are dropped, as they were computed
      // without the new token.
      state1 = std::move(outs[1]);
      state2 = std::move(outs[2]);
      tokens.push_back(token);
      emitted_at.push_back(t);
      // Below the limit t stays, so the next call scores the same frame again with the new token
      // and states. At the tenth symbol the frame is given up and its count starts afresh.
      if (++emitted == kMaxSymbolsPerFrame) {
        emitted = 0;
        ++t;
      }
      break;
    }
    // Runs follow the spacing of the symbols. Four frames without an emission lead to 8, then 16,
    // up to 64. An emission at j = 0 gives a run of 2, at j = 2 a run of 6.
    if (model.joint_takes_frame_runs)
      run = j == n ? std::min(2 * n, kLongestRun) : std::clamp<size_t>(2 * (j + 1), 2, kLongestRun);
  }

  TimestampedResult r;
  std::string joined;
  for (int64_t id : tokens) {
    // With vocabulary_size as load_on_threads sets it, the argmax stays within the vocabulary, so
    // each emission yields one piece and one timestamp.
    if (id < 0 || static_cast<size_t>(id) >= model.vocabulary_size) continue;
    r.tokens.push_back(model.vocabulary[static_cast<size_t>(id)]);
    joined += r.tokens.back();
  }
  r.text = decode::cleanup_spaces(joined);
  // Frame 12 becomes 0.96 s. Times count from the start of the waveform given to the model, lead
  // silence included.
  for (int64_t f : emitted_at) r.timestamps.push_back(static_cast<float>(f) * kFrameSeconds);
  return r;
}

}  // namespace

OnnxResult<ParakeetModel> load(const std::filesystem::path& folder) { return load_on_threads(folder, 0); }

OnnxResult<ParakeetModel> load_on_threads(const std::filesystem::path& folder, unsigned intra_threads) {
  const auto encoder_path = session::resolve_model_path(folder, "encoder-model", session::OnnxQuantization::Int8);
  const auto joint_path = session::resolve_model_path(folder, "decoder_joint-model", session::OnnxQuantization::Int8);
  ONNX_TRY_ASSIGN(ort::Session encoder, open_session(encoder_path, intra_threads));
  // Stepped once per symbol: a few small products a call, run best one node after another.
  ONNX_TRY_ASSIGN(ort::Session joint, open_session(joint_path, intra_threads, session::Execution::Sequential));
  ONNX_TRY_ASSIGN(ort::Session preprocessor, open_session(folder / "nemo128.onnx", intra_threads));
  auto vocab = decode::load_vocab(folder / "vocab.txt");
  if (!vocab) return OnnxEngineError::io(vocab.error());
  // The decoder needs the blank twice: as its first target and as the sign to move to the next
  // frame.
  if (!vocab->blank_id) return OnnxEngineError::io("Missing <blk> token in vocabulary");
  ParakeetModel m(std::move(encoder), std::move(joint), std::move(preprocessor));
  m.vocabulary = std::move(vocab->pieces);
  // decode_item uses this as the bound for indexing `vocabulary`, so the two must be set together.
  m.vocabulary_size = m.vocabulary.size();
  m.blank_id = *vocab->blank_id;
  // Asks the session inside the model, because the local `joint` has been moved from by now.
  m.joint_takes_frame_runs = takes_frame_runs(m.decoder_joint);
  fw::log::info(kLog, "Loaded vocabulary with {} tokens, blank_idx={}", m.vocabulary_size, m.blank_id);
  return m;
}

OnnxResult<std::vector<TimestampedResult>> transcribe(const ParakeetModel& model, const features::Matrix& waveforms,
                                                      std::span<const int64_t> lengths) {
  const std::vector<int64_t> wave_shape = {static_cast<int64_t>(waveforms.rows), static_cast<int64_t>(waveforms.cols)};
  ONNX_TRY_ASSIGN(ort::Value wave, checked(ort::Value::tensor_f32(wave_shape, waveforms.data)));
  ONNX_TRY_ASSIGN(ort::Value wave_lens,
                  checked(ort::Value::tensor_i64(std::vector<int64_t>{static_cast<int64_t>(lengths.size())}, lengths)));
  ONNX_TRY_ASSIGN(auto features, run_declared(model.preprocessor, {"waveforms", "waveforms_lens"}, {&wave, &wave_lens},
                                              {"features", "features_lens"}));
  ONNX_TRY_ASSIGN(auto encoded, run_declared(model.encoder, {"audio_signal", "length"}, {&features[0], &features[1]},
                                             {"outputs", "encoded_lengths"}));
  ONNX_TRY_ASSIGN(auto info, checked(encoded[0].info()));
  if (info.shape.size() != 3)
    return OnnxEngineError::inference(
        fmt::format("expected encoder outputs [B, D, T], got shape {}", session::shape_text(info.shape)));
  ONNX_TRY_ASSIGN(auto data, checked(encoded[0].to_f32()));
  ONNX_TRY_ASSIGN(auto frame_counts, checked(encoded[1].to_i64()));
  const auto batch = static_cast<size_t>(info.shape[0]);
  const auto width = static_cast<size_t>(info.shape[1]);
  const auto frames = static_cast<size_t>(info.shape[2]);
  // Checked before the loop below reads one count per item.
  if (frame_counts.size() < batch)
    return OnnxEngineError::inference(
        fmt::format("encoded_lengths holds {} values for {} items", frame_counts.size(), batch));
  fw::log::debug(kLog, "Encoder output shape: {}", session::shape_text(info.shape));

  std::vector<TimestampedResult> results;
  // Shared by all items of the batch. Each pass overwrites the whole buffer, padding frames
  // included, and decode_item reads just the item's own count of rows.
  std::vector<float> rows(width * frames);
  for (size_t b = 0; b < batch; ++b) {
    // Keeps decode_item from reading past the end of `rows`.
    if (frame_counts[b] > static_cast<int64_t>(frames))
      return OnnxEngineError::inference(
          fmt::format("encoded length {} exceeds the {} encoder frames", frame_counts[b], frames));
    // [D, T] to [T, D]: one row per frame.
    const float* item = data.data() + b * width * frames;
    for (size_t d = 0; d < width; ++d)
      for (size_t t = 0; t < frames; ++t) rows[t * width + d] = item[d * frames + t];
    ONNX_TRY_ASSIGN(auto r, decode_item(model, rows, width, frame_counts[b]));
    results.push_back(std::move(r));
  }
  return results;
}

OnnxResult<TranscriptionResult> transcribe_samples(const ParakeetModel& model, std::span<const float> samples) {
  features::Matrix waveform(1, kLeadSamples + samples.size());
  std::copy(samples.begin(), samples.end(), waveform.data.begin() + kLeadSamples);
  // The length covers the lead as well: 16000 samples are announced as 20000.
  const int64_t length[] = {static_cast<int64_t>(waveform.cols)};
  ONNX_TRY_ASSIGN(auto items, transcribe(model, waveform, length));
  if (items.empty()) return OnnxEngineError::inference("No transcription result returned");
  const auto tokens = timed_tokens(items[0]);
  const auto words = group_words(tokens);
  TranscriptionResult out;
  out.text = std::move(items[0].text);
  // Takes the lead back out of the times, so a word found at 0.96 s is reported at 0.71 s of the
  // caller's recording.
  out.segments = sentence_segments(words, kLeadSeconds);
  return out;
}

}  // namespace asr_onnx::parakeet
