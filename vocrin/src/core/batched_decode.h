#pragma once
// Greedy decoding of several utterances at once through one step graph per attended length: every
// step feeds one token per utterance at a shared position and reads one token per utterance back.
#include <ggml.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "core/model_session_base.h"
#include "vocrin.h"

namespace vocrin {

// The inputs and output of an allocated step graph for B utterances.
struct EncDecStepIO {
  ggml_tensor* token_ids = nullptr;  // I32 [B]
  ggml_tensor* pos_ids = nullptr;    // I32 [B]
  ggml_tensor* kv_idx = nullptr;     // I64 [1, B]: the cache row each utterance writes
  ggml_tensor* self_mask = nullptr;  // F16 [n_kv, 1, 1, B]
  ggml_tensor* out = nullptr;        // I32 [B]: the next tokens
  ggml_cgraph* graph = nullptr;
};

// Builds and allocates the step graph attending to n_kv cache rows.
using EncDecStepFn = std::function<vocrin_status(int32_t n_kv, EncDecStepIO* io)>;

struct BatchedDecode {
  EncDecStepFn step;
  std::vector<int32_t> prompt;  // fed to every usable utterance first
  int32_t n_kv = 64;            // attended length of the first graph, doubled as positions need it
  int32_t max_pos = 0;          // positions 0 .. max_pos - 1 are fed at most
  int32_t max_n_kv = 0;         // cap of the attended length
  int32_t eos = 0;
  std::vector<bool> usable;     // one per utterance; the others get no tokens
};

// Fills one token list per utterance (without the end token) and flags those still unfinished
// when the position cap or the attended-length cap stopped the decode. 0, the step's status, 8
// for a failed computation, or 13 when the session's abort callback asked to stop (flag set).
vocrin_status batched_greedy_decode(vocrin_session* s, const BatchedDecode& d, std::vector<std::vector<int32_t>>* tokens,
                                    std::vector<bool>* truncated, int64_t* decode_us = nullptr);

namespace batch {

// A family's single run.
using RunFn = vocrin_status (*)(vocrin_session* session, const float* pcm, int32_t n_samples,
                                const vocrin_run_params* params);

// One utterance through the single run: the session's result when the run succeeds (a truncated
// output included), else an empty result with the run's status; 1 for a null or empty buffer.
RunResult run_single(vocrin_session* s, RunFn run, const float* pcm, int32_t n, const vocrin_run_params* params);

// Every utterance through run_single, each result appended as it is made; 13 when the abort
// callback stops it before or during an utterance (the results before it stay), else 0.
vocrin_status run_each(vocrin_session* s, RunFn run, const float* const* pcm, const int32_t* n, int32_t count,
                       const vocrin_run_params* params);

}  // namespace batch
}  // namespace vocrin
