#pragma once
// CTC greedy decoding: per frame the best index; repeats collapse, blanks drop.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace asr_onnx::decode {

struct CtcOutput {
  std::vector<int64_t> tokens;
  std::vector<int32_t> frames;  // the frame at which each token was emitted
};

// A [B, T, V] view of row-major scores.
struct ScoresView {
  std::span<const float> data;
  size_t batch = 0, frames = 0, vocab = 0;
};

// Index of the first maximum; a NaN never wins; an empty row gives 0.
size_t argmax(std::span<const float> row);

// One output per length (lengths[b] frames of item b; each must be at most T).
std::vector<CtcOutput> greedy_decode(const ScoresView& scores, std::span<const size_t> lengths, int64_t blank_id);

}  // namespace asr_onnx::decode
