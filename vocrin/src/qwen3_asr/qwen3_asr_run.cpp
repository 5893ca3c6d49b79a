// Qwen3-ASR decoding: the optional forced-language suffix, the chat prompt with the audio rows in
// place of its placeholders, one prefill graph, greedy steps through one reused step graph, and
// the parsing of "language <name><asr_text><text>".
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "core/graph/tap.h"
#include "core/debug_dump.h"
#include "core/graph/blocks/norm.h"
#include "core/graph/compute.h"
#include "core/graph/head.h"
#include "core/graph_common.h"
#include "core/logging.h"
#include "qwen3_asr/qwen3_asr.h"

namespace vocrin::qwen3_asr {

const LanguageName canonical_language_names[30] = {
    {"zh", "Chinese"},   {"en", "English"},    {"yue", "Cantonese"}, {"ar", "Arabic"},    {"de", "German"},
    {"fr", "French"},    {"es", "Spanish"},    {"pt", "Portuguese"}, {"id", "Indonesian"}, {"it", "Italian"},
    {"ko", "Korean"},    {"ru", "Russian"},    {"th", "Thai"},       {"vi", "Vietnamese"}, {"ja", "Japanese"},
    {"tr", "Turkish"},   {"hi", "Hindi"},      {"ms", "Malay"},      {"nl", "Dutch"},     {"sv", "Swedish"},
    {"da", "Danish"},    {"fi", "Finnish"},    {"pl", "Polish"},     {"cs", "Czech"},     {"fil", "Filipino"},
    {"fa", "Persian"},   {"el", "Greek"},      {"ro", "Romanian"},   {"hu", "Hungarian"}, {"mk", "Macedonian"},
};

namespace {

constexpr size_t kMiB = 1024 * 1024;
constexpr int32_t kPrefix = 9;  // prompt tokens before the first placeholder
constexpr int32_t kGenerationReserve = 256;
constexpr char kMarker[] = "<asr_text>";

causal_lm::Hparams decoder_hparams(const HParams& hp) {
  causal_lm::Hparams h;
  h.n_head = hp.dec.n_heads;
  h.n_head_kv = hp.dec.n_kv_heads;
  h.head_dim = hp.dec.head_dim;
  h.n_ctx_orig = hp.dec.max_position_embeddings;
  h.rms_eps = hp.dec.rms_norm_eps;
  h.rope_freq_base = hp.dec.rope_theta;
  return h;
}

causal_lm::LayerWeights layer_weights(const DecoderLayerWeights& l) {
  causal_lm::LayerWeights w;
  w.attn_norm = l.attn_norm;
  w.ffn_norm = l.ffn_norm;
  w.wq = l.q;
  w.wk = l.k;
  w.wv = l.v;
  w.wo = l.o;
  w.q_norm = l.q_norm;
  w.k_norm = l.k_norm;
  w.ffn_gate_up = l.gate_up;
  w.ffn_down = l.down;
  return w;
}

using graph::input;

struct PrefillGraph {
  ggml_tensor *ids = nullptr, *enc = nullptr, *pos = nullptr, *mask = nullptr, *logits = nullptr;
  ggml_cgraph* graph = nullptr;
};

PrefillGraph build_prefill_graph(ggml_context* ctx, const QwenAsrModel& m, const causal_lm::KvCache& kv,
                                 int32_t T_prompt, int32_t T_enc, int32_t prefix, int32_t suffix, bool flash) {
  PrefillGraph g;
  const HParams& hp = m.hparams;
  const Weights& w = m.weights;
  if (ctx == nullptr || T_prompt < 1 || T_enc < 1) {
    log_printf(VOCRIN_LOG_ERROR, "qwen3_asr decoder: invalid arg (T_prompt=%d, T_enc=%d)", T_prompt, T_enc);
    return g;
  }
  if (prefix < 0 || suffix < 0 || prefix + T_enc + suffix != T_prompt) {
    log_printf(VOCRIN_LOG_ERROR, "qwen3_asr decoder: prefix_len(%d) + T_enc(%d) + suffix_len(%d) != T_prompt(%d)",
               prefix, T_enc, suffix, T_prompt);
    return g;
  }
  if (kv.k == nullptr || kv.v == nullptr) {
    log_printf(VOCRIN_LOG_ERROR, "qwen3_asr decoder: kv_cache not initialized");
    return g;
  }
  if (kv.n_ctx < T_prompt) {
    log_printf(VOCRIN_LOG_ERROR, "qwen3_asr decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d", T_prompt, kv.n_ctx);
    return g;
  }
  g.ids = input(ctx, GGML_TYPE_I32, T_prompt, 1, "dec.input_ids");
  g.enc = input(ctx, GGML_TYPE_F32, hp.enc.output_dim, T_enc, "dec.enc_out");
  g.pos = input(ctx, GGML_TYPE_I32, T_prompt, 1, "dec.positions");
  g.mask = input(ctx, GGML_TYPE_F16, T_prompt, T_prompt, "dec.attn_mask");
  ggml_tensor* emb = ggml_get_rows(ctx, w.token_embd, ggml_reshape_1d(ctx, g.ids, T_prompt));  // [h, T]
  // The placeholders' rows are the encoder's.
  ggml_tensor* x = g.enc;
  if (prefix > 0) x = ggml_concat(ctx, ggml_view_2d(ctx, emb, emb->ne[0], prefix, emb->nb[1], 0), x, 1);
  if (suffix > 0)
    x = ggml_concat(ctx, x,
                    ggml_view_2d(ctx, emb, emb->ne[0], suffix, emb->nb[1], emb->nb[1] * size_t(prefix + T_enc)), 1);
  const causal_lm::Hparams dh = decoder_hparams(hp);
  g.graph = graph::new_graph(ctx, 16384, "qwen3_asr decoder");
  if (g.graph == nullptr) return g;
  const size_t n_layers = w.dec_layers.size();
  for (size_t l = 0; l < n_layers; ++l) {
    causal_lm::PrefillOptions o;
    o.use_flash = flash;
    o.last_only = l + 1 == n_layers;
    x = causal_lm::block_prefill(ctx, g.graph, x, layer_weights(w.dec_layers[l]), dh, kv, int32_t(l), T_prompt,
                                 g.mask, g.pos, o, 1);
  }
  x = graph::rms_norm(ctx, x, w.output_norm, hp.dec.rms_norm_eps);
  g.logits = graph::tied_logits(ctx, x, w.token_embd);
  ggml_set_name(g.logits, "dec.logits_raw");
  ggml_set_output(g.logits);
  ggml_build_forward_expand(g.graph, g.logits);
  return g;
}

struct StepGraph {
  ggml_tensor *id = nullptr, *pos = nullptr, *row = nullptr, *mask = nullptr, *argmax = nullptr;
  ggml_cgraph* graph = nullptr;
};

StepGraph build_step_graph(ggml_context* ctx, const QwenAsrModel& m, const causal_lm::KvCache& kv, int32_t max_n_kv,
                           bool flash) {
  StepGraph g;
  const Weights& w = m.weights;
  if (ctx == nullptr || max_n_kv < 1) {
    log_printf(VOCRIN_LOG_ERROR, "qwen3_asr step: invalid arg (max_n_kv=%d)", max_n_kv);
    return g;
  }
  if (kv.k == nullptr || kv.v == nullptr) {
    log_printf(VOCRIN_LOG_ERROR, "qwen3_asr step: kv_cache not initialized");
    return g;
  }
  if (kv.n_ctx < max_n_kv) {
    log_printf(VOCRIN_LOG_ERROR, "qwen3_asr step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", max_n_kv, kv.n_ctx);
    return g;
  }
  g.id = input(ctx, GGML_TYPE_I32, 1, 1, "step.input_id");
  g.pos = input(ctx, GGML_TYPE_I32, 1, 1, "step.position");
  g.row = input(ctx, GGML_TYPE_I64, 1, 1, "step.kv_idx");
  g.mask = input(ctx, GGML_TYPE_F16, max_n_kv, 1, "step.mask");
  g.graph = graph::new_graph(ctx, 8192, "qwen3_asr step");
  if (g.graph == nullptr) return g;
  const causal_lm::Hparams dh = decoder_hparams(m.hparams);
  ggml_tensor* x = ggml_get_rows(ctx, w.token_embd, ggml_reshape_1d(ctx, g.id, 1));
  for (size_t l = 0; l < w.dec_layers.size(); ++l)
    x = causal_lm::block_step(ctx, g.graph, x, layer_weights(w.dec_layers[l]), dh, kv, int32_t(l), max_n_kv, g.mask,
                              ggml_reshape_1d(ctx, g.pos, 1), ggml_reshape_1d(ctx, g.row, 1), flash);
  x = graph::rms_norm(ctx, x, w.output_norm, m.hparams.dec.rms_norm_eps);
  ggml_tensor* logits = graph::tied_logits(ctx, x, w.token_embd);
  ggml_set_name(logits, "step.logits");
  g.argmax = ggml_argmax(ctx, logits);
  ggml_set_name(g.argmax, "step.argmax");
  ggml_set_output(g.argmax);
  ggml_build_forward_expand(g.graph, g.argmax);
  return g;
}

// The index of the largest logit, the lowest index on ties.
int32_t greedy(const std::vector<float>& logits) {
  int32_t best = 0;
  for (size_t i = 1; i < logits.size(); ++i)
    if (logits[i] > logits[size_t(best)]) best = int32_t(i);
  return best;
}

ggml_fp16_t f16(float v) { return ggml_fp32_to_fp16(v); }

// The whole prompt through the cache; *first the greedy first token.
vocrin_status prefill(QwenAsrSession* s, const QwenAsrModel* m, const std::vector<int32_t>& ids, int32_t T_enc,
                      int32_t prefix, int32_t* first) {
  const int32_t T = int32_t(ids.size());
  PrefillGraph pg;
  graph::GraphStep step;
  step.ctx_bytes = 16 * kMiB;
  step.build = [&](ggml_context* ctx, const graph::Tap&, ggml_cgraph*& gf) {
    pg = build_prefill_graph(ctx, *m, s->kv, T, T_enc, prefix, T - prefix - T_enc, s->decoder_use_flash);
    if (pg.graph == nullptr || pg.logits == nullptr) return VOCRIN_STATUS_GGUF_LOAD_ERROR;
    gf = pg.graph;
    return VOCRIN_STATUS_OK;
  };
  step.inputs = [&] {
    ggml_backend_tensor_set(pg.ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    ggml_backend_tensor_set(pg.enc, s->enc_out.data(), 0, ggml_nbytes(pg.enc));
    std::vector<int32_t> pos(static_cast<size_t>(T));
    for (int32_t i = 0; i < T; ++i) pos[size_t(i)] = i;
    ggml_backend_tensor_set(pg.pos, pos.data(), 0, pos.size() * sizeof(int32_t));
    std::vector<ggml_fp16_t> mask(size_t(T) * size_t(T));
    causal_lm::prefill_mask(mask.data(), T, T, 0);
    ggml_backend_tensor_set(pg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
  };
  char alloc[200];
  std::snprintf(alloc, sizeof alloc,
                "qwen3_asr run: prefill graph allocation failed (T_prompt=%d) — out of memory. Lower "
                "vocrin_session_params.n_ctx or shorten the audio.",
                T);
  step.messages = {"qwen3_asr run: ggml_init for compute_ctx failed", "qwen3_asr run: ggml_backend_sched_new failed",
                   alloc, "qwen3_asr run: prefill graph compute failed (%d)"};
  if (vocrin_status st = graph::run_step(s, step); st != VOCRIN_STATUS_OK) return st;
  s->kv.n_used = s->kv.n_past = T;
  std::vector<float> logits(size_t(m->hparams.dec.vocab_size));
  ggml_backend_tensor_get(pg.logits, logits.data(), 0, logits.size() * sizeof(float));
  *first = greedy(logits);
  return VOCRIN_STATUS_OK;
}

// Greedy steps after the prompt until the end token, the budget or the cache's end.
vocrin_status generate(QwenAsrSession* s, const QwenAsrModel* m, int32_t T_prompt, int32_t budget,
                       std::vector<int32_t>* tokens) {
  const int32_t eos = m->eos;
  if (tokens->back() == eos) return VOCRIN_STATUS_OK;
  const int32_t max_n_kv = std::min(kv_cap(T_prompt + budget, INT32_MAX), s->kv.n_ctx);
  if (!graph::reset_compute_ctx(s, 8 * kMiB)) {
    log_printf(VOCRIN_LOG_ERROR, "qwen3_asr step: compute context allocation failed — out of memory.");
    return VOCRIN_STATUS_OUT_OF_MEMORY;
  }
  StepGraph sg = build_step_graph(s->compute_ctx, *m, s->kv, max_n_kv, s->decoder_use_flash);
  if (sg.graph == nullptr || sg.argmax == nullptr) return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  if (!graph::ensure_scheduler(s)) {
    log_printf(VOCRIN_LOG_ERROR, "qwen3_asr run: ggml_backend_sched_new failed");
    return VOCRIN_STATUS_BACKEND_ERROR;
  }
  ggml_backend_sched_reset(s->sched);
  if (!ggml_backend_sched_alloc_graph(s->sched, sg.graph)) {
    log_printf(VOCRIN_LOG_ERROR,
               "qwen3_asr step: decode graph allocation failed — out of memory. Lower vocrin_session_params.n_ctx or "
               "shorten the audio.");
    return VOCRIN_STATUS_OUT_OF_MEMORY;
  }
  std::vector<ggml_fp16_t> mask(size_t(max_n_kv), f16(-INFINITY));
  const int32_t end = std::max(max_n_kv, T_prompt);
  for (int32_t i = T_prompt; int32_t(tokens->size()) < budget && i < end; ++i) {
    if (graph::abort_requested(s)) return VOCRIN_STATUS_ABORTED;
    if (i == T_prompt) std::fill_n(mask.begin(), std::min(T_prompt + 1, max_n_kv), f16(0.0f));
    else mask[size_t(i)] = f16(0.0f);
    const int32_t tok = tokens->back(), pos = i;
    const int64_t row = i;
    ggml_backend_tensor_set(sg.id, &tok, 0, sizeof tok);
    ggml_backend_tensor_set(sg.pos, &pos, 0, sizeof pos);
    ggml_backend_tensor_set(sg.row, &row, 0, sizeof row);
    ggml_backend_tensor_set(sg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    ggml_status raw = GGML_STATUS_SUCCESS;
    if (vocrin_status st = graph::compute(s, sg.graph, &raw); st != VOCRIN_STATUS_OK) {
      if (st == VOCRIN_STATUS_BACKEND_ERROR) log_printf(VOCRIN_LOG_ERROR, "qwen3_asr step: graph compute failed (%d)", int(raw));
      return st;
    }
    int32_t next = 0;
    ggml_backend_tensor_get(sg.argmax, &next, 0, sizeof next);
    tokens->push_back(next);
    s->kv.n_used = s->kv.n_past = i + 2;
    if (next == eos) break;
  }
  return VOCRIN_STATUS_OK;
}

// The session's cache for `cap` positions: cleared when it holds them, else made again.
vocrin_status ensure_cache(QwenAsrSession* s, const QwenAsrModel* m, int32_t cap) {
  causal_lm::KvCache& kv = s->kv;
  if (kv.buffer != nullptr && kv.n_ctx >= cap) {
    ggml_backend_buffer_clear(kv.buffer, 0);
    kv.n_used = kv.n_past = 0;
    return VOCRIN_STATUS_OK;
  }
  kv.release();
  const auto& d = m->hparams.dec;
  if (!causal_lm::kv_init(&kv, m->placement.primary, cap, d.n_kv_heads, d.head_dim, d.n_layers,
                          s->kv_type == 1 ? 0 : 1)) {
    log_printf(VOCRIN_LOG_ERROR,
               "qwen3_asr run: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers) — out of "
               "memory. Lower vocrin_session_params.n_ctx or shorten the audio.",
               cap, d.n_kv_heads, d.head_dim, d.n_layers);
    return VOCRIN_STATUS_OUT_OF_MEMORY;
  }
  return VOCRIN_STATUS_OK;
}

// ---- the batched path ----

// The encoder of every usable utterance in one graph: valid flags, encoder rows and T_enc each.
vocrin_status encode_all_batched(QwenAsrSession* s, const QwenAsrModel* m, const float* const* pcm, const int32_t* n,
                                 int32_t B, std::vector<bool>* valid, std::vector<std::vector<float>>* enc,
                                 std::vector<int32_t>* T_enc, int64_t* mel_us, int64_t* enc_us) {
  const HParams& hp = m->hparams;
  valid->assign(size_t(B), false);
  enc->assign(size_t(B), {});
  T_enc->assign(size_t(B), 0);
  std::vector<std::vector<float>> mels(static_cast<size_t>(B));
  std::vector<ChunkPlan> plans(static_cast<size_t>(B));
  graph::Lap lap;
  int32_t N = 1, n_mels = hp.fe.num_mels;
  for (int32_t b = 0; b < B; ++b) {
    if (pcm[b] == nullptr || n[b] <= 0) continue;
    int32_t rows = 0, frames = 0;
    if (m->mel->compute(pcm[b], n[b], mels[size_t(b)], &rows, &frames, s->n_threads) != VOCRIN_STATUS_OK) continue;
    plans[size_t(b)] = plan_chunks(frames, hp);
    if (plans[size_t(b)].n_chunks < 1) continue;
    (*valid)[size_t(b)] = true;
    (*T_enc)[size_t(b)] = plans[size_t(b)].n_tokens;
    N = std::max(N, plans[size_t(b)].n_chunks);
    n_mels = rows;
  }
  *mel_us += lap();
  if (std::none_of(valid->begin(), valid->end(), [](bool v) { return v; })) return VOCRIN_STATUS_OK;
  const ggml_type mask_type = s->encoder_use_flash ? GGML_TYPE_F16 : GGML_TYPE_F32;
  EncoderGraph eg;
  graph::GraphStep step;
  step.ctx_bytes = 16 * kMiB;
  step.build = [&](ggml_context* ctx, const graph::Tap&, ggml_cgraph*& gf) {
    eg = build_encoder_graph_batched(ctx, m->weights, hp, N, B, mask_type);
    if (eg.out == nullptr || eg.graph == nullptr) return VOCRIN_STATUS_GGUF_LOAD_ERROR;
    gf = eg.graph;
    return VOCRIN_STATUS_OK;
  };
  step.inputs = [&] {
    const size_t chunk = size_t(2 * hp.enc.n_window) * size_t(n_mels);
    std::vector<float> all(chunk * size_t(N) * size_t(B), 0.0f), one;
    for (int32_t b = 0; b < B; ++b) {
      if (!(*valid)[size_t(b)]) continue;
      const ChunkPlan& p = plans[size_t(b)];
      pack_mel_chunks(mels[size_t(b)].data(), n_mels, p.n_frames, p, &one);
      std::copy(one.begin(), one.end(), all.begin() + long(chunk * size_t(N) * size_t(b)));
    }
    ggml_backend_tensor_set(eg.mel, all.data(), 0, all.size() * sizeof(float));
    const std::vector<float> pos = position_table(hp.enc.d_model, int32_t(eg.pos->ne[1]));
    ggml_backend_tensor_set(eg.pos, pos.data(), 0, pos.size() * sizeof(float));
    const size_t L = size_t(eg.L);
    std::vector<float> mask(L * L * size_t(B), -INFINITY);
    for (int32_t b = 0; b < B; ++b) {
      const size_t open = size_t(std::max((*T_enc)[size_t(b)], 1));
      for (size_t r = 0; r < L; ++r) std::fill_n(mask.begin() + long((size_t(b) * L + r) * L), open, 0.0f);
    }
    if (mask_type == GGML_TYPE_F16) {
      std::vector<ggml_fp16_t> h(mask.size());
      ggml_fp32_to_fp16_row(mask.data(), h.data(), int64_t(mask.size()));
      ggml_backend_tensor_set(eg.mask, h.data(), 0, h.size() * sizeof(ggml_fp16_t));
    } else {
      ggml_backend_tensor_set(eg.mask, mask.data(), 0, mask.size() * sizeof(float));
    }
  };
  step.messages = {nullptr, "qwen3_asr run: ggml_backend_sched_new failed", nullptr, nullptr};
  graph::GraphTimes t;
  if (vocrin_status st = graph::run_step(s, step, &t); st != VOCRIN_STATUS_OK) return st;
  *enc_us += t.compute_us;
  const int64_t o = eg.out->ne[0];
  std::vector<float> out(size_t(ggml_nelements(eg.out)));
  ggml_backend_tensor_get(eg.out, out.data(), 0, out.size() * sizeof(float));
  for (int32_t b = 0; b < B; ++b)
    if ((*valid)[size_t(b)]) {
      const auto from = out.begin() + long(size_t(o) * size_t(eg.L) * size_t(b));
      (*enc)[size_t(b)].assign(from, from + long(size_t(o) * size_t((*T_enc)[size_t(b)])));
    }
  return VOCRIN_STATUS_OK;
}

// The prompts of all valid utterances through the batched cache; the greedy first token of each.
vocrin_status prefill_batched(QwenAsrSession* s, const QwenAsrModel* m, const std::vector<bool>& valid,
                              const std::vector<std::vector<int32_t>>& prompts, int32_t prefix,
                              const std::vector<std::vector<float>>& enc, const std::vector<int32_t>& T_enc,
                              std::vector<int32_t>* first) {
  const HParams& hp = m->hparams;
  const Weights& w = m->weights;
  const int32_t B = int32_t(valid.size());
  int32_t T = 0;
  for (int32_t b = 0; b < B; ++b)
    if (valid[size_t(b)]) T = std::max(T, int32_t(prompts[size_t(b)].size()));
  first->assign(size_t(B), 0);
  if (T == 0) return VOCRIN_STATUS_OK;
  const causal_lm::KvCache& kv = s->kv_batched;
  const int64_t h = hp.dec.hidden_size;
  ggml_tensor *ids = nullptr, *dense = nullptr, *keep = nullptr, *pos = nullptr, *mask = nullptr, *rows = nullptr,
              *last = nullptr, *argmax = nullptr;
  graph::GraphStep step;
  step.ctx_bytes = 32 * kMiB;
  step.build = [&](ggml_context* ctx, const graph::Tap&, ggml_cgraph*& gf) {
    if (kv.n_seq != B) {
      log_printf(VOCRIN_LOG_ERROR, "qwen3_asr prefill(batched): kv_cache mismatch");
      return VOCRIN_STATUS_GGUF_LOAD_ERROR;
    }
    if (T > kv.n_ctx) {
      log_printf(VOCRIN_LOG_ERROR, "qwen3_asr prefill(batched): T_prompt_max=%d > n_ctx=%d", T, kv.n_ctx);
      return VOCRIN_STATUS_GGUF_LOAD_ERROR;
    }
    ids = input(ctx, GGML_TYPE_I32, T, B, "prefill.input_ids");
    dense = input(ctx, GGML_TYPE_F32, h, int64_t(T) * B, "prefill.audio_dense");
    keep = input(ctx, GGML_TYPE_F32, 1, int64_t(T) * B, "prefill.keep_mask");
    pos = input(ctx, GGML_TYPE_I32, int64_t(T) * B, 1, "prefill.positions");
    mask = input(ctx, GGML_TYPE_F16, T, T, "prefill.mask");
    rows = input(ctx, GGML_TYPE_I64, T, B, "prefill.kv_idx");
    last = input(ctx, GGML_TYPE_I32, 1, B, "prefill.last_idx");
    gf = graph::new_graph(ctx, 16384, "qwen3_asr prefill(batched)");
    if (gf == nullptr) return VOCRIN_STATUS_GGUF_LOAD_ERROR;
    // Token rows with the audio rows in place of the placeholders.
    ggml_tensor* x = ggml_get_rows(ctx, w.token_embd, ggml_reshape_1d(ctx, ids, int64_t(T) * B));
    x = ggml_add(ctx, ggml_mul(ctx, x, keep), dense);
    x = ggml_reshape_3d(ctx, x, h, T, B);
    const causal_lm::Hparams dh = decoder_hparams(hp);
    for (size_t l = 0; l < w.dec_layers.size(); ++l) {
      x = causal_lm::block_prefill_batched(ctx, gf, x, layer_weights(w.dec_layers[l]), dh, kv, int32_t(l), T, B,
                                           ggml_reshape_4d(ctx, mask, T, T, 1, 1), ggml_reshape_1d(ctx, pos, int64_t(T) * B),
                                           rows, s->decoder_use_flash);
      if (x == nullptr) {
        log_printf(VOCRIN_LOG_ERROR, "qwen3_asr prefill(batched): block %d failed", int(l));
        return VOCRIN_STATUS_GGUF_LOAD_ERROR;
      }
    }
    x = ggml_get_rows(ctx, x, last);  // [h, 1, B]: each utterance's last prompt row
    x = graph::rms_norm(ctx, ggml_reshape_2d(ctx, x, h, B), w.output_norm, hp.dec.rms_norm_eps);
    ggml_tensor* logits = graph::tied_logits(ctx, x, w.token_embd);
    ggml_set_name(logits, "prefill.logits");
    argmax = ggml_argmax(ctx, logits);
    ggml_set_name(argmax, "prefill.argmax");
    ggml_set_output(argmax);
    ggml_build_forward_expand(gf, argmax);
    return VOCRIN_STATUS_OK;
  };
  step.inputs = [&] {
    const size_t TB = size_t(T) * size_t(B);
    std::vector<int32_t> id(TB, 0), p(TB), li(size_t(B), 0);
    std::vector<float> d(TB * size_t(h), 0.0f), k(TB, 1.0f);
    std::vector<int64_t> r(TB);
    for (int32_t b = 0; b < B; ++b) {
      for (int32_t t = 0; t < T; ++t) {
        p[size_t(b) * size_t(T) + size_t(t)] = t;
        r[size_t(b) * size_t(T) + size_t(t)] = t;
      }
      if (!valid[size_t(b)]) continue;
      const auto& pr = prompts[size_t(b)];
      std::copy(pr.begin(), pr.end(), id.begin() + long(size_t(b) * size_t(T)));
      for (int32_t t = 0; t < T_enc[size_t(b)]; ++t) {
        const size_t at = size_t(b) * size_t(T) + size_t(prefix + t);
        k[at] = 0.0f;
        std::copy_n(enc[size_t(b)].begin() + long(size_t(t) * size_t(h)), size_t(h), d.begin() + long(at * size_t(h)));
      }
      li[size_t(b)] = int32_t(pr.size()) - 1;
    }
    ggml_backend_tensor_set(ids, id.data(), 0, id.size() * sizeof(int32_t));
    ggml_backend_tensor_set(dense, d.data(), 0, d.size() * sizeof(float));
    ggml_backend_tensor_set(keep, k.data(), 0, k.size() * sizeof(float));
    ggml_backend_tensor_set(pos, p.data(), 0, p.size() * sizeof(int32_t));
    std::vector<ggml_fp16_t> mk(size_t(T) * size_t(T));
    causal_lm::prefill_mask(mk.data(), T, T, 0);
    ggml_backend_tensor_set(mask, mk.data(), 0, mk.size() * sizeof(ggml_fp16_t));
    ggml_backend_tensor_set(rows, r.data(), 0, r.size() * sizeof(int64_t));
    ggml_backend_tensor_set(last, li.data(), 0, li.size() * sizeof(int32_t));
  };
  step.messages = {nullptr, "qwen3_asr run: ggml_backend_sched_new failed", nullptr, nullptr};
  if (vocrin_status st = graph::run_step(s, step); st != VOCRIN_STATUS_OK) return st;
  ggml_backend_tensor_get(argmax, first->data(), 0, size_t(B) * sizeof(int32_t));
  return VOCRIN_STATUS_OK;
}

// The one-token step graph of B utterances over `cap` cache rows each.
vocrin_status build_step_graph_batched(QwenAsrSession* s, const QwenAsrModel* m, int32_t cap, int32_t B,
                                       EncDecStepIO* io) {
  const Weights& w = m->weights;
  const causal_lm::KvCache& kv = s->kv_batched;
  if (!graph::reset_compute_ctx(s, 16 * kMiB)) return VOCRIN_STATUS_OUT_OF_MEMORY;
  ggml_context* ctx = s->compute_ctx;
  if (kv.k == nullptr || kv.n_seq != B || cap > kv.n_ctx) {
    log_printf(VOCRIN_LOG_ERROR, "qwen3_asr step(batched): kv_cache.n_batch=%d != %d", kv.n_seq, B);
    return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  }
  io->tokens = input(ctx, GGML_TYPE_I32, B, 1, "step.input_ids");
  io->positions = input(ctx, GGML_TYPE_I32, B, 1, "step.position");
  io->kv_slots = input(ctx, GGML_TYPE_I64, 1, B, "step.kv_idx");
  io->kq_mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, cap, 1, 1, B);
  ggml_set_name(io->kq_mask, "step.mask");
  ggml_set_input(io->kq_mask);
  io->graph = graph::new_graph(ctx, 8192, "qwen3_asr step(batched)");
  if (io->graph == nullptr) return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  const causal_lm::Hparams dh = decoder_hparams(m->hparams);
  ggml_tensor* x = ggml_get_rows(ctx, w.token_embd, ggml_reshape_1d(ctx, io->tokens, B));
  for (size_t l = 0; l < w.dec_layers.size(); ++l) {
    x = causal_lm::block_step_batched(ctx, io->graph, x, layer_weights(w.dec_layers[l]), dh, kv, int32_t(l), cap, B,
                                      io->kq_mask, ggml_reshape_1d(ctx, io->positions, B), io->kv_slots,
                                      s->decoder_use_flash);
    if (x == nullptr) {
      log_printf(VOCRIN_LOG_ERROR, "qwen3_asr step(batched): block %d build failed", int(l));
      return VOCRIN_STATUS_GGUF_LOAD_ERROR;
    }
  }
  x = graph::rms_norm(ctx, ggml_reshape_2d(ctx, x, x->ne[0], B), w.output_norm, m->hparams.dec.rms_norm_eps);
  ggml_tensor* logits = graph::tied_logits(ctx, x, w.token_embd);
  ggml_set_name(logits, "step.logits");
  io->next_tokens = ggml_argmax(ctx, logits);
  ggml_set_name(io->next_tokens, "step.argmax");
  ggml_set_output(io->next_tokens);
  ggml_build_forward_expand(io->graph, io->next_tokens);
  if (!graph::ensure_scheduler(s)) return VOCRIN_STATUS_BACKEND_ERROR;
  ggml_backend_sched_reset(s->sched);
  if (!ggml_backend_sched_alloc_graph(s->sched, io->graph)) return VOCRIN_STATUS_OUT_OF_MEMORY;
  return VOCRIN_STATUS_OK;
}

}  // namespace

vocrin_status render_language_hint(const Tokenizer& tok, const char* code, std::vector<int32_t>* out) {
  out->clear();
  if (code == nullptr || *code == '\0') return VOCRIN_STATUS_INVALID_ARGUMENT;
  const char* name = nullptr;
  for (const LanguageName& l : canonical_language_names)
    if (std::strcmp(l.code, code) == 0) name = l.name;
  if (name == nullptr) {
    log_printf(VOCRIN_LOG_ERROR, "qwen3_asr: no canonical publisher name for language=\"%s\"", code);
    return VOCRIN_STATUS_UNSUPPORTED_LANGUAGE;
  }
  if (!tok.can_encode()) {
    log_printf(VOCRIN_LOG_ERROR, "qwen3_asr: tokenizer missing encoder (merges unavailable); cannot render language hint");
    return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  }
  const int32_t marker = tok.token_id(kMarker);
  if (marker < 0) {
    log_printf(VOCRIN_LOG_ERROR, "qwen3_asr: tokenizer vocab missing <asr_text> special token");
    return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  }
  if (vocrin_status st = tok.encode(std::string("language ") + name, *out); st != VOCRIN_STATUS_OK) return st;
  out->push_back(marker);
  return VOCRIN_STATUS_OK;
}

void build_prompt(const HParams& hp, const ChatTokenIds& c, int32_t T_enc, const std::vector<int32_t>* suffix,
                  std::vector<int32_t>* ids, std::vector<int64_t>* audio_positions) {
  *ids = {c.im_start, c.system, c.newline, c.im_end, c.newline, c.im_start, c.user, c.newline, hp.audio_start_token_id};
  audio_positions->clear();
  for (int32_t i = 0; i < T_enc; ++i) {
    audio_positions->push_back(int64_t(ids->size()));
    ids->push_back(hp.audio_token_id);
  }
  ids->insert(ids->end(), {hp.audio_end_token_id, c.im_end, c.newline, c.im_start, c.assistant, c.newline});
  if (suffix != nullptr) ids->insert(ids->end(), suffix->begin(), suffix->end());
}

void parse_output(const std::string& raw, bool forced, std::string* text, std::string* language) {
  const size_t at = raw.find(kMarker);
  if (at == std::string::npos) {
    *text = raw;
    return;
  }
  if (!forced) {
    const size_t lang = raw.find("language ");
    if (lang != std::string::npos && lang < at) {
      std::string name = raw.substr(lang + 9, at - lang - 9);
      while (!name.empty() && (name.back() == ' ' || name.back() == '\t' || name.back() == '\n')) name.pop_back();
      for (const LanguageName& l : canonical_language_names)
        if (name == l.name) *language = l.code;
    }
  }
  *text = raw.substr(at + std::strlen(kMarker));
}

int32_t generation_budget(double ms_per_token, int32_t T_enc, int32_t room) {
  int32_t budget = 0;
  if (T_enc >= 1) {
    if (ms_per_token > 0.0) {
      const double b = std::min(ms_per_token * double(T_enc) / 1000.0 * 12.0, 2147483647.0);
      budget = b > 0.0 ? int32_t(b) : 0;
    } else {
      budget = T_enc;
    }
  }
  budget = std::max(budget, 256);
  budget = std::min(budget, room);
  return std::max(budget, 0);
}

int32_t kv_cap(int32_t need, int32_t ctx) {
  int64_t c = 1024;
  while (c < need) c *= 2;
  return int32_t(std::min<int64_t>(c, ctx));
}

vocrin_status run(vocrin_session* session, const float* pcm, int32_t n_samples, const vocrin_run_params* params) {
  auto* s = dynamic_cast<QwenAsrSession*>(session);
  if (s == nullptr || pcm == nullptr || n_samples < 1 || s->model == nullptr || s->model->placement.backends.empty())
    return VOCRIN_STATUS_INVALID_ARGUMENT;
  const auto* m = static_cast<const QwenAsrModel*>(s->model);
  const HParams& hp = m->hparams;
  if (graph::abort_requested(s)) return VOCRIN_STATUS_ABORTED;
  std::vector<int32_t> suffix;
  const bool forced = params != nullptr && params->language != nullptr && params->language[0] != '\0';
  if (forced)
    if (vocrin_status st = render_language_hint(m->tok, params->language, &suffix); st != VOCRIN_STATUS_OK) return st;

  int32_t T_enc = 0;
  if (vocrin_status st = encode(s, m, pcm, n_samples, &T_enc); st != VOCRIN_STATUS_OK) return st;
  graph::Lap lap;
  std::vector<int32_t> ids;
  std::vector<int64_t> placeholders;
  build_prompt(hp, m->chat, T_enc, forced ? &suffix : nullptr, &ids, &placeholders);
  const int32_t T_prompt = int32_t(ids.size());
  const int32_t prefix = placeholders.empty() ? 0 : int32_t(placeholders.front());
  const int32_t P = hp.dec.max_position_embeddings;
  const int32_t ctx = s->n_ctx > 0 && s->n_ctx < P ? s->n_ctx : P;
  if (T_prompt + kGenerationReserve > ctx) {
    log_printf(VOCRIN_LOG_ERROR,
               "qwen3_asr run: input too long — %d audio + %d prompt tokens leave no room for output within the "
               "%d-token context (need %d). Shorten the audio (see vocrin_capabilities.max_audio_ms) or split it "
               "into segments.",
               T_enc, T_prompt - T_enc, ctx, T_prompt + kGenerationReserve);
    return VOCRIN_STATUS_INPUT_TOO_LONG;
  }
  const int32_t budget = generation_budget(m->ms_per_audio_token, T_enc, ctx - T_prompt);
  if (vocrin_status st = ensure_cache(s, m, kv_cap(T_prompt + budget, ctx)); st != VOCRIN_STATUS_OK) return st;
  int32_t first = 0;
  if (vocrin_status st = prefill(s, m, ids, T_enc, prefix, &first); st != VOCRIN_STATUS_OK) return st;
  std::vector<int32_t> tokens{first};
  if (vocrin_status st = generate(s, m, T_prompt, budget, &tokens); st != VOCRIN_STATUS_OK) return st;
  if (tokens.back() != m->eos) {
    s->truncated = 1;
    log_printf(VOCRIN_LOG_WARN,
               "qwen3_asr run: output truncated at %d tokens — decode reached the generation budget before "
               "end-of-stream; the transcript may be incomplete.",
               int(tokens.size()));
  } else {
    tokens.pop_back();
  }
  s->raw_text = m->tok.decode(tokens.data(), tokens.size());
  parse_output(s->raw_text, forced, &s->text, &s->language);
  s->phase_us[2] = lap();
  s->timestamp_kind = 0;
  s->valid = true;
  ResultSegment seg;
  seg.text = s->text;
  seg.end_ms = int64_t(n_samples) * 1000 / std::max(hp.fe.sample_rate, 1);
  s->segments.push_back(std::move(seg));
  return s->truncated ? VOCRIN_STATUS_OUTPUT_TRUNCATED : VOCRIN_STATUS_OK;
}

namespace {

// Every utterance encoded, prefilled and decoded together.
vocrin_status run_batched(QwenAsrSession* s, const QwenAsrModel* m, const float* const* pcm, const int32_t* n,
                          int32_t B, const vocrin_run_params* params) {
  const HParams& hp = m->hparams;
  std::vector<int32_t> suffix;
  const bool forced = params != nullptr && params->language != nullptr && params->language[0] != '\0';
  if (forced)
    if (vocrin_status st = render_language_hint(m->tok, params->language, &suffix); st != VOCRIN_STATUS_OK) return st;
  std::vector<vocrin_status> status(static_cast<size_t>(B), VOCRIN_STATUS_INVALID_ARGUMENT);
  std::vector<bool> valid;
  std::vector<std::vector<float>> enc;
  std::vector<int32_t> T_enc;
  int64_t mel_us = 0, enc_us = 0;
  if (vocrin_status st = encode_all_batched(s, m, pcm, n, B, &valid, &enc, &T_enc, &mel_us, &enc_us);
      st != VOCRIN_STATUS_OK)
    return st;
  const int32_t P = hp.dec.max_position_embeddings;
  const int32_t ctx = s->n_ctx > 0 && s->n_ctx < P ? s->n_ctx : P;
  std::vector<std::vector<int32_t>> prompts(static_cast<size_t>(B));
  int32_t T_max = 0, E = 0, prefix = 0;
  for (int32_t b = 0; b < B; ++b) {
    if (!valid[size_t(b)]) continue;
    std::vector<int64_t> at;
    build_prompt(hp, m->chat, T_enc[size_t(b)], forced ? &suffix : nullptr, &prompts[size_t(b)], &at);
    const int32_t T = int32_t(prompts[size_t(b)].size());
    if (T + kGenerationReserve > ctx) {
      log_printf(VOCRIN_LOG_ERROR,
                 "qwen3_asr run_batch: utterance %d input too long — %d audio + %d prompt tokens exceed the %d-token "
                 "context. See vocrin_capabilities.max_audio_ms.",
                 b, T_enc[size_t(b)], T - T_enc[size_t(b)], ctx);
      valid[size_t(b)] = false;
      status[size_t(b)] = VOCRIN_STATUS_INPUT_TOO_LONG;
      continue;
    }
    T_max = std::max(T_max, T);
    E = std::max(E, T_enc[size_t(b)]);
    prefix = at.empty() ? 0 : int32_t(at.front());
  }
  const int32_t n_valid = int32_t(std::count(valid.begin(), valid.end(), true));
  if (n_valid == 0) {
    for (int32_t b = 0; b < B; ++b) {
      RunResult r;
      r.status = status[size_t(b)];
      s->batch_results.push_back(std::move(r));
    }
    return VOCRIN_STATUS_OK;
  }
  const int32_t budget = generation_budget(m->ms_per_audio_token, E, ctx - T_max);
  const int32_t cap = kv_cap(T_max + budget, ctx);
  causal_lm::KvCache& kv = s->kv_batched;
  if (kv.buffer != nullptr && s->batched_n == B && s->batched_cap == cap) {
    ggml_backend_buffer_clear(kv.buffer, 0);
  } else {
    kv.release();
    const auto& d = hp.dec;
    if (!causal_lm::kv_init_batched(&kv, m->placement.primary, cap, d.n_kv_heads, d.head_dim, d.n_layers,
                                    s->kv_type == 1 ? 0 : 1, B)) {
      log_printf(VOCRIN_LOG_ERROR,
                 "qwen3_asr run_batch: batched KV cache allocation failed (n_ctx=%d x %d utterances) — out of memory. "
                 "Lower vocrin_session_params.n_ctx or the batch size.",
                 cap, B);
      return VOCRIN_STATUS_OUT_OF_MEMORY;
    }
    s->batched_n = B;
    s->batched_cap = cap;
  }
  std::vector<int32_t> first;
  if (vocrin_status st = prefill_batched(s, m, valid, prompts, prefix, enc, T_enc, &first); st != VOCRIN_STATUS_OK)
    return st;
  causal_lm::DecodeState state;
  state.active = valid;
  state.token = first;
  state.position.assign(size_t(B), 0);
  std::vector<std::vector<int32_t>> tokens(static_cast<size_t>(B));
  for (int32_t b = 0; b < B; ++b)
    if (valid[size_t(b)]) {
      state.position[size_t(b)] = int32_t(prompts[size_t(b)].size());
      tokens[size_t(b)] = {first[size_t(b)]};
    }
  EncDecStepIO io;
  if (vocrin_status st = build_step_graph_batched(s, m, cap, B, &io); st != VOCRIN_STATUS_OK) return st;
  causal_lm::DecodeStats stats;
  std::vector<bool> truncated;
  if (vocrin_status st = causal_lm::batched_greedy_decode(s, s->sched, io, B, cap, m->eos, budget, &state, &tokens,
                                                           &stats, &truncated);
      st != VOCRIN_STATUS_OK)
    return st;
  const int64_t share = std::max(n_valid, 1);
  for (int32_t b = 0; b < B; ++b) {
    RunResult r;
    if (!valid[size_t(b)]) {
      r.status = status[size_t(b)];
      s->batch_results.push_back(std::move(r));
      continue;
    }
    std::vector<int32_t>& t = tokens[size_t(b)];
    if (!t.empty() && t.back() == m->eos) t.pop_back();
    r.raw_text = m->tok.decode(t.data(), t.size());
    parse_output(r.raw_text, forced, &r.text, &r.language);
    r.timestamp_kind = 0;
    r.valid = true;
    ResultSegment seg;
    seg.text = r.text;
    seg.end_ms = int64_t(n[b]) * 1000 / std::max(hp.fe.sample_rate, 1);
    r.segments.push_back(std::move(seg));
    r.status = truncated[size_t(b)] ? VOCRIN_STATUS_OUTPUT_TRUNCATED : VOCRIN_STATUS_OK;
    if (truncated[size_t(b)]) s->truncated = 1;
    r.phase_us[0] = mel_us / share;
    r.phase_us[1] = enc_us / share;
    r.phase_us[2] = stats.elapsed_us / share;
    s->batch_results.push_back(std::move(r));
  }
  return VOCRIN_STATUS_OK;
}

}  // namespace

vocrin_status run_batch(vocrin_session* session, const float* const* pcm, const int32_t* n_samples,
                        int32_t n_utterances, const vocrin_run_params* params) {
  auto* s = dynamic_cast<QwenAsrSession*>(session);
  if (s == nullptr || pcm == nullptr || n_samples == nullptr || n_utterances < 1 || s->model == nullptr ||
      s->model->placement.backends.empty() || static_cast<const QwenAsrModel*>(s->model)->mel == nullptr)
    return VOCRIN_STATUS_INVALID_ARGUMENT;
  debug::dump_dir_enabled();
  if (s->decoder_use_flash && n_utterances > 1 && !debug::dump_active())
    return run_batched(s, static_cast<const QwenAsrModel*>(s->model), pcm, n_samples, n_utterances, params);
  for (int32_t i = 0; i < n_utterances; ++i) {
    if (graph::abort_requested(s)) return VOCRIN_STATUS_ABORTED;
    if (pcm[i] == nullptr || n_samples[i] <= 0) {
      RunResult r;
      r.status = VOCRIN_STATUS_INVALID_ARGUMENT;
      s->batch_results.push_back(std::move(r));
      continue;
    }
    s->reset_result();
    s->aborted = s->truncated = 0;
    const vocrin_status st = run(s, pcm[i], n_samples[i], params);
    if (st == VOCRIN_STATUS_ABORTED) return st;
    // A truncated run keeps the text it made.
    if (st == VOCRIN_STATUS_OK || st == VOCRIN_STATUS_OUTPUT_TRUNCATED) {
      s->batch_results.push_back(snapshot_result(s, st));
    } else {
      RunResult r;
      r.status = st;
      s->batch_results.push_back(std::move(r));
    }
  }
  return VOCRIN_STATUS_OK;
}

}  // namespace vocrin::qwen3_asr
