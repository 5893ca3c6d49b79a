#pragma once
// The decoder-only transformer of the speech-language-model families: the key-value cache and its
// sizing, the causal prefill mask and chunk length, one pre-norm decoder block (RMS norm, optional
// per-head q/k norm, NeoX rotary, grouped key-value heads, SwiGLU) in five graph forms, the fused
// gate/up weights and greedy decoding of B utterances that each run at their own position.
// Dimensions are ne0-first: d the width, H query heads, Hkv key-value heads, hd the head width,
// G = Hkv * hd.
#include <ggml-backend.h>
#include <ggml.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/batched_decode.h"
#include "vocrin.h"

namespace vocrin {

namespace causal_lm {

// Keys and values of n_layer layers, n_seq sequences of n_ctx positions each: the G values of
// layer l, sequence s, position p start at element ((l * n_seq + s) * n_ctx + p) * G.
struct KvCache {
  ggml_tensor* k = nullptr;  // "kv_self_k" ("kv_self_k_batched")
  ggml_tensor* v = nullptr;  // "kv_self_v" ("kv_self_v_batched")
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
  int32_t n_ctx = 0;
  int32_t n_used = 0;  // the families' own counters: 0 at creation and after release
  int32_t n_past = 0;
  int32_t n_seq = 1;

