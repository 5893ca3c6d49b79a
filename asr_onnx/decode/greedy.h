#pragma once
// The stopping rule of greedy autoregressive decoders: the end token, or one token repeated
// more than `max_repeats` times in a row.
#include <cstdint>
#include <optional>
#include <span>

namespace asr_onnx::decode {

struct GreedyState {
  int64_t eos_id = 0;
  size_t max_repeats = 0;
  int64_t last_token = -1;
  size_t run_count = 0;
};

// The next token, or none to stop.
std::optional<int64_t> step(GreedyState& state, std::span<const float> scores);

}  // namespace asr_onnx::decode
