/*
 * Generates token ids one step at a time and joins them into text. decode asks cache_dims for the
 * state's fixed sizes, builds a state with no past positions, and then loops: run the graph, take
 * the last position's scores, let the greedy step pick a token, and carry the returned state into
 * the next run. The greedy state and the decoder state both live across steps, so the order inside
 * the loop matters. tokens_text finally turns the prompt and generated ids into text.
 */
#include "canary/decoder.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.h"
#include "decode/greedy.h"
#include "decode/sentencepiece.h"
#include "session/run_output.h"
#include "session/session.h"

namespace asr_onnx::canary {
namespace {

constexpr const char* kLog = "vocrin_rs::onnx::canary::decoder";
constexpr const char* kMems = "decoder_mems";
constexpr const char* kHidden = "decoder_hidden_states";

struct CacheDims {
  int64_t layers = 0;
  int64_t hidden = 0;
};

// The fixed first and fourth dimensions the decoder declares for its state.
OnnxResult<CacheDims> cache_dims(const ort::Session& decoder) {
  // The position of the name in this list is also the index that input_info takes.
  const auto& names = decoder.input_names();
  const auto at = std::find(names.begin(), names.end(), kMems);
  if (at == names.end()) return OnnxEngineError::inference("Decoder model missing 'decoder_mems' input");
  auto info = decoder.input_info(static_cast<size_t>(at - names.begin()));
  if (!info) {
    const std::string& e = info.error();
    // rfind with position 0 tests for a prefix, so this one kind of failure gets a message naming
    // the input.
    if (e.rfind("not a tensor", 0) == 0) return OnnxEngineError::inference("decoder_mems input is not a tensor: " + e);
    return session::ort_error_to_engine_error(e);
  }
  if (info->shape.size() != 4)
    return OnnxEngineError::inference(fmt::format("Expected 4D decoder_mems, got {}D", info->shape.size()));
  const CacheDims dims{info->shape[0], info->shape[3]};
  // The first state tensor is built from these two sizes, so both must be known and positive.
  if (dims.layers <= 0 || dims.hidden <= 0)
    return OnnxEngineError::inference(fmt::format(
        "decoder_mems has dynamic num_layers ({}) or hidden_dim ({}); expected fixed", dims.layers, dims.hidden));
  fw::log::debug(kLog, "Decoder cache dimensions: num_layers={}, hidden_dim={}", dims.layers, dims.hidden);
  return dims;
}

// The scores at the last position of batch 0 of [1, S, V] logits.
OnnxResult<std::vector<float>> last_position(const ort::Value& logits) {
  auto data = logits.to_f32();
  if (!data) return OnnxEngineError::inference("Failed to extract logits: " + ort::runtime_message(data.error()));
  auto info = logits.info();
  if (!info) return session::ort_error_to_engine_error(info.error());
  const auto& shape = info->shape;
  // These checks also protect the arithmetic below: a zero axis would make the division by
  // shape[0] * shape[1] invalid.
  if (shape.size() < 3 || shape[0] < 1 || shape[1] < 1)
    return OnnxEngineError::inference(
        fmt::format("Logits have shape {}, expected [1, S, vocabulary]", session::shape_text(shape)));
  // Any axes past the third belong to one position's row.
  const auto row = static_cast<size_t>(data->size() / static_cast<size_t>(shape[0] * shape[1]));
  // For shape [1, 9, 5] there are 45 values and a row is 5, so the copy starts at 8 * 5 = 40 and
  // takes the last five.
  const auto begin = data->begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(shape[1] - 1) * row);
  return std::vector<float>(begin, begin + static_cast<std::ptrdiff_t>(row));
}

using session::declares;

}  // namespace

std::string tokens_text(const CanaryVocab& vocab, const std::vector<int64_t>& ids) {
  std::string text;
  for (int64_t id : ids) {
    auto it = vocab.id_to_token.find(id);
    if (it == vocab.id_to_token.end()) continue;
    const std::string& token = it->second;
    // The opening "<|" alone decides. This also removes the prompt, whose tokens all start that
    // way.
    if (token.size() >= 2 && token.compare(0, 2, "<|") == 0) continue;
    text += decode::replace_word_marks(token);
  }
  // Trimming waits until the pieces are joined, so that spaces between words survive.
  return decode::trim_space(text);
}

OnnxResult<std::string> decode(const ort::Session& decoder, const ort::Value& encoder_embeddings,
                               const ort::Value& encoder_mask, const std::vector<int64_t>& prompt,
                               const CanaryVocab& vocab, size_t limit) {
  ONNX_TRY_ASSIGN(const CacheDims dims, cache_dims(decoder));
  // The zero on the third axis means no past positions, so the tensor holds no values.
  const std::vector<int64_t> empty_shape = {dims.layers, 1, 0, dims.hidden};
  auto empty = ort::Value::tensor_f32(empty_shape, {});
  if (!empty) return session::ort_error_to_engine_error(empty.error());
  ort::Value mems = std::move(empty).value();

  std::vector<int64_t> tokens = prompt;
  // The comparison keeps the unsigned subtraction from wrapping. A prompt as long as the limit
  // gives zero steps, and the graph is never run.
  const size_t steps = limit > prompt.size() ? limit - prompt.size() : 0;
  fw::log::debug(kLog, "Starting autoregressive decode with {} prompt tokens, max_steps={}", prompt.size(), steps);
  if (steps > 0 && !declares(decoder.output_names(), "logits"))
    return OnnxEngineError::inference("Missing logits output");
  const bool gives_state = declares(decoder.output_names(), kHidden);
  std::vector<std::string> outputs = {"logits"};
  // Requested second, so the state is at index 1 of the results.
  if (gives_state) outputs.push_back(kHidden);
  // Same order as the `inputs` array in the loop; change both together.
  const std::vector<std::string> names = {"input_ids", "encoder_embeddings", "encoder_mask", kMems};

  decode::GreedyState greedy{vocab.end_id, kMaxRepeats};
  for (size_t step = 0; step < steps; ++step) {
    // After the first step the state covers the earlier positions, so just the newest token is
    // fed.
    const std::vector<int64_t> fed = step == 0 ? prompt : std::vector<int64_t>{tokens.back()};
    const std::vector<int64_t> ids_shape = {1, static_cast<int64_t>(fed.size())};
    auto input_ids = ort::Value::tensor_i64(ids_shape, fed);
    if (!input_ids) return session::ort_error_to_engine_error(input_ids.error());
    const ort::Value* inputs[] = {&*input_ids, &encoder_embeddings, &encoder_mask, &mems};
    auto out = decoder.run(names, inputs, outputs);
    if (!out) return session::ort_error_to_engine_error(out.error());
    ONNX_TRY_ASSIGN(const auto scores, last_position((*out)[0]));
    const auto next = decode::step(greedy, scores);
    // No value means stop, and nothing is appended for this step.
    if (!next) {
      fw::log::debug(kLog, "Decode stopped at step {}", step);
      break;
    }
    fw::log::debug(kLog, "Step {}: predicted token ID {}", step, *next);
    tokens.push_back(*next);
    // Raised here rather than before the loop because a run that stops at its first step needs no
    // state.
    if (!gives_state) return OnnxEngineError::inference("Missing decoder_hidden_states output");
    mems = std::move((*out)[1]);
  }
  return tokens_text(vocab, tokens);
}

}  // namespace asr_onnx::canary
