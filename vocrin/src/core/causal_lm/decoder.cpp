/*
 * Builds the ggml graphs that run a decoder over token ids and audio embeddings, with host code
 * that fills their inputs, sizes and reuses the cache and loops over single steps. The builders
 * share one path: embed the ids, merge the audio rows, scale, run the layers against the cache,
 * then normalise and project to logits. The cache tensors carry the state between graphs, so a
 * prefill has to be computed before a step or chunk graph reads its rows. On bad arguments the
 * builders log and hand back a null graph or false, which callers check before setting inputs.
 */
#include "core/causal_lm/decoder.h"

#include <algorithm>
#include <cmath>

#include "core/debug_dump.h"
#include "core/graph/blocks/norm.h"
#include "core/graph/compute.h"
#include "core/graph/head.h"
#include "core/graph/tap.h"
#include "core/logging.h"

namespace vocrin::causal_lm {
namespace {

using graph::input;

// Null passes through, so optional tensors need no check at the call.
ggml_tensor* keep(ggml_tensor* t, const char* name) {
  if (t == nullptr) return nullptr;
  ggml_set_name(t, name);
  return debug::keep_for_dump(t);
}

ggml_fp16_t f16(float v) { return ggml_fp32_to_fp16(v); }

// A factor of exactly 1 adds no node to the graph.
ggml_tensor* scaled(ggml_context* ctx, ggml_tensor* x, float s) { return s != 1.0f ? ggml_scale(ctx, x, s) : x; }

// Without a separate output matrix the token embedding table doubles as the projection. The norm
// is left to the caller, because build_prefill_graph taps the normed rows before projecting them.
ggml_tensor* head_of(ggml_context* ctx, const Decoder& d, ggml_tensor* x) {
  return scaled(ctx, graph::tied_logits(ctx, x, d.output != nullptr ? d.output : d.token_embd), d.logits_scale);
}

}  // namespace

ggml_tensor* decoder_head(ggml_context* ctx, const Decoder& d, ggml_tensor* x) {
  x = graph::rms_norm(ctx, x, d.output_norm, d.hp.rms_eps);
  return head_of(ctx, d, x);
}

PrefillGraph build_prefill_graph(ggml_context* ctx, const Decoder& d, const KvCache& kv, const PrefillSpec& sp) {
  PrefillGraph g;
  const int32_t T = sp.T, A = sp.A;
  if (ctx == nullptr || T < 1 || A < 0) {
    log_printf(VOCRIN_LOG_ERROR, "%s decoder: invalid arg (T_prompt=%d, T_audio=%d)", d.who, T, A);
    return g;
  }
  const bool add = sp.audio == AudioRows::add;
  // Adding audio needs one row per prompt position, or none at all. Splicing needs the three spans
  // to fill the prompt exactly: prefix 4, audio 10 and suffix 3 fit T = 17.
  if (add ? (A != 0 && A != T) : (sp.prefix < 0 || sp.suffix < 0 || sp.prefix + A + sp.suffix != T)) {
    log_printf(VOCRIN_LOG_ERROR, "%s decoder: prefix_len(%d) + T_audio(%d) + suffix_len(%d) != T_prompt(%d)", d.who,
               sp.prefix, A, sp.suffix, T);
    return g;
  }
  if (kv.k == nullptr || kv.v == nullptr) {
    log_printf(VOCRIN_LOG_ERROR, "%s decoder: kv_cache not initialized", d.who);
    return g;
  }
  if (kv.n_ctx < T) {
    log_printf(VOCRIN_LOG_ERROR, "%s decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d", d.who, T, kv.n_ctx);
    return g;
  }
  const int64_t h = d.token_embd->ne[0];
  g.ids = input(ctx, GGML_TYPE_I32, T, 1, "dec.input_ids");
  if (A > 0) g.audio = input(ctx, GGML_TYPE_F32, h, A, "dec.audio_in");
  g.positions = input(ctx, GGML_TYPE_I32, T, 1, "dec.positions");
  g.mask = input(ctx, GGML_TYPE_F16, T, T, "dec.attn_mask");
  g.graph = graph::new_graph(ctx, 16384, d.who);
  if (g.graph == nullptr) return g;
  // All T ids are looked up, also those under spliced audio. Their rows are dropped below, but the
  // ids still have to be valid table indexes.
  ggml_tensor* emb = ggml_get_rows(ctx, d.token_embd, ggml_reshape_1d(ctx, g.ids, T));  // [h, T]
  g.token_rows = keep(emb, "dec.token_emb");
  ggml_tensor* x = emb;
  if (A > 0 && add) {
    x = ggml_add(ctx, emb, g.audio);
  } else if (A > 0) {
    x = g.audio;
    if (sp.prefix > 0) x = ggml_concat(ctx, ggml_cont(ctx, ggml_view_2d(ctx, emb, h, sp.prefix, emb->nb[1], 0)), x, 1);
    // The suffix rows keep their prompt offset: with prefix 4 and 10 audio rows the view starts at
    // row 14 of the embeddings.
    if (sp.suffix > 0)
      x = ggml_concat(ctx, x,
                      ggml_cont(ctx, ggml_view_2d(ctx, emb, h, sp.suffix, emb->nb[1], emb->nb[1] * size_t(sp.prefix + A))),
                      1);
  }
  g.embedded = keep(x, "dec.audio_injected");
  // Scaling comes after the merge, so audio rows are multiplied by embed_scale just like text
  // rows. The other builders keep this order, which treats audio alike in prefill and steps.
  x = scaled(ctx, x, d.embed_scale);
  const size_t L = d.layers.size();
  // The final block may drop all but the last position only when logits are not wanted for each
  // row. before_head then holds a single row too.
  const bool reduce = sp.reduce_last && !sp.all_logits;
  char name[48];
  for (size_t l = 0; l < L; ++l) {
    PrefillOptions o;
    o.use_flash = sp.flash;
    o.last_only = reduce && l + 1 == L;
    x = block_prefill(ctx, g.graph, x, d.layers[l], d.hp, kv, int32_t(l), T, g.mask, ggml_reshape_1d(ctx, g.positions, T),
                      o, 1);
    if (x == nullptr) return PrefillGraph{};
    // With 12 layers the taps are 0, 6 and 11; with 2, layer 1 is both middle and last; with 1,
    // layer 0 also serves as last.
    const bool first = l == 0, mid = l >= 1 && l == L / 2, last = l >= 1 && l + 1 == L;
    if (first || mid || last) {
      std::snprintf(name, sizeof name, "dec.block.%d.out", int(l));
      keep(x, name);
    }
    if (first) g.layer0 = x;
    if (mid) g.layer_mid = x;
    if (last || (first && L == 1)) g.layer_last = x;
  }
  x = graph::rms_norm(ctx, x, d.output_norm, d.hp.rms_eps);
  g.before_head = keep(x, "dec.out_before_head");
  // Skipped when the final block has already reduced to one row; otherwise the last row is cut out
  // here so that the head projects a single position.
  if (!sp.all_logits && x->ne[1] > 1) x = ggml_cont(ctx, ggml_view_2d(ctx, x, h, 1, x->nb[1], x->nb[1] * size_t(x->ne[1] - 1)));
  ggml_tensor* logits = head_of(ctx, d, x);
  if (!sp.all_logits) logits = ggml_reshape_1d(ctx, logits, logits->ne[0]);
  g.logits = keep(logits, sp.logits_name);
  ggml_set_output(g.logits);
  ggml_build_forward_expand(g.graph, g.logits);
  // The taps are added as roots of their own. When spliced audio covers the whole prompt, the
  // token rows do not lead to the logits and would otherwise be left out of the graph.
  for (ggml_tensor* t : {g.token_rows, g.embedded, g.layer0, g.layer_mid, g.layer_last, g.before_head})
    if (t != nullptr) ggml_build_forward_expand(g.graph, t);
  return g;
}

// Builds the one-token graph that greedy_steps reruns with new inputs. The mask width is fixed at
// n_kv, so a growing sequence shows only in the open mask cells and in the row written.
StepGraph build_step_graph(ggml_context* ctx, const Decoder& d, const KvCache& kv, int32_t n_kv, bool flash,
                           bool audio) {
  StepGraph g;
  if (ctx == nullptr || n_kv < 1) {
    log_printf(VOCRIN_LOG_ERROR, "%s step: invalid arg (max_n_kv=%d)", d.who, n_kv);
    return g;
  }
  if (kv.k == nullptr || kv.v == nullptr) {
    log_printf(VOCRIN_LOG_ERROR, "%s step: kv_cache not initialized", d.who);
    return g;
  }
  if (kv.n_ctx < n_kv) {
    log_printf(VOCRIN_LOG_ERROR, "%s step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", d.who, n_kv, kv.n_ctx);
    return g;
  }
  g.id = input(ctx, GGML_TYPE_I32, 1, 1, "step.input_id");
  if (audio) g.audio = input(ctx, GGML_TYPE_F32, d.token_embd->ne[0], 1, "step.audio_in");
  g.position = input(ctx, GGML_TYPE_I32, 1, 1, "step.position");
  g.row = input(ctx, GGML_TYPE_I64, 1, 1, "step.kv_idx");
  g.mask = input(ctx, GGML_TYPE_F16, n_kv, 1, "step.mask");
  g.graph = graph::new_graph(ctx, 8192, d.who);
  if (g.graph == nullptr) return g;
  ggml_tensor* x = ggml_get_rows(ctx, d.token_embd, ggml_reshape_1d(ctx, g.id, 1));
  if (g.audio != nullptr) x = ggml_add(ctx, x, g.audio);
  x = scaled(ctx, x, d.embed_scale);
  for (size_t l = 0; l < d.layers.size(); ++l)
    x = block_step(ctx, g.graph, x, d.layers[l], d.hp, kv, int32_t(l), n_kv, g.mask, ggml_reshape_1d(ctx, g.position, 1),
                   ggml_reshape_1d(ctx, g.row, 1), flash);
  // The reshape does not trim: the head's element count must equal vocab, or the number of
  // embedding rows when vocab is not set.
  g.logits = ggml_reshape_1d(ctx, decoder_head(ctx, d, x), d.vocab > 0 ? d.vocab : d.token_embd->ne[1]);
  ggml_set_name(g.logits, "step.logits");
  debug::keep_for_dump(g.logits);
  // With the argmax inside the graph, only one int32 per step has to be read back.
  g.argmax = ggml_argmax(ctx, g.logits);
  ggml_set_name(g.argmax, "step.argmax");
  ggml_set_output(g.argmax);
  ggml_build_forward_expand(g.graph, g.argmax);
  g.n_kv = n_kv;
  return g;
}

// Runs T tokens at once over a cache that may already hold earlier rows and yields one argmax per
// token. The caller chooses through rows where the keys and values land, and gives each token its
// own n_kv mask cells.
ChunkGraph build_chunk_graph(ggml_context* ctx, const Decoder& d, const KvCache& kv, int32_t T, int32_t n_kv,
                             bool flash, bool audio) {
  ChunkGraph g;
  if (ctx == nullptr || T < 1 || n_kv < 1 || kv.k == nullptr || kv.v == nullptr || kv.n_ctx < n_kv) {
    log_printf(VOCRIN_LOG_ERROR, "%s verify: invalid arg (T_verify=%d max_n_kv=%d)", d.who, T, n_kv);
    return g;
  }
  g.ids = input(ctx, GGML_TYPE_I32, T, 1, "verify.input_ids");
  if (audio) g.audio = input(ctx, GGML_TYPE_F32, d.token_embd->ne[0], T, "verify.audio");
  g.positions = input(ctx, GGML_TYPE_I32, T, 1, "verify.positions");
  g.rows = input(ctx, GGML_TYPE_I64, T, 1, "verify.kv_idx");
  g.mask = input(ctx, GGML_TYPE_F16, n_kv, T, "verify.mask");
  g.graph = graph::new_graph(ctx, 8192, d.who);
  if (g.graph == nullptr) return g;
  ggml_tensor* x = ggml_get_rows(ctx, d.token_embd, ggml_reshape_1d(ctx, g.ids, T));
  if (g.audio != nullptr) x = ggml_add(ctx, x, g.audio);
  x = scaled(ctx, x, d.embed_scale);
  for (size_t l = 0; l < d.layers.size(); ++l) {
    x = block_chunk(ctx, g.graph, x, d.layers[l], d.hp, kv, int32_t(l), T, n_kv, g.mask,
                    ggml_reshape_1d(ctx, g.positions, T), ggml_reshape_1d(ctx, g.rows, T), flash);
    if (x == nullptr) return ChunkGraph{};
  }
  g.logits = decoder_head(ctx, d, x);
  ggml_set_name(g.logits, "verify.logits");
  g.argmax = ggml_argmax(ctx, g.logits);
  ggml_set_name(g.argmax, "verify.argmax");
  ggml_set_output(g.argmax);
  ggml_build_forward_expand(g.graph, g.argmax);
  g.T = T;
  g.n_kv = n_kv;
  return g;
}

// Chunks have to be computed in ascending order, because each attends over rows 0 to from - 1,
// which earlier chunks wrote to the cache.
PrefillChunkGraph build_prefill_chunk_graph(ggml_context* ctx, const Decoder& d, const KvCache& kv, int32_t from,
                                            int32_t L, int32_t P, int32_t A, bool flash, bool logits) {
  PrefillChunkGraph g;
  const int32_t e = from + L;
  if (ctx == nullptr || L < 1 || from < 0 || kv.k == nullptr || kv.v == nullptr) {
    log_printf(VOCRIN_LOG_ERROR, "%s decoder: invalid chunk (T_chunk=%d max_n_kv=%d)", d.who, L, e);
    return g;
  }
  if (kv.n_ctx < e) {
    log_printf(VOCRIN_LOG_ERROR, "%s decoder: max_n_kv=%d exceeds kv_cache.n_ctx=%d", d.who, e, kv.n_ctx);
    return g;
  }
  g.from = from;
  g.L = L;
  // The window is cut against P text rows, A audio rows and the text after them. With P = 4 and A
  // = 10, from = 2 and L = 8 give 2 text rows before, 6 audio rows and 0 after; from = 10 and L =
  // 7 give 0, 4 and 3.
  g.before = std::max(std::min(P, e) - from, 0);
  g.n_audio = std::max(std::min(P + A, e) - std::max(from, P), 0);
  g.after = L - g.before - g.n_audio;
  const int64_t h = d.token_embd->ne[0];
  // A window wholly within the audio gets no id tensor and one without audio gets no audio tensor,
  // so the input setter tests both for null.
  if (g.before + g.after > 0) g.ids = input(ctx, GGML_TYPE_I32, L, 1, "dec.chunk.input_ids");
  if (g.n_audio > 0) g.audio = input(ctx, GGML_TYPE_F32, h, g.n_audio, "dec.chunk.enc_out");
  g.positions = input(ctx, GGML_TYPE_I32, L, 1, "dec.chunk.positions");
  g.rows = input(ctx, GGML_TYPE_I64, L, 1, "dec.chunk.kv_idx");
  g.mask = input(ctx, GGML_TYPE_F16, e, L, "dec.chunk.attn_mask");
  g.graph = graph::new_graph(ctx, 16384, d.who);
  if (g.graph == nullptr) return g;
  ggml_tensor* emb = g.ids != nullptr ? ggml_get_rows(ctx, d.token_embd, ggml_reshape_1d(ctx, g.ids, L)) : nullptr;
  ggml_tensor* x = nullptr;
  auto append = [&](ggml_tensor* part) { x = x == nullptr ? part : ggml_concat(ctx, x, part, 1); };
  if (g.before > 0) append(ggml_view_2d(ctx, emb, h, g.before, emb->nb[1], 0));
  if (g.n_audio > 0) append(g.audio);
  // The text ids are packed without a gap for the audio, so the rows after it start at index
  // before, not at before + n_audio. set_prefill_chunk_inputs fills the ids in the same packing.
  if (g.after > 0) append(ggml_view_2d(ctx, emb, h, g.after, emb->nb[1], emb->nb[1] * size_t(g.before)));
  x = scaled(ctx, x, d.embed_scale);
  for (size_t l = 0; l < d.layers.size(); ++l) {
    x = block_chunk(ctx, g.graph, x, d.layers[l], d.hp, kv, int32_t(l), L, e, g.mask,
                    ggml_reshape_1d(ctx, g.positions, L), ggml_reshape_1d(ctx, g.rows, L), flash);
    if (x == nullptr) return PrefillChunkGraph{};
  }
  if (logits) {
    // Only row L - 1 goes through the head, since the next token is predicted from the last
    // position.
    x = ggml_view_2d(ctx, x, x->ne[0], 1, x->nb[1], x->nb[1] * size_t(L - 1));
    g.logits = ggml_reshape_1d(ctx, decoder_head(ctx, d, x), d.vocab > 0 ? d.vocab : d.token_embd->ne[1]);
    ggml_set_name(g.logits, "dec.logits_raw");
    ggml_set_output(g.logits);
    ggml_build_forward_expand(g.graph, g.logits);
  } else {
    // Without a head, the last block's output closes the graph and pulls in the layers it depends
    // on.
    ggml_build_forward_expand(g.graph, x);
  }
  return g;
}

// prompt and audio are the whole prompt and the whole audio, not the window's share. The graph's
// tensors need their memory before this call, since the values are written straight into them.
void set_prefill_chunk_inputs(const PrefillChunkGraph& g, int64_t d, const std::vector<int32_t>& prompt,
                              const float* audio, int32_t P) {
  const int32_t e = g.from + g.L;
  if (g.ids != nullptr) {
    // The text ids sit before and after the audio rows: the audio's ids are left out.
    std::vector<int32_t> t;
    for (int32_t i = 0; i < g.before; ++i) t.push_back(prompt[size_t(g.from + i)]);
    // Prompt indexes are absolute: a window ending at e = 17 with 3 rows after the audio takes
    // prompt[14] to prompt[16].
    for (int32_t i = 0; i < g.after; ++i) t.push_back(prompt[size_t(e - g.after + i)]);
    // The zero tail only pads the tensor to L ids; the builder does not use the rows looked up for
    // it.
    t.resize(size_t(g.L), 0);
    ggml_backend_tensor_set(g.ids, t.data(), 0, t.size() * sizeof(int32_t));
  }
  // With P = 4, a window from 10 skips the 6 audio rows of earlier windows, while one from 2
  // starts at audio row 0.
  if (g.audio != nullptr)
    ggml_backend_tensor_set(g.audio, audio + size_t(std::max(g.from, P) - P) * size_t(d), 0, ggml_nbytes(g.audio));
  std::vector<int32_t> pos;
  std::vector<int64_t> rows;
  for (int32_t i = g.from; i < e; ++i) pos.push_back(i), rows.push_back(i);
  ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
  ggml_backend_tensor_set(g.rows, rows.data(), 0, rows.size() * sizeof(int64_t));
  std::vector<ggml_fp16_t> mask(size_t(e) * size_t(g.L));
  // In a window from 10 with L = 7 the first row sees 11 of the 17 cells and the last row sees all
  // of them.
  prefill_mask(mask.data(), e, g.L, g.from);
  ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
}

// Prompts of different lengths share one graph by padding on the right to T. When decoding
// continues from each prompt's own length, the padded cache rows stay masked until a step
// overwrites them.
BatchedPrefillGraph build_prefill_graph_batched(ggml_context* ctx, const Decoder& d, const KvCache& kv, int32_t T,
                                                int32_t B, bool flash) {
  BatchedPrefillGraph g;
  if (!flash || ctx == nullptr || T < 1 || B < 1 || kv.k == nullptr || kv.n_seq != B || kv.n_ctx < T) {
    log_printf(VOCRIN_LOG_ERROR, "%s prefill(batched): invalid arg", d.who);
    return g;
  }
  const int64_t h = d.token_embd->ne[0], TB = int64_t(T) * B;
  g.ids = input(ctx, GGML_TYPE_I32, T, B, "prefill.input_ids");
  g.overlay = input(ctx, GGML_TYPE_F32, h, TB, "prefill.audio_dense");
  g.keep = input(ctx, GGML_TYPE_F32, 1, TB, "prefill.keep_mask");
  g.positions = input(ctx, GGML_TYPE_I32, TB, 1, "prefill.positions");
  // One causal mask serves the whole batch: padding follows the real tokens, so no real row can
  // see it.
  g.mask = input(ctx, GGML_TYPE_F16, T, T, "prefill.mask");
  g.rows = input(ctx, GGML_TYPE_I64, T, B, "prefill.kv_idx");
  g.last = input(ctx, GGML_TYPE_I32, 1, B, "prefill.last_idx");
  g.graph = graph::new_graph(ctx, 16384, d.who);
  if (g.graph == nullptr) return g;
  ggml_tensor* x = ggml_get_rows(ctx, d.token_embd, ggml_reshape_1d(ctx, g.ids, TB));
  // On audio rows keep is 0 and overlay holds the audio; elsewhere keep is 1 and overlay is 0.
  // This replaces embeddings by data alone, so the graph does not depend on where each utterance
  // has its audio.
  x = ggml_reshape_3d(ctx, scaled(ctx, ggml_add(ctx, ggml_mul(ctx, x, g.keep), g.overlay), d.embed_scale), h, T, B);
  for (size_t l = 0; l < d.layers.size(); ++l) {
    x = block_prefill_batched(ctx, g.graph, x, d.layers[l], d.hp, kv, int32_t(l), T, B,
                              ggml_reshape_4d(ctx, g.mask, T, T, 1, 1), ggml_reshape_1d(ctx, g.positions, TB), g.rows,
                              true);
    if (x == nullptr) {
      log_printf(VOCRIN_LOG_ERROR, "%s prefill(batched): block %d failed", d.who, int(l));
      return BatchedPrefillGraph{};
    }
  }
  x = ggml_reshape_2d(ctx, ggml_get_rows(ctx, x, g.last), h, B);  // each utterance's last prompt row
  g.logits = decoder_head(ctx, d, x);
  ggml_set_name(g.logits, "prefill.logits");
  g.argmax = ggml_argmax(ctx, g.logits);
  ggml_set_name(g.argmax, "prefill.argmax");
  ggml_set_output(g.argmax);
  ggml_build_forward_expand(g.graph, g.argmax);
  return g;
}

// Token t of utterance b sits at b * T + t: with T = 20, token 3 of utterance 2 is at 43. prompts
// must have the graph's B entries of at most T ids each, and each audio span must fit in its
// utterance's T rows.
void set_prefill_batched_inputs(const BatchedPrefillGraph& g, int64_t d, int32_t T,
                                const std::vector<std::vector<int32_t>>& prompts,
                                const std::vector<const float*>& audio, const std::vector<int32_t>& audio_at,
                                const std::vector<int32_t>& n_audio) {
  const size_t B = prompts.size(), TB = size_t(T) * B, h = size_t(d);
  std::vector<int32_t> ids(TB, 0), pos(TB), last(B, 0);
  std::vector<float> overlay(TB * h, 0.0f), keep_mask(TB, 1.0f);
  std::vector<int64_t> rows(TB);
  for (size_t b = 0; b < B; ++b) {
    for (int32_t t = 0; t < T; ++t) {
      pos[b * size_t(T) + size_t(t)] = t;
      rows[b * size_t(T) + size_t(t)] = t;
    }
    const auto& p = prompts[b];
    // An empty prompt keeps zero ids and last row 0. Its slot still yields a token, which the
    // caller has to ignore.
    if (p.empty()) continue;
    std::copy(p.begin(), p.end(), ids.begin() + long(b * size_t(T)));
    for (int32_t t = 0; t < n_audio[b] && audio[b] != nullptr; ++t) {
      const size_t at = b * size_t(T) + size_t(audio_at[b] + t);
      keep_mask[at] = 0.0f;
      std::copy_n(audio[b] + size_t(t) * h, h, overlay.begin() + long(at * h));
    }
    last[b] = int32_t(p.size()) - 1;
  }
  ggml_backend_tensor_set(g.ids, ids.data(), 0, ids.size() * sizeof(int32_t));
  ggml_backend_tensor_set(g.overlay, overlay.data(), 0, overlay.size() * sizeof(float));
  ggml_backend_tensor_set(g.keep, keep_mask.data(), 0, keep_mask.size() * sizeof(float));
  ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
  std::vector<ggml_fp16_t> mask(size_t(T) * size_t(T));
  prefill_mask(mask.data(), T, T, 0);
  ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
  ggml_backend_tensor_set(g.rows, rows.data(), 0, rows.size() * sizeof(int64_t));
  ggml_backend_tensor_set(g.last, last.data(), 0, last.size() * sizeof(int32_t));
}

// Fills io with the inputs that batched_greedy_decode requires. After a false return io may be
// partly set and must not be run.
bool build_step_graph_batched(ggml_context* ctx, const Decoder& d, const KvCache& kv, int32_t n_kv, int32_t B,
                              bool flash, EncDecStepIO* io, ggml_tensor** audio) {
  if (!flash || ctx == nullptr || io == nullptr || n_kv < 1 || B < 1 || kv.k == nullptr || kv.n_seq != B ||
      kv.n_ctx < n_kv) {
    log_printf(VOCRIN_LOG_ERROR, "%s step(batched): invalid arg", d.who);
    return false;
  }
  io->tokens = input(ctx, GGML_TYPE_I32, B, 1, "step.input_ids");
  io->positions = input(ctx, GGML_TYPE_I32, B, 1, "step.position");
  io->kv_slots = input(ctx, GGML_TYPE_I64, 1, B, "step.kv_idx");
  io->kq_mask = input(ctx, GGML_TYPE_F16, n_kv, 1, 1, B, "step.mask");
  io->graph = graph::new_graph(ctx, 8192, d.who);
  if (io->graph == nullptr) return false;
  ggml_tensor* x = ggml_get_rows(ctx, d.token_embd, ggml_reshape_1d(ctx, io->tokens, B));
  if (audio != nullptr) {
    *audio = input(ctx, GGML_TYPE_F32, d.token_embd->ne[0], B, "step.audio_in");
    // The sum covers all B rows, so an utterance without audio at this step needs a row of zeros.
    x = ggml_add(ctx, x, *audio);
  }
  x = scaled(ctx, x, d.embed_scale);
  for (size_t l = 0; l < d.layers.size(); ++l) {
    x = block_step_batched(ctx, io->graph, x, d.layers[l], d.hp, kv, int32_t(l), n_kv, B, io->kq_mask,
                           ggml_reshape_1d(ctx, io->positions, B), io->kv_slots, true);
    if (x == nullptr) {
      log_printf(VOCRIN_LOG_ERROR, "%s step(batched): block %d build failed", d.who, int(l));
      return false;
    }
  }
  ggml_tensor* logits = decoder_head(ctx, d, ggml_reshape_2d(ctx, x, x->ne[0], B));
  ggml_set_name(logits, "step.logits");
  io->next_tokens = ggml_argmax(ctx, logits);
  ggml_set_name(io->next_tokens, "step.argmax");
  ggml_set_output(io->next_tokens);
  ggml_build_forward_expand(io->graph, io->next_tokens);
  return true;
}

// The strict comparison keeps the lowest index on ties, and a NaN gives way to the first real
// number: {NaN, 1, 3, 3} yields 2. Empty or all-NaN input yields 0.
int32_t greedy_token(const float* logits, size_t n) {
  int32_t best = 0;
  for (size_t i = 1; i < n; ++i)
    if (logits[i] > logits[size_t(best)] || (std::isnan(logits[size_t(best)]) && !std::isnan(logits[i])))
      best = int32_t(i);
  return best;
}

// Turns the audio length into a token limit: 80 ms and 500 audio tokens give 80 * 500 / 1000 * 12
// = 480, while 100 audio tokens give 96, which is raised to 256.
int32_t generation_budget(double ms_per_token, int32_t n_audio, int32_t room) {
  int32_t budget = 0;
  if (n_audio >= 1) {
    if (ms_per_token > 0.0) {
      // The cap is applied while the value is still a double, because converting one beyond the
      // int32 range is undefined.
      const double b = std::min(ms_per_token * double(n_audio) / 1000.0 * 12.0, 2147483647.0);
      budget = b > 0.0 ? int32_t(b) : 0;
    } else {
      budget = n_audio;
    }
  }
  budget = std::max(budget, 256);
  // room is applied after the floor and so wins over it: with room 200 the budget is 200, and a
  // negative room ends as 0.
  budget = std::min(budget, room);
  return std::max(budget, 0);
}

// A need of 3000 gives 4096, or 3500 when that is the cap. The result can be below need if cap is,
// so callers compare the two. The 64-bit counter lets the doubling pass the int32 range.
int32_t pow2_capacity(int32_t need, int32_t cap) {
  int64_t c = 1024;
  while (c < need) c *= 2;
  return int32_t(std::min<int64_t>(c, cap));
}

bool ensure_cache(KvCache* kv, ggml_backend_t backend, int32_t cap, int64_t kv_heads, int64_t head_dim,
                  int64_t layers, int32_t kv_type) {
  // release keeps n_ctx, so the buffer test is what tells a live cache from a freed one. Heads,
  // layers and type are not compared: a cache passed in again must belong to the same model.
  if (kv->buffer != nullptr && kv->n_seq == 1 && kv->n_ctx >= cap) {
    ggml_backend_buffer_clear(kv->buffer, 0);
    kv->n_used = kv->n_past = 0;
    return true;
  }
  kv->release();
  return kv_init(kv, backend, cap, kv_heads, head_dim, layers, kv_type);
}

// Unlike ensure_cache, this reuses a cache only on an exact match of B and cap; a larger one is
// rebuilt.
bool ensure_batched_cache(KvCache* kv, int32_t* made_b, int32_t* made_cap, ggml_backend_t backend, int32_t B,
                          int32_t cap, int64_t kv_heads, int64_t head_dim, int64_t layers, int32_t kv_type) {
  if (kv->buffer != nullptr && *made_b == B && *made_cap == cap) {
    ggml_backend_buffer_clear(kv->buffer, 0);
    kv->n_used = kv->n_past = 0;
    return true;
  }
  // The recorded sizes are reset before allocating, so a failure leaves no record of the freed
  // cache.
  kv->release();
  *made_b = *made_cap = 0;
  if (!kv_init_batched(kv, backend, cap, kv_heads, head_dim, layers, kv_type, B)) return false;
  *made_b = B;
  *made_cap = cap;
  return true;
}

// Continues from a list that already holds the first generated token, with the prompt's rows 0 to
// T_prompt - 1 in the cache. budget counts the tokens already in the list, and on failure those
// produced so far stay there.
vocrin_status greedy_steps(vocrin_session* s, const StepGraph& g, int32_t T_prompt, int32_t budget, int32_t eos,
                           std::vector<int32_t>* tokens, const char* who, StepTimes* times,
                           const std::function<void(int32_t)>& after_step) {
  if (tokens->empty() || tokens->back() == eos) return VOCRIN_STATUS_OK;
  const int32_t n_kv = g.n_kv;
  std::vector<ggml_fp16_t> mask(size_t(n_kv), f16(-INFINITY));
  // With T_prompt = 10 and n_kv = 16, p runs from 10 to 15, at most six steps. A prompt that fills
  // n_kv gives none.
  const int32_t end = std::max(n_kv, T_prompt);
  for (int32_t p = T_prompt; int32_t(tokens->size()) < budget && p < end; ++p) {
    if (graph::abort_requested(s)) return VOCRIN_STATUS_ABORTED;
    graph::Lap lap;
    // The first step opens the prompt's rows and its own, 11 cells for T_prompt = 10; each later
    // step adds one cell.
    if (p == T_prompt) std::fill_n(mask.begin(), std::min(T_prompt + 1, n_kv), f16(0.0f));
    else mask[size_t(p)] = f16(0.0f);
    const int32_t tok = tokens->back(), pos = p;
    const int64_t row = p;
    ggml_backend_tensor_set(g.id, &tok, 0, sizeof tok);
    ggml_backend_tensor_set(g.position, &pos, 0, sizeof pos);
    ggml_backend_tensor_set(g.row, &row, 0, sizeof row);
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    const int64_t in_us = lap();
    ggml_status raw = GGML_STATUS_SUCCESS;
    if (vocrin_status st = graph::compute(s, g.graph, &raw); st != VOCRIN_STATUS_OK) {
      if (st == VOCRIN_STATUS_BACKEND_ERROR) log_printf(VOCRIN_LOG_ERROR, "%s run: step compute failed (%d)", who, int(raw));
      return st;
    }
    const int64_t compute_us = lap();
    int32_t next = 0;
    ggml_backend_tensor_get(g.argmax, &next, 0, sizeof next);
    // Times are added to what the caller passed in, so several runs can share one record.
    if (times != nullptr) {
      times->input_us += in_us;
      times->compute_us += compute_us;
      times->read_us += lap();
      times->compute.push_back(compute_us);
    }
    // The callback gets the step index from 0 and runs before the new token joins the list. The
    // end id is appended as well before the loop stops.
    if (after_step) after_step(p - T_prompt);
    tokens->push_back(next);
    if (next == eos) break;
  }
  return VOCRIN_STATUS_OK;
}

}  // namespace vocrin::causal_lm
