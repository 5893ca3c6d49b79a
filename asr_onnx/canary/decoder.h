#pragma once
// Greedy autoregressive decoding with a Canary decoder graph that carries its state in one
// stacked tensor: the prompt is fed once, then one token per step with the previous state.
#include <cstdint>
#include <string>
#include <vector>

#include "canary/vocab.h"
#include "ort/ort.h"
#include "session/error.h"

namespace asr_onnx::canary {

inline constexpr size_t kMaxRepeats = 8;

// The text of the prompt and the generated tokens (special "<|...|>" tokens and unknown ids
// left out). Generation stops at the end id, a long repeat, or when `limit` tokens are reached
// counting the prompt.
OnnxResult<std::string> decode(const ort::Session& decoder, const ort::Value& encoder_embeddings,
                               const ort::Value& encoder_mask, const std::vector<int64_t>& prompt,
                               const CanaryVocab& vocab, size_t limit);

// The text of `ids`, as decode assembles it.
std::string tokens_text(const CanaryVocab& vocab, const std::vector<int64_t>& ids);

}  // namespace asr_onnx::canary
