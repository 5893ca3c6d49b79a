/*
 * Picks the best index per frame with argmax and reduces the sequence to tokens with their frames,
 * separately for each batch item.
 */
#include "decode/ctc.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace asr_onnx::decode {

size_t argmax(std::span<const float> row) {
  size_t best = 0;
  bool found = false;
  for (size_t i = 0; i < row.size(); ++i) {
    // Skipped explicitly, since a NaN taken as the first best would never be beaten.
    if (std::isnan(row[i])) continue;
    if (!found || row[i] > row[best]) {
      best = i;
      found = true;
    }
  }
  return best;
}

std::vector<CtcOutput> greedy_decode(const ScoresView& scores, std::span<const size_t> lengths, int64_t blank_id) {
  std::vector<CtcOutput> out;
  for (size_t b = 0; b < lengths.size() && b < scores.batch; ++b) {
    CtcOutput item;
    std::optional<int64_t> previous;
    const size_t n = std::min(lengths[b], scores.frames);
    for (size_t t = 0; t < n; ++t) {
      const size_t at = (b * scores.frames + t) * scores.vocab;
      const auto a = static_cast<int64_t>(argmax(scores.data.subspan(at, scores.vocab)));
      if (a != previous && a != blank_id) {
        item.tokens.push_back(a);
        item.frames.push_back(static_cast<int32_t>(t));
      }
      // Updated on blanks too: with blank 0, frames 5 5 0 5 give two tokens, at frames 0 and 3.
      previous = a;
    }
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace asr_onnx::decode
