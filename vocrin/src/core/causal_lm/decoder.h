#pragma once
// The decoder record a speech-language-model family holds, and what the kit drives it with: the
// prompt prefill with audio rows in place of placeholder tokens, the one-token step over a fixed
// cache width, both for a batch of utterances, the greedy pick, the generation budget and cache
// sizing, and the greedy loop over one reused step graph.
#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "core/batched_decode.h"
#include "core/causal_lm/causal_lm.h"
#include "core/model_session_base.h"
#include "vocrin.h"

namespace vocrin::causal_lm {

// A family's decoder: its geometry and its weights, borrowed from the family's weight record.
struct Decoder {
  Hparams hp;
  std::vector<LayerWeights> layers;
  ggml_tensor* token_embd = nullptr;   // [d, V]
  ggml_tensor* output_norm = nullptr;  // [d]
  ggml_tensor* output = nullptr;       // [d, V]; null: the head is the token embedding
  int32_t vocab = 0;
  const char* who = "";  // the family, at the head of every message
  float embed_scale = 1.0f;   // the input rows (audio rows included) times this
  float logits_scale = 1.0f;  // the logits times this
};

// RMS norm with the output norm, then the head: logits [V, n] of x [d, n].
ggml_tensor* decoder_head(ggml_context* ctx, const Decoder& d, ggml_tensor* x);

struct PrefillGraph {
  ggml_tensor *ids = nullptr, *audio = nullptr, *positions = nullptr, *mask = nullptr;
  ggml_tensor* token_rows = nullptr;  // the prompt's embedding rows
  ggml_tensor* embedded = nullptr;    // token rows with the audio spliced in
  ggml_tensor *layer0 = nullptr, *layer_mid = nullptr, *layer_last = nullptr;
  ggml_tensor* before_head = nullptr;
  ggml_tensor* logits = nullptr;  // [V] of the last position, or [V, T] with all_rows
  ggml_cgraph* graph = nullptr;
};

// How the audio rows join the token rows.
enum class AudioRows : uint8_t {
  splice,  // the A rows after the prefix replace their tokens' rows
  add,     // A = T: audio row i is added to token row i
};

struct PrefillSpec {
  int32_t T = 0, A = 0, prefix = 0, suffix = 0;
  AudioRows audio = AudioRows::splice;
  bool flash = true;
  bool all_logits = false;   // logits [V, T]; else the last position's [V]
  bool reduce_last = true;   // the last layer only carries the last position on (not with all_logits)
  const char* logits_name = "dec.logits_raw";
};

// T = prefix + A + suffix tokens "dec.input_ids" at positions "dec.positions" 0..T-1, written to
// cache rows 0..T-1 under the causal mask "dec.attn_mask" [T, T], with the audio input
// "dec.audio_in" [d, A] (none when A is 0). Intermediates are named "dec.audio_injected",
// "dec.block.%d.out" (first, middle, last layer) and "dec.out_before_head". An empty record after
// a logged refusal.
PrefillGraph build_prefill_graph(ggml_context* ctx, const Decoder& d, const KvCache& kv, const PrefillSpec& spec);

struct StepGraph {
  ggml_tensor *id = nullptr, *position = nullptr, *row = nullptr, *mask = nullptr, *audio = nullptr;
  ggml_tensor *logits = nullptr, *argmax = nullptr;
  ggml_cgraph* graph = nullptr;
  int32_t n_kv = 0;
};

// One token "step.input_id" at "step.position", written at cache row "step.kv_idx" (I64), over the
// first n_kv rows under "step.mask" [n_kv, 1]; "step.logits" and "step.argmax". With `audio` the
// row "step.audio_in" [d, 1] is added to the token's row.
StepGraph build_step_graph(ggml_context* ctx, const Decoder& d, const KvCache& kv, int32_t n_kv, bool flash,
                           bool audio = false);

struct ChunkGraph {
  ggml_tensor *ids = nullptr, *audio = nullptr, *positions = nullptr, *rows = nullptr, *mask = nullptr;
  ggml_tensor *logits = nullptr, *argmax = nullptr;  // [V, T], [T]
  ggml_cgraph* graph = nullptr;
  int32_t T = 0, n_kv = 0;
};

// T tokens "verify.input_ids" at "verify.positions", written at cache rows "verify.kv_idx" (I64),
// over the first n_kv rows under "verify.mask" [n_kv, T]; "verify.logits" and one "verify.argmax"
// a token. With `audio` the rows "verify.audio" [d, T] are added to the tokens' rows.
ChunkGraph build_chunk_graph(ggml_context* ctx, const Decoder& d, const KvCache& kv, int32_t T, int32_t n_kv,
                             bool flash, bool audio = false);

struct PrefillChunkGraph {
  ggml_tensor *ids = nullptr, *audio = nullptr, *positions = nullptr, *rows = nullptr, *mask = nullptr;
  ggml_tensor* logits = nullptr;  // [V] of the chunk's last row, when asked for
  ggml_cgraph* graph = nullptr;
  int32_t from = 0, L = 0, before = 0, n_audio = 0, after = 0;
};

// Rows [from, from + L) of a prompt whose A audio rows stand from index P on, written at their
// cache rows: the chunk's token rows before and after its audio rows "dec.chunk.input_ids" (I32 [L],
// those ids first), its audio rows "dec.chunk.enc_out" [d, n], positions "dec.chunk.positions",
// rows "dec.chunk.kv_idx" (I64), the mask "dec.chunk.attn_mask" [from + L, L]; with `logits` the last
// row's "dec.logits_raw". An empty record after a logged refusal.
PrefillChunkGraph build_prefill_chunk_graph(ggml_context* ctx, const Decoder& d, const KvCache& kv, int32_t from,
                                            int32_t L, int32_t P, int32_t A, bool flash, bool logits);

// The inputs of a prefill chunk: its ids of the prompt, its rows of `audio` (d floats a row).
void set_prefill_chunk_inputs(const PrefillChunkGraph& g, int64_t d, const std::vector<int32_t>& prompt,
                              const float* audio, int32_t P);

struct BatchedPrefillGraph {
  ggml_tensor *ids = nullptr, *overlay = nullptr, *keep = nullptr, *positions = nullptr, *mask = nullptr,
              *rows = nullptr, *last = nullptr;
  ggml_tensor *logits = nullptr, *argmax = nullptr;  // [V, B], [B]
  ggml_cgraph* graph = nullptr;
};

// T tokens of each of B utterances through a batched cache made for B: the token rows times the
// keep mask [1, T * B] plus the overlay [d, T * B] (audio rows where keep is 0), the row of each
// utterance's last index [1, B] through the head. Flash attention only.
BatchedPrefillGraph build_prefill_graph_batched(ggml_context* ctx, const Decoder& d, const KvCache& kv, int32_t T,
                                                int32_t B, bool flash);

// The inputs of a batched prefill: utterance b's prompt padded with 0 to T, its n_audio[b] rows of
// audio[b] (d floats each) from prompt index audio_at[b] on, positions and rows 0..T-1, the causal
// mask, last index = its prompt length - 1. Utterances without a prompt keep zeros.
void set_prefill_batched_inputs(const BatchedPrefillGraph& g, int64_t d, int32_t T,
                                const std::vector<std::vector<int32_t>>& prompts,
                                const std::vector<const float*>& audio, const std::vector<int32_t>& audio_at,
                                const std::vector<int32_t>& n_audio);

// The one-token step of B utterances over n_kv rows of a batched cache made for B, into io. With
// `audio`, it receives the input "step.audio_in" [d, B] whose column b is added to utterance b's
// token row. False after a logged refusal. Flash attention only.
bool build_step_graph_batched(ggml_context* ctx, const Decoder& d, const KvCache& kv, int32_t n_kv, int32_t B,
                              bool flash, EncDecStepIO* io, ggml_tensor** audio = nullptr);

// The index of the largest value: only a strictly larger value replaces the best, so the lowest
// index wins a tie and NaN never wins.
int32_t greedy_token(const float* logits, size_t n);

// Tokens to generate for n_audio audio tokens of ms_per_token each: 12 a second, at least 256 and
// at most `room`, never negative. Without a rate, one per audio token.
int32_t generation_budget(double ms_per_token, int32_t n_audio, int32_t room);

// The smallest power of two from 1024 on that holds `need` positions, at most `cap`.
int32_t pow2_capacity(int32_t need, int32_t cap);

// `kv` holding at least `cap` positions: cleared when it does, else made anew (kv_type 0 F32, 1 F16).
bool ensure_cache(KvCache* kv, ggml_backend_t backend, int32_t cap, int64_t kv_heads, int64_t head_dim,
                  int64_t layers, int32_t kv_type);

// A batched cache for B utterances of `cap` positions each: cleared when the one in `kv` was made
// for the same B and cap (*made_b, *made_cap), else made anew and both recorded.
bool ensure_batched_cache(KvCache* kv, int32_t* made_b, int32_t* made_cap, ggml_backend_t backend, int32_t B,
                          int32_t cap, int64_t kv_heads, int64_t head_dim, int64_t layers, int32_t kv_type);

// Per-step times of a greedy loop, in microseconds.
struct StepTimes {
  int64_t input_us = 0, compute_us = 0, read_us = 0;
  std::vector<int64_t> compute;  // one entry a step
};

// Greedy steps after a prompt of T_prompt positions on the allocated step graph `g`: feeds the last
// token of `tokens` at positions T_prompt, T_prompt + 1, ... and appends each argmax (the end id
// included) until `eos`, `budget` tokens in the list, or the graph's width. 0, 13 on abort, 8 after
// "<who> run: step compute failed (<status>)". `after_step` sees each computed step's index (0 for
// the step at T_prompt) while its "step.logits" still hold that step's values.
vocrin_status greedy_steps(vocrin_session* s, const StepGraph& g, int32_t T_prompt, int32_t budget, int32_t eos,
                           std::vector<int32_t>* tokens, const char* who, StepTimes* times = nullptr,
                           const std::function<void(int32_t)>& after_step = nullptr);

}  // namespace vocrin::causal_lm