  // Frees the data and the records; n_ctx and n_seq keep their values.
  void release();
};

struct Hparams {
  int32_t n_head = 0;
  int32_t n_head_kv = 0;
  int32_t head_dim = 0;
  int32_t n_ctx_orig = 0;
  float rms_eps = 1e-6f;
  float rope_freq_base = 10000.0f;
  float attn_scale = 0.0f;      // the score scale; 0: 1 / sqrt(head_dim)
  float residual_scale = 1.0f;  // each branch times this before its residual add
};

struct LayerWeights {
  ggml_tensor* attn_norm = nullptr;
  ggml_tensor* ffn_norm = nullptr;
  ggml_tensor *wq = nullptr, *wk = nullptr, *wv = nullptr, *wo = nullptr;
  ggml_tensor* q_norm = nullptr;       // optional, [hd]
  ggml_tensor* k_norm = nullptr;       // optional, [hd]
  ggml_tensor* gate_up = nullptr;  // [d, 2 * d_ff], gate rows first
  ggml_tensor* ffn_down = nullptr;
  ggml_tensor* ffn_norm_scale = nullptr;  // optional second factor after ffn_norm
  ggml_tensor *gate = nullptr, *up = nullptr;  // the file's halves of gate_up, [d, d_ff] each
};

// Cache of n_ctx positions for n_layer * Hkv * hd = a * b * c values a position; kv_type 0 is
// F32, 1 F16. False (with a log line) when it cannot be made; nothing stays allocated then.
bool kv_init(KvCache* cache, ggml_backend_t backend, int32_t n_ctx, int64_t a, int64_t b, int64_t c,
             int32_t kv_type);
// The same for n_seq sequences; n_seq <= 1 is kv_init.
bool kv_init_batched(KvCache* cache, ggml_backend_t backend, int32_t n_ctx, int64_t a, int64_t b, int64_t c,
                     int32_t kv_type, int32_t n_seq);

// Positions to allocate for `needed`: 1024, 2048, 4096, then multiples of 4096; never above cap,
// 0 when cap <= 0.
int32_t kv_capacity(int32_t needed, int32_t cap);

// T_chunk rows of max_n_kv values: row i sees its first n_past + i + 1 positions (0), the rest
// is -inf. False with a log line when the geometry does not fit.
bool prefill_mask(ggml_fp16_t* mask, int32_t max_n_kv, int32_t T_chunk, int32_t n_past);

// Tokens per prefill chunk: VOCRIN_PREFILL_CHUNK when in 1..32768, else 2048.
int32_t prefill_chunk();

struct PrefillOptions {
  bool use_flash = false;
  bool last_only = false;  // only the last position leaves the block ([d, 1])
  int32_t sequence = 0;    // the cache sequence written and read
};

// The whole prompt x [d, T]: keys and values go to positions 0..T-1 of layer l, sequence s;
// mask [T, T]; positions I32 [T].
ggml_tensor* block_prefill(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const LayerWeights& w,
                           const Hparams& hp, const KvCache& cache, int32_t layer, int32_t T, ggml_tensor* mask,
                           ggml_tensor* positions, const PrefillOptions& opt, int32_t n_seq);

// One token x [d, 1] written at row `row` (I64 [1]) and attending over n_kv positions.
ggml_tensor* block_step(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const LayerWeights& w, const Hparams& hp,
                        const KvCache& cache, int32_t layer, int32_t n_kv, ggml_tensor* mask, ggml_tensor* position,
                        ggml_tensor* row, bool use_flash);

// Tc tokens x [d, Tc] written at `rows` (I64 [Tc]) and attending over n_kv positions, mask [n_kv, Tc].
ggml_tensor* block_chunk(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const LayerWeights& w,
                         const Hparams& hp, const KvCache& cache, int32_t layer, int32_t Tc, int32_t n_kv,
                         ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* rows, bool use_flash);

// One token per utterance x [d, B] through a batched cache: utterance b's key and value go to
// its row rows[0, b] (I64 [1, B]) of sequence b; mask [n_kv, 1, 1, B]; positions I32 [B]. Flash
// attention only: null without it.
ggml_tensor* block_step_batched(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const LayerWeights& w,
                                const Hparams& hp, const KvCache& cache, int32_t layer, int32_t n_kv, int32_t B,
                                ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* rows, bool use_flash);

// T tokens per utterance x [d, T, B] written at rows (I64 [T, B]) and attending over the first T
// positions of their sequence, mask [T, T, 1, B]; positions I32 [T * B]. Flash only: null without.
ggml_tensor* block_prefill_batched(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const LayerWeights& w,
                                   const Hparams& hp, const KvCache& cache, int32_t layer, int32_t T, int32_t B,
                                   ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* rows, bool use_flash);

// Per utterance: whether it runs, the token fed next (already in its output list), its position
// (the cached positions) and its output list.
struct DecodeState {
  std::vector<bool> active;
  std::vector<int32_t> token;
  std::vector<int32_t> position;
};

struct DecodeStats {
  int32_t steps = 0;
  int64_t elapsed_us = 0;
};

// Greedy decoding over one step graph built for width max_n_kv and B utterances. Each step feeds
// every utterance's token at its own position; a new token is appended to its list (the end id
// included) and the utterance stops at the end id, at max_n_kv positions or at M tokens in its
// list. Finished utterances keep running on a valid row. 0, 8 when a step fails, 13 on abort,
// 1 for missing arguments.
vocrin_status batched_greedy_decode(vocrin_session* s, ggml_backend_sched_t sched, const EncDecStepIO& io, int32_t B,
                                    int32_t max_n_kv, int32_t eos, int32_t M, DecodeState* state,
                                    std::vector<std::vector<int32_t>>* out, DecodeStats* stats = nullptr,
                                    std::vector<bool>* truncated = nullptr);

}  // namespace causal_lm

// The fused gate/up tensors of all layers.
struct GateUpPack {
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
  void release();
};

struct GateUpEntry {
  ggml_tensor* gate = nullptr;
  ggml_tensor* up = nullptr;
  ggml_tensor** slot = nullptr;  // receives the fused [hidden, 2 * intermediate] tensor
};

// One [hidden, 2 * intermediate] tensor per entry, the gate rows first, in a weights buffer of
// `backend`; 0, 4 for bad arguments or sizes, 7 when memory fails. `name` prefixes the messages.
vocrin_status pack_gate_up(ggml_backend_t backend, int32_t hidden, int32_t intermediate,
                           const std::vector<GateUpEntry>& entries, GateUpPack* pack, const char* name);

}  // namespace vocrin
