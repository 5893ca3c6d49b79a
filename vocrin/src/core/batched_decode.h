#pragma once
// What the families' batch runs share: padded packing of per-utterance features, padding masks,
// per-utterance results, and greedy decoding of several utterances in lock step through one step
// graph per key-value width (every step feeds one token per utterance at a shared position).
#include <ggml-backend.h>
#include <ggml.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/model_session_base.h"
#include "vocrin.h"

namespace vocrin {

// The handles of an allocated step graph for B utterances.
struct EncDecStepIO {
  ggml_tensor* tokens = nullptr;       // I32 [B]: the token fed to each utterance
  ggml_tensor* positions = nullptr;    // I32 [B]: the step's position, the same for all
  ggml_tensor* kv_slots = nullptr;     // I64 [B]: the cache row written, equal to the position
  ggml_tensor* kq_mask = nullptr;      // F16 [n_kv, B]: additive self-attention mask, row b for utterance b
  ggml_tensor* next_tokens = nullptr;  // I32 [B]: the arg-max next token of each utterance
  ggml_cgraph* graph = nullptr;
};

// (Re)builds and allocates the step graph attending to n_kv cache rows, sets its constant inputs
// and fills every handle: 0, VOCRIN_STATUS_OUT_OF_MEMORY when it cannot be allocated, or another status.
using EncDecStepFn = std::function<vocrin_status(int32_t n_kv, EncDecStepIO* io)>;

struct BatchedDecode {
  ggml_backend_sched_t sched = nullptr;  // where the step graphs live; null: the session's
  EncDecStepFn step;
  std::vector<int32_t> prompt;  // P tokens fed to every utterance; 1 <= P < kv_cap
  int32_t n_kv = 64;            // initial width, doubled as positions need it
  int32_t max_new = 0;          // M: tokens per utterance at most, the first from the last prompt step
  int32_t kv_cap = 0;           // C: cap of the width; no step runs at a position >= C
  int32_t eos = 0;
  std::vector<bool> active;  // B flags; an inactive utterance starts done and gets no tokens
};

// Fills one token list per utterance (without the end token); `n_steps` receives the steps run
// (prompt included) and `truncated` flags the active utterances that M or the cap stopped.
// 0, the step callback's status (7 with its message when a grown graph cannot be allocated), 8 for
// a failed computation, 13 when the session's abort callback asked to stop (aborted flag set), or
// 1 for missing arguments.
vocrin_status batched_greedy_decode(vocrin_session* s, const BatchedDecode& d, std::vector<std::vector<int32_t>>* tokens,
                                    int32_t* n_steps = nullptr, std::vector<bool>* truncated = nullptr);

// One step of an allocated step graph: the B tokens, positions and cache rows and the whole mask
// (`mask_values` halves) go into its inputs, the graph is computed on `sched` (the session's
// through the library's runner, so the abort callback reaches into it) and the B next tokens come
// back. 8 for a failed computation, logged as the batched decode's unless `quiet`; 13 when the
// abort callback stopped it.
struct StepFeed {
  const int32_t* tokens = nullptr;
  const int32_t* positions = nullptr;
  const int64_t* rows = nullptr;
  const ggml_fp16_t* mask = nullptr;
  size_t mask_values = 0;
  size_t B = 0;
};
vocrin_status run_decode_step(vocrin_session* s, ggml_backend_sched_t sched, const EncDecStepIO& io,
                              const StepFeed& feed, int32_t* next, bool quiet = false);

namespace batch {

// Utterance b's features are R rows of lens[b] values; `out` becomes B blocks of R rows of T
// values, row r of utterance b at (b * R + r) * T, zero beyond each row's length.
void pack_features(std::vector<float>* out, const std::vector<std::vector<float>>& features,
                   const std::vector<int32_t>& lens, int32_t R, int32_t T);

// B rows of T values into the whole tensor: 0 below lens[b] and -1e30 from there
// (set_attention_mask), or 1 and 0 (set_valid_mask). An F16 tensor receives them converted, so
// -1e30 arrives as -inf. A null tensor is left alone.
void set_attention_mask(ggml_tensor* t, const std::vector<int32_t>& lens, int32_t T, int32_t B);
void set_valid_mask(ggml_tensor* t, const std::vector<int32_t>& lens, int32_t T, int32_t B);

// Decodes utterance b from its rows of the batch's output and leaves its result in the session.
using DecodeItemFn = std::function<vocrin_status(int32_t b, const float* rows)>;

// For each utterance in order: the abort test (13 with the aborted flag, earlier results stay),
// a cleared result, the callback with rows + b * stride, and the snapshot with the callback's
// status appended to the session's batch results, its feature and encoder times a B-th of the
// batch's. A failing utterance does not stop the others; 0.
vocrin_status collect_results(vocrin_session* s, int32_t B, const float* rows, size_t stride, int64_t encoder_us,
                              int64_t features_us, const DecodeItemFn& decode);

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
