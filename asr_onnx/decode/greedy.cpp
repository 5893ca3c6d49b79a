/*
 * Picks the highest-scoring token and updates the run state, which the caller must pass back
 * unchanged on the next call.
 */
#include "decode/greedy.h"

#include "base/log.h"
#include "decode/ctc.h"

namespace asr_onnx::decode {

std::optional<int64_t> step(GreedyState& state, std::span<const float> scores) {
  const auto token = static_cast<int64_t>(argmax(scores));
  if (token == state.eos_id) return std::nullopt;
  if (token == state.last_token) {
    ++state.run_count;
    // With max_repeats 8, eight equal tokens in a row are returned and the ninth stops.
    if (state.run_count > state.max_repeats) {
      fw::log::warn("vocrin_rs::decode::greedy", "Greedy decode: token {} repeated {} consecutive times, stopping", token,
                    state.run_count);
      return std::nullopt;
    }
  } else {
    state.run_count = 1;
  }
  state.last_token = token;
  return token;
}

}  // namespace asr_onnx::decode
