// The MOSS run: the audio path, the prompt with the audio rows at its placeholders, a single-shot or
// chunked prefill and greedy steps on the causal decoder, then the speaker-tagged text as the
// session's result. A batch runs its utterances one by one.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/graph/tap.h"
#include "core/debug_dump.h"
#include "core/graph/blocks/linear.h"
#include "core/graph/blocks/norm.h"
#include "core/graph/compute.h"
#include "core/logging.h"
#include "moss/moss.h"

namespace vocrin::moss {
namespace {

constexpr size_t kMiB = 1024 * 1024;
// Least room, in tokens, that a prompt has to leave for generation; run refuses a prompt that
// leaves less.
constexpr int32_t kReserve = 256;

using graph::input;

// The tied head over the last rows of x.
ggml_tensor* head(ggml_context* ctx, const MossModel& m, ggml_tensor* x) {
  // The rows are normalised first, then multiplied by the token embedding, which doubles as the
  // output matrix, without a bias. The product has one logit per vocabulary entry for every row of
  // x, so callers cut x down to the rows they need before the call.
  x = graph::rms_norm(ctx, x, m.weights.output_norm, m.hparams.dec.rms_norm_eps);
  return graph::linear(ctx, x, m.weights.token_embd, nullptr);
}

// Index of the largest logit. The strict comparison keeps the lowest index on a tie, so {1, 3, 3}
// gives 1, and an empty vector gives 0. It picks the first token from the prefill's logits; the
// later tokens come from ggml_argmax inside the step graph.
int32_t greedy(const std::vector<float>& logits) {
  int32_t best = 0;
  for (size_t i = 1; i < logits.size(); ++i)
    if (logits[i] > logits[size_t(best)]) best = int32_t(i);
  return best;
}

ggml_fp16_t f16(float v) { return ggml_fp32_to_fp16(v); }

// A session can narrow the model's context but not widen it. With 4096 positions in the model,
// n_ctx = 1000 gives 1000, while 0, a negative value or 8000 gives 4096.
int32_t context_of(const vocrin_session* s, const HParams& hp) {
  const int32_t P = hp.dec.max_position_embeddings;
  return s->n_ctx > 0 && s->n_ctx < P ? s->n_ctx : P;
}

// Prompt rows [from, from + r) through the decoder: one graph over the whole prompt (block_prefill)
// when `single`, else a chunk of rows written at their positions (block_chunk). Logits of the last
// row when `want_logits`.
vocrin_status prefill_rows(MossSession* s, const MossModel* m, const std::vector<int32_t>& ids,
                           const std::vector<int64_t>& audio_at, int32_t from, int32_t r, bool single,
                           bool want_logits, std::vector<float>* logits) {
  const int64_t h = m->hparams.dec.hidden_size;
  // Cache rows in use once this chunk is written, and so the width of its mask. A chunk of 100
  // rows from position 512 has 612 slots: the 512 rows of earlier chunks and its own 100.
  const int32_t slots = from + r;
  ggml_tensor *in = nullptr, *audio = nullptr, *keep = nullptr, *pos = nullptr, *rows = nullptr, *mask = nullptr,
              *out = nullptr;
  // The single-shot prefill's stages while dumping, every row through the last layer.
  const bool dumping = debug::dump_active(), stages = single && dumping;
  ggml_tensor *token_emb = nullptr, *injected = nullptr, *block0 = nullptr, *block_last = nullptr,
              *before_head = nullptr;
  // The build callback fills the tensor pointers declared above, the inputs callback writes
  // through them, and the code after run_step reads the outputs. They are captured by reference,
  // so they must outlive both callbacks.
  graph::GraphStep step;
  step.ctx_bytes = 16 * kMiB;
  step.build = [&](ggml_context* ctx, const graph::Tap&, ggml_cgraph*& gf) {
    // The second test catches a negative start, since slots is smaller than r just when from is
    // below zero.
    if (r < 1 || slots < r) {
      log_printf(VOCRIN_LOG_ERROR, "moss decoder: invalid chunk (T_chunk=%d max_n_kv=%d)", r, slots);
      return VOCRIN_STATUS_GGUF_LOAD_ERROR;
    }
    if (s->kv.buffer == nullptr) {
      log_printf(VOCRIN_LOG_ERROR, "moss decoder: kv_cache not initialized");
      return VOCRIN_STATUS_GGUF_LOAD_ERROR;
    }
    // The decoder writes cache rows up to slots - 1, so a shorter cache has to be refused before
    // any block is built.
    if (s->kv.n_ctx < slots) {
      log_printf(VOCRIN_LOG_ERROR, "moss decoder: max_n_kv=%d exceeds n_ctx=%d", slots, s->kv.n_ctx);
      return VOCRIN_STATUS_GGUF_LOAD_ERROR;
    }
    in = input(ctx, GGML_TYPE_I32, r, 1, single ? "dec.input_ids" : "dec.chunk.input_ids");
    audio = input(ctx, GGML_TYPE_F32, h, r, single ? "dec.audio_dense" : "dec.chunk.audio_dense");
    // One factor per prompt row, which ggml_mul spreads over the h values of that row.
    keep = input(ctx, GGML_TYPE_F32, 1, r, single ? "dec.keep_mask" : "dec.chunk.keep_mask");
    pos = input(ctx, GGML_TYPE_I32, r, 1, single ? "dec.positions" : "dec.chunk.positions");
    // The single-shot graph takes no row indices; its pointer stays null, and the inputs callback
    // tests for that.
    if (!single) rows = input(ctx, GGML_TYPE_I64, r, 1, "dec.chunk.kv_idx");
    mask = input(ctx, GGML_TYPE_F16, slots, r, single ? "dec.attn_mask" : "dec.chunk.attn_mask");
    gf = graph::new_graph(ctx, 16384, "moss decoder");
    if (gf == nullptr) return VOCRIN_STATUS_GGUF_LOAD_ERROR;
    ggml_tensor* x = ggml_get_rows(ctx, m->weights.token_embd, ggml_reshape_1d(ctx, in, r));
    if (stages) token_emb = debug::keep_for_dump(graph::set_name(x, "dec.token_emb"));
    // Audio replaces the embedding at a placeholder and is not mixed with it. A text row has keep
    // 1 and a zero audio row, so its embedding passes through; a placeholder has keep 0, so just
    // its audio row remains.
    x = ggml_add(ctx, ggml_mul(ctx, x, keep), audio);
    ggml_set_name(x, "dec.audio_injected");
    if (stages) injected = debug::keep_for_dump(x);
    const causal_lm::Hparams dh = m->dec.hp;
    const size_t L = m->weights.dec_layers.size();
    for (size_t l = 0; l < L; ++l) {
      const causal_lm::LayerWeights& lw = m->weights.dec_layers[l];
      if (single) {
        causal_lm::PrefillOptions o;
        o.use_flash = s->decoder_use_flash;
        // Logits need the last row alone, so the last layer may drop the others. Dumping turns
        // this off because the dumped stages cover the whole prompt.
        o.last_only = l + 1 == L && !stages;
        x = causal_lm::block_prefill(ctx, gf, x, lw, dh, s->kv, int32_t(l), r, mask, ggml_reshape_1d(ctx, pos, r), o,
                                     1);
        // In a decoder with one layer both tests hold for l = 0, so block0 and block_last are the
        // same tensor.
        if (stages && (l == 0 || l + 1 == L)) {
          char name[48];
          std::snprintf(name, sizeof name, "dec.block.%d.out", int(l));
          debug::keep_for_dump(graph::set_name(x, name));
          if (l == 0) block0 = x;
          if (l + 1 == L) block_last = x;
        }
      } else {
        // A chunk attends to the rows that earlier chunks left in the cache, hence slots beside r,
        // and stores its own keys and values at the given rows.
        x = causal_lm::block_chunk(ctx, gf, x, lw, dh, s->kv, int32_t(l), r, slots, mask,
                                   ggml_reshape_1d(ctx, pos, r), ggml_reshape_1d(ctx, rows, r), s->decoder_use_flash);
      }
    }
    if (want_logits && stages) {
      // The dump wants the normalised hidden state of every row, so the norm runs over the full x
      // here and the last row is cut out afterwards. The other branch cuts first and lets head()
      // do the norm.
      before_head = graph::rms_norm(ctx, x, m->weights.output_norm, m->hparams.dec.rms_norm_eps);
      debug::keep_for_dump(graph::set_name(before_head, "dec.out_before_head"));
      // A view of one row that starts ne[1] - 1 rows into the tensor: with 10 rows it skips 9
      // strides.
      x = ggml_view_2d(ctx, before_head, x->ne[0], 1, x->nb[1], before_head->nb[1] * size_t(x->ne[1] - 1));
      out = graph::linear(ctx, x, m->weights.token_embd, nullptr);
      ggml_set_name(out, "dec.logits_raw");
      ggml_set_output(out);
      ggml_build_forward_expand(gf, out);
      // These stages are expanded as well, so that they belong to the graph and can be read after
      // the run.
      for (ggml_tensor* t : {token_emb, injected, block0, block_last, before_head}) ggml_build_forward_expand(gf, t);
    } else if (want_logits) {
      // The chunk blocks return all r rows, while a last layer run with last_only may already have
      // left a single one, which needs no view.
      if (x->ne[1] > 1) x = ggml_view_2d(ctx, x, x->ne[0], 1, x->nb[1], x->nb[1] * size_t(x->ne[1] - 1));
      out = head(ctx, *m, x);
      ggml_set_name(out, "dec.logits_raw");
      ggml_set_output(out);
      ggml_build_forward_expand(gf, out);
    } else {
      // A chunk before the last has no head, but it must still run for the cache rows that later
      // chunks read, so the last layer's output becomes the end of the graph.
      ggml_build_forward_expand(gf, x);
    }
    return VOCRIN_STATUS_OK;
  };
  step.inputs = [&] {
    // The ids cover the whole prompt, so the copy starts at this chunk's first row.
    ggml_backend_tensor_set(in, ids.data() + from, 0, size_t(r) * sizeof(int32_t));
    // The defaults describe a chunk of text alone: zero audio rows and a keep factor of 1. The
    // loop below changes just the rows that hold placeholders.
    std::vector<float> dense(size_t(h) * size_t(r), 0.0f), k(size_t(r), 1.0f);
    for (size_t i = 0; i < audio_at.size(); ++i) {
      // audio_at holds positions in the whole prompt, and its index i is the audio row to place
      // there. In a chunk of 512 rows from 512, a placeholder at 600 lands in row 88, and one at
      // 300 gives a negative row and is skipped. s->audio must hold h floats for each entry.
      const int64_t row = audio_at[i] - from;
      if (row < 0 || row >= r) continue;
      std::copy_n(s->audio.begin() + long(i * size_t(h)), h, dense.begin() + long(row * h));
      k[size_t(row)] = 0.0f;
    }
    ggml_backend_tensor_set(audio, dense.data(), 0, dense.size() * sizeof(float));
    ggml_backend_tensor_set(keep, k.data(), 0, k.size() * sizeof(float));
    std::vector<int32_t> p;
    std::vector<int64_t> rw;
    // A row's position and its cache slot are the same number, so a chunk continues where the one
    // before it ended.
    for (int32_t i = from; i < slots; ++i) p.push_back(i), rw.push_back(i);
    ggml_backend_tensor_set(pos, p.data(), 0, p.size() * sizeof(int32_t));
    if (rows != nullptr) ggml_backend_tensor_set(rows, rw.data(), 0, rw.size() * sizeof(int64_t));
    std::vector<ggml_fp16_t> mk(size_t(slots) * size_t(r));
    // Passing from tells the mask how many slots were filled before this chunk.
    causal_lm::prefill_mask(mk.data(), slots, r, from);
    ggml_backend_tensor_set(mask, mk.data(), 0, mk.size() * sizeof(ggml_fp16_t));
  };
  step.messages = {"moss prefill: compute context failed", "moss run: scheduler creation failed",
                   "moss prefill: graph alloc failed", "moss run: prefill compute failed"};
  if (vocrin_status st = graph::run_step(s, step); st != VOCRIN_STATUS_OK) return st;
  if (stages) {
    debug::dump_tensor("dec.token_emb", token_emb, "dec.token_emb");
    debug::dump_tensor("dec.audio_injected", injected, "dec.audio_injected");
    debug::dump_tensor("dec.block.0.out", block0, "dec.block.0");
    // With one layer this tensor has already been dumped as block 0.
    if (block_last != block0) debug::dump_tensor(ggml_get_name(block_last), block_last, "dec.block.last");
    debug::dump_tensor("dec.out_before_head", before_head, "dec.out_before_head");
  }
  if (want_logits && dumping) debug::dump_tensor("dec.logits_raw", out, "dec.logits_raw");
  if (want_logits) {
    // The caller's vector is touched only when logits were asked for and the graph has run, so an
    // earlier chunk or a failure leaves it as it was.
    logits->resize(size_t(m->hparams.dec.vocab_size));
    ggml_backend_tensor_get(out, logits->data(), 0, logits->size() * sizeof(float));
  }
  return VOCRIN_STATUS_OK;
}

vocrin_status prefill(MossSession* s, const MossModel* m, const std::vector<int32_t>& ids,
                      const std::vector<int64_t>& audio_at, std::vector<float>* logits) {
  // A prompt of up to Q rows goes through in one graph, a longer one in chunks. Both ways end with
  // the cache filled for rows 0 to n - 1 and the logits of the last row.
  const int32_t n = int32_t(ids.size()), Q = causal_lm::prefill_chunk();
  if (n <= Q) return prefill_rows(s, m, ids, audio_at, 0, n, true, true, logits);
  if (debug::dump_active())
    log_printf(VOCRIN_LOG_WARN,
               "moss run: T_prompt=%d exceeds the %d-token prefill chunk — only dec.logits_raw is dumped (per-chunk "
               "hidden states have no single-shot counterpart)",
               n, Q);
  // Rounds up so that a partial chunk counts: n = 10 with Q = 4 gives K = 3, with chunks of 4, 4
  // and 2 rows.
  const int32_t K = (n + Q - 1) / Q;
  log_printf(VOCRIN_LOG_DEBUG, "moss prefill: %d tokens in %d chunks of %d", n, K, Q);
  // The order matters, since each chunk attends to the cache rows written by those before it. Only
  // the last chunk computes logits.
  for (int32_t c = 0; c < K; ++c) {
    const int32_t from = c * Q, r = std::min(Q, n - from);
    if (vocrin_status st = prefill_rows(s, m, ids, audio_at, from, r, false, c + 1 == K, logits);
        st != VOCRIN_STATUS_OK)
      return st;
  }
  return VOCRIN_STATUS_OK;
}

// Greedy steps after the prompt of T rows until the end token, the budget or the slots run out.
vocrin_status generate(MossSession* s, const MossModel* m, int32_t T, int32_t budget, std::vector<int32_t>* tokens) {
  // tokens must already hold the token picked from the prompt's logits. If that is the end token,
  // no step graph is needed.
  if (tokens->back() == m->eos) return VOCRIN_STATUS_OK;
  // Z is the fixed width of the mask for all steps. With a constant shape, one graph can be built
  // and allocated once and then run for each token.
  const int32_t Z = causal_lm::kv_capacity(T + budget, s->kv.n_ctx);
  if (!graph::reset_compute_ctx(s, 16 * kMiB)) return VOCRIN_STATUS_OUT_OF_MEMORY;
  ggml_context* ctx = s->compute_ctx;
  if (Z < 1 || s->kv.n_ctx < Z) {
    log_printf(VOCRIN_LOG_ERROR, "moss step: invalid arg (max_n_kv=%d)", Z);
    return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  }
  ggml_tensor* id = input(ctx, GGML_TYPE_I32, 1, 1, "step.input_id");
  ggml_tensor* pos = input(ctx, GGML_TYPE_I32, 1, 1, "step.position");
  ggml_tensor* row = input(ctx, GGML_TYPE_I64, 1, 1, "step.kv_idx");
  ggml_tensor* mask = input(ctx, GGML_TYPE_F16, Z, 1, "step.mask");
  ggml_cgraph* gf = graph::new_graph(ctx, 8192, "moss step");
  if (gf == nullptr) return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  ggml_tensor* x = ggml_get_rows(ctx, m->weights.token_embd, ggml_reshape_1d(ctx, id, 1));
  const causal_lm::Hparams dh = m->dec.hp;
  for (size_t l = 0; l < m->weights.dec_layers.size(); ++l)
    x = causal_lm::block_step(ctx, gf, x, m->weights.dec_layers[l], dh, s->kv, int32_t(l), Z, mask,
                              ggml_reshape_1d(ctx, pos, 1), ggml_reshape_1d(ctx, row, 1), s->decoder_use_flash);
  ggml_tensor* logits = head(ctx, *m, x);
  ggml_set_name(logits, "step.logits");
  const bool dumping = debug::dump_active();
  if (dumping) debug::keep_for_dump(logits);
  // The choice is made inside the graph, so one int32 per step is read back in place of a full row
  // of logits.
  ggml_tensor* argmax = ggml_argmax(ctx, logits);
  ggml_set_name(argmax, "step.argmax");
  ggml_set_output(argmax);
  ggml_build_forward_expand(gf, argmax);
  if (!graph::ensure_scheduler(s)) return VOCRIN_STATUS_BACKEND_ERROR;
  ggml_backend_sched_reset(s->sched);
  if (!ggml_backend_sched_alloc_graph(s->sched, gf)) return VOCRIN_STATUS_OUT_OF_MEMORY;
  // A mask value of minus infinity hides a cache slot and 0 shows it. The T prompt rows are shown
  // from the start, and the loop opens one more slot per step.
  std::vector<ggml_fp16_t> mk(size_t(Z), f16(-INFINITY));
  std::fill_n(mk.begin(), std::min(T, Z), f16(0.0f));
  // The first token counts toward the budget. With T = 100, budget = 3 and one token present,
  // steps run at slots 100 and 101 and leave three tokens. The last token is not fed back.
  for (int32_t j = T; int32_t(tokens->size()) < budget && j < Z; ++j) {
    if (graph::abort_requested(s)) return VOCRIN_STATUS_ABORTED;
    // The slot of the token being fed is opened before the compute, so that the token can attend
    // to itself.
    mk[size_t(j)] = f16(0.0f);
    const int32_t tok = tokens->back(), p = j;
    const int64_t r = j;
    ggml_backend_tensor_set(id, &tok, 0, sizeof tok);
    ggml_backend_tensor_set(pos, &p, 0, sizeof p);
    ggml_backend_tensor_set(row, &r, 0, sizeof r);
    ggml_backend_tensor_set(mask, mk.data(), 0, mk.size() * sizeof(ggml_fp16_t));
    ggml_status raw = GGML_STATUS_SUCCESS;
    if (vocrin_status st = graph::compute(s, gf, &raw); st != VOCRIN_STATUS_OK) {
      if (st == VOCRIN_STATUS_BACKEND_ERROR) log_printf(VOCRIN_LOG_ERROR, "moss step: graph compute failed");
      return st;
    }
    // The size is read before the push, so these are the logits that pick the ninth token.
    if (dumping && tokens->size() == 8) debug::dump_tensor("dec.logits_raw.gen8", logits, "dec.logits_raw.gen");
    int32_t next = 0;
    ggml_backend_tensor_get(argmax, &next, 0, sizeof next);
    tokens->push_back(next);
    // The end token is pushed before the loop stops, because run looks at the last token to tell a
    // finished answer from a cut one.
    if (next == m->eos) break;
  }
  return VOCRIN_STATUS_OK;
}

// raw_text keeps the decoded text unchanged, while text, the segments and the speaker segments
// come from the transcript assembled out of it. valid is set last, once the other fields are in
// place.
void store(vocrin_session* s, const std::string& raw, int64_t duration_ms, const vocrin_run_params* params) {
  Transcript t = assemble_transcript(raw, duration_ms, params);
  s->raw_text = raw;
  s->text = t.full_text;
  s->segments = std::move(t.segments);
  s->speaker_segments = std::move(t.speakers);
  s->timestamp_kind = t.timestamps;
  s->valid = true;
}

}  // namespace

vocrin_status run(vocrin_session* session, const float* pcm, int32_t n_samples, const vocrin_run_params* params) {
  // The cast gives null for a null session as well as for one of another model family, so one test
  // covers both.
  auto* s = dynamic_cast<MossSession*>(session);
  if (s == nullptr || pcm == nullptr || n_samples < 1 || s->model == nullptr || s->model->placement.backends.empty())
    return VOCRIN_STATUS_INVALID_ARGUMENT;
  const auto* m = static_cast<const MossModel*>(s->model);
  if (m->mel == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  if (graph::abort_requested(s)) return VOCRIN_STATUS_ABORTED;
  const HParams& hp = m->hparams;
  debug::dump_dir_enabled();
  s->phase_us[0] = s->phase_us[1] = s->phase_us[2] = 0;
  int32_t A = 0;
  if (vocrin_status st = encode(s, m, pcm, n_samples, &A); st != VOCRIN_STATUS_OK) return st;
  std::vector<int32_t> ids;
  std::vector<int64_t> at;
  build_prompt(hp, A, &ids, &at);
  // Prefill uses the index of a placeholder as the index of its audio row, so the two counts must
  // agree; otherwise rows would be left out or read past the end.
  if (int32_t(at.size()) != A) {
    log_printf(VOCRIN_LOG_ERROR, "moss run: audio_positions(%zu) != T_enc(%d)", at.size(), A);
    return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  }
  const int32_t n = int32_t(ids.size()), C = context_of(s, hp);
  // With C = 4096 a prompt of 3840 tokens still fits and one of 3841 does not. The sum is taken in
  // 64 bits so that it can't overflow.
  if (int64_t(n) + kReserve > C) {
    log_printf(VOCRIN_LOG_ERROR, "moss run: input too long — %d prompt + %d generation exceed the %d-token context.",
               n, kReserve, C);
    return VOCRIN_STATUS_INPUT_TOO_LONG;
  }
  const int32_t budget = generation_budget(A, C - n);
  const int32_t cap = causal_lm::kv_capacity(n + budget, C);
  // The cache is kept between runs and replaced only when it is missing or too short for this
  // prompt and its budget, so it grows but does not shrink here.
  if (s->kv.n_ctx < cap || s->kv.buffer == nullptr) {
    s->kv.release();
    const auto& d = hp.dec;
    if (!causal_lm::kv_init(&s->kv, m->placement.primary, cap, d.n_kv_heads, d.head_dim, d.n_layers,
                            s->kv_type == 1 ? 0 : 1)) {
      log_printf(VOCRIN_LOG_ERROR, "moss run: KV cache allocation failed (n_ctx=%d)", cap);
      return VOCRIN_STATUS_OUT_OF_MEMORY;
    }
  }
  // A cache kept from an earlier utterance still holds that utterance's rows, so it is zeroed
  // before the new prefill.
  ggml_backend_buffer_clear(s->kv.buffer, 0);
  // This lap covers prefill and generation together; encoding and the cache allocation lie before
  // it.
  graph::Lap lap;
  std::vector<float> logits;
  if (vocrin_status st = prefill(s, m, ids, at, &logits); st != VOCRIN_STATUS_OK) return st;
  std::vector<int32_t> tokens{greedy(logits)};
  if (vocrin_status st = generate(s, m, n, budget, &tokens); st != VOCRIN_STATUS_OK) return st;
  s->phase_us[2] = lap();
  // The end token is removed so that it doesn't reach the text. Any other last token means that
  // the budget or the slots ran out.
  if (tokens.back() == m->eos) {
    tokens.pop_back();
  } else {
    s->truncated = 1;
    log_printf(VOCRIN_LOG_WARN, "moss run: output truncated at %d tokens", int(tokens.size()));
  }
  // In milliseconds: 24000 samples at 16000 Hz give 1500. The product is formed in 64 bits, as an
  // int32 would overflow after about two million samples.
  const int64_t duration = hp.fe.sample_rate > 0 ? int64_t(n_samples) * 1000 / hp.fe.sample_rate : 0;
  store(s, m->tok.decode(tokens.data(), tokens.size()), duration, params);
  return s->truncated ? VOCRIN_STATUS_OUTPUT_TRUNCATED : VOCRIN_STATUS_OK;
}

vocrin_status run_batch(vocrin_session* session, const float* const* pcm, const int32_t* n_samples,
                        int32_t count, const vocrin_run_params* params) {
  auto* s = dynamic_cast<MossSession*>(session);
  if (s == nullptr || pcm == nullptr || n_samples == nullptr || count < 1 || s->model == nullptr)
    return VOCRIN_STATUS_INVALID_ARGUMENT;
  const auto* m = static_cast<const MossModel*>(s->model);
  if (s->model->placement.backends.empty() || m->mel == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  debug::dump_dir_enabled();
  // The joint pass needs flash attention and at least two utterances, and is left out while
  // dumping. It can hand the batch back through serial, and then the loop below does the work.
  if (s->decoder_use_flash && count > 1 && !debug::dump_active()) {
    bool serial = false;
    const vocrin_status st = run_batched(s, pcm, n_samples, count, params, &serial);
    if (!serial) return st;
  }
  bool truncated = false;
  for (int32_t i = 0; i < count; ++i) {
    if (graph::abort_requested(s)) {
      s->aborted = 1;
      return VOCRIN_STATUS_ABORTED;
    }
    RunResult r;
    // This status stands for a null or empty utterance. It still gets an entry, so results keep
    // the order and the indices of the input.
    r.status = VOCRIN_STATUS_INVALID_ARGUMENT;
    if (pcm[i] != nullptr && n_samples[i] >= 1) {
      s->reset_result();
      // run sets this flag but does not clear it, so without the reset one cut utterance would
      // mark all that follow.
      s->truncated = 0;
      const vocrin_status st = run(s, pcm[i], n_samples[i], params);
      // An abort ends the whole batch without an entry for this utterance. Other failures are
      // recorded and the loop goes on.
      if (st == VOCRIN_STATUS_ABORTED) return st;
      truncated = truncated || st == VOCRIN_STATUS_OUTPUT_TRUNCATED;
      // A truncated run keeps the text it made.
      if (st == VOCRIN_STATUS_OK || st == VOCRIN_STATUS_OUTPUT_TRUNCATED) r = snapshot_result(s, st);
      else r.status = st;
    }
    s->batch_results.push_back(std::move(r));
  }
  // The session flag now speaks for the whole batch. The call itself returns OK, and the outcome
  // of a single utterance is in its entry.
  s->truncated = truncated ? 1 : 0;
  return VOCRIN_STATUS_OK;
}

}  // namespace vocrin::moss
