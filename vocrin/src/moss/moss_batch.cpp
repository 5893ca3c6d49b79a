// A MOSS batch in one prefill graph and one step graph for all utterances (flash attention only):
// each utterance is encoded alone, its prompt left-aligned in the batch, then decoded greedily by
// the shared driver.
#include <algorithm>

#include "core/graph/tap.h"
#include "core/batched_decode.h"
#include "core/debug_dump.h"
#include "core/graph/blocks/linear.h"
#include "core/graph/blocks/norm.h"
#include "core/graph/compute.h"
#include "core/graph/head.h"
#include "core/logging.h"
#include "moss/moss.h"

namespace vocrin::moss {
namespace {

// Transcribes several utterances with shared graphs, so the decoder runs once per step for the
// whole batch. run_batched first checks that the prompts fit one prefill, then encodes the
// utterances in turn and sizes a common key/value cache from the longest prompt and audio.
// prefill_batched fills that cache and gives the first tokens, and build_step_graph_batched makes
// the graph the greedy driver runs for the rest. An utterance that fails before the prefill keeps
// its slot as an inactive row, so index b means the same utterance in the inputs, tensors and
// results.
constexpr size_t kMiB = 1024 * 1024;
// Rows that must stay free after a prompt. As L is then at most C - 256, generation_budget always
// has at least 256 tokens of room.
constexpr int32_t kReserve = 256;

using graph::input;

// What one utterance carries from encoding to prefill: its prompt ids, the prompt rows in `at`
// that hold audio placeholders, and hidden_size floats for each of those rows.
struct Utterance {
  bool valid = false;
  // The default covers null or empty audio, which is skipped without setting a status.
  vocrin_status status = VOCRIN_STATUS_INVALID_ARGUMENT;
  std::vector<int32_t> ids;
  std::vector<int64_t> at;
  std::vector<float> audio;
};

// All prompts of at most T rows in one graph; the first token of each valid utterance.
vocrin_status prefill_batched(MossSession* s, const MossModel* m, const std::vector<Utterance>& u, int32_t T,
                              std::vector<int32_t>* first) {
  const Weights& w = m->weights;
  const HParams& hp = m->hparams;
  const int32_t B = int32_t(u.size());
  // Sized before the graph runs, since the result is read straight into this storage.
  first->assign(size_t(B), 0);
  const causal_lm::KvCache& kv = s->kv_batched;
  const int64_t h = hp.dec.hidden_size;
  // Shared by both lambdas: build creates these tensors, inputs fills them, and argmax is read
  // once the step has run.
  ggml_tensor *ids = nullptr, *dense = nullptr, *keep = nullptr, *pos = nullptr, *mask = nullptr, *rows = nullptr,
              *last = nullptr, *argmax = nullptr;
  graph::GraphStep step;
  step.ctx_bytes = 32 * kMiB;
  step.build = [&](ggml_context* ctx, const graph::Tap&, ggml_cgraph*& gf) {
    if (!s->decoder_use_flash) {
      log_printf(VOCRIN_LOG_ERROR, "moss prefill(batched): invalid arg (requires use_flash)");
      return VOCRIN_STATUS_GGUF_LOAD_ERROR;
    }
    // The cache must have been made for exactly this batch size and have room for T rows per
    // utterance.
    if (kv.n_seq != B || T > kv.n_ctx) {
      log_printf(VOCRIN_LOG_ERROR, "moss prefill(batched): kv_cache mismatch");
      return VOCRIN_STATUS_GGUF_LOAD_ERROR;
    }
    ids = input(ctx, GGML_TYPE_I32, T, B, "prefill.input_ids");
    dense = input(ctx, GGML_TYPE_F32, h, int64_t(T) * B, "prefill.audio_dense");
    keep = input(ctx, GGML_TYPE_F32, 1, int64_t(T) * B, "prefill.keep_mask");
    pos = input(ctx, GGML_TYPE_I32, int64_t(T) * B, 1, "prefill.positions");
    // One T x T mask serves the whole batch: prompts are left-aligned, so row t is position t in
    // each of them and padding comes after the prompt.
    mask = input(ctx, GGML_TYPE_F16, T, T, "prefill.mask");
    rows = input(ctx, GGML_TYPE_I64, T, B, "prefill.kv_idx");
    last = input(ctx, GGML_TYPE_I32, 1, B, "prefill.last_idx");
    gf = graph::new_graph(ctx, 16384, "moss prefill(batched)");
    if (gf == nullptr) return VOCRIN_STATUS_GGUF_LOAD_ERROR;
    ggml_tensor* x = ggml_get_rows(ctx, w.token_embd, ggml_reshape_1d(ctx, ids, int64_t(T) * B));
    // Swaps audio into the placeholder rows without branching: keep is 0 there and dense is 0
    // elsewhere. For audio in rows 1 and 2 of 4, keep is 1 0 0 1.
    x = ggml_add(ctx, ggml_mul(ctx, x, keep), dense);
    x = ggml_reshape_3d(ctx, x, h, T, B);
    const causal_lm::Hparams dh = m->dec.hp;
    for (size_t l = 0; l < w.dec_layers.size(); ++l) {
      x = causal_lm::block_prefill_batched(ctx, gf, x, w.dec_layers[l], dh, kv, int32_t(l), T, B,
                                           ggml_reshape_4d(ctx, mask, T, T, 1, 1),
                                           ggml_reshape_1d(ctx, pos, int64_t(T) * B), rows, s->decoder_use_flash);
      if (x == nullptr) return VOCRIN_STATUS_GGUF_LOAD_ERROR;
    }
    x = ggml_get_rows(ctx, x, last);  // [h, 1, B]: each utterance's last prompt row
    // Only B rows reach the norm and the head, so logits are computed for one row per utterance
    // and not for all T x B.
    x = graph::rms_norm(ctx, ggml_reshape_2d(ctx, x, h, B), w.output_norm, hp.dec.rms_norm_eps);
    ggml_tensor* logits = graph::tied_logits(ctx, x, w.token_embd);
    ggml_set_name(logits, "prefill.logits");
    argmax = ggml_argmax(ctx, logits);
    ggml_set_name(argmax, "prefill.argmax");
    // Marks the tensor as an output so that the allocator does not reuse its memory before it is
    // read back.
    ggml_set_output(argmax);
    ggml_build_forward_expand(gf, argmax);
    return VOCRIN_STATUS_OK;
  };
  step.inputs = [&] {
    const size_t TB = size_t(T) * size_t(B);
    // The defaults describe padding: token 0, no audio, embedding kept. An invalid utterance
    // consists of such rows alone, and its predicted token is ignored later.
    std::vector<int32_t> id(TB, 0), p(TB), li(size_t(B), 0);
    std::vector<float> d(TB * size_t(h), 0.0f), k(TB, 1.0f);
    std::vector<int64_t> r(TB);
    for (int32_t b = 0; b < B; ++b) {
      for (int32_t t = 0; t < T; ++t) {
        p[size_t(b) * size_t(T) + size_t(t)] = t;
        r[size_t(b) * size_t(T) + size_t(t)] = t;
      }
      const Utterance& x = u[size_t(b)];
      if (!x.valid) continue;
      std::copy(x.ids.begin(), x.ids.end(), id.begin() + long(size_t(b) * size_t(T)));
      for (size_t i = 0; i < x.at.size(); ++i) {
        // Rows are counted over the whole batch: with T = 100, position 5 of utterance 2 is row
        // 205.
        const size_t row = size_t(b) * size_t(T) + size_t(x.at[i]);
        k[row] = 0.0f;
        std::copy_n(x.audio.begin() + long(i * size_t(h)), size_t(h), d.begin() + long(row * size_t(h)));
      }
      // The last real prompt row, not the last padded one, predicts the first token.
      li[size_t(b)] = int32_t(x.ids.size()) - 1;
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
  step.messages = {nullptr, "moss run_batch: scheduler creation failed", nullptr, "moss prefill(batched): compute failed"};
  if (vocrin_status st = graph::run_step(s, step); st != VOCRIN_STATUS_OK) return st;
  ggml_backend_tensor_get(argmax, first->data(), 0, size_t(B) * sizeof(int32_t));
  return VOCRIN_STATUS_OK;
}

// The one-token step graph of B utterances over Z cache rows each.
vocrin_status build_step_graph_batched(MossSession* s, const MossModel* m, int32_t Z, int32_t B, EncDecStepIO* io) {
  const Weights& w = m->weights;
  const causal_lm::KvCache& kv = s->kv_batched;
  if (!graph::reset_compute_ctx(s, 16 * kMiB)) return VOCRIN_STATUS_OUT_OF_MEMORY;
  ggml_context* ctx = s->compute_ctx;
  // Z is the number of cache rows the step attends over, so it may not exceed what the cache
  // holds.
  if (!s->decoder_use_flash || Z < 1 || kv.k == nullptr || kv.n_seq != B || Z > kv.n_ctx) {
    log_printf(VOCRIN_LOG_ERROR, "moss step(batched): invalid arg (requires use_flash)");
    return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  }
  io->tokens = input(ctx, GGML_TYPE_I32, B, 1, "step.input_ids");
  io->positions = input(ctx, GGML_TYPE_I32, B, 1, "step.position");
  // One cache row per utterance, because prompts of different length put their next token in
  // different rows.
  io->kv_slots = input(ctx, GGML_TYPE_I64, 1, B, "step.kv_idx");
  // A separate mask of Z columns for each utterance, again because their filled rows differ; the
  // prefill could share one.
  io->kq_mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, Z, 1, 1, B);
  ggml_set_name(io->kq_mask, "step.mask");
  ggml_set_input(io->kq_mask);
  io->graph = graph::new_graph(ctx, 8192, "moss step(batched)");
  if (io->graph == nullptr) return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  const causal_lm::Hparams dh = m->dec.hp;
  ggml_tensor* x = ggml_get_rows(ctx, w.token_embd, ggml_reshape_1d(ctx, io->tokens, B));
  for (size_t l = 0; l < w.dec_layers.size(); ++l) {
    x = causal_lm::block_step_batched(ctx, io->graph, x, w.dec_layers[l], dh, kv, int32_t(l), Z, B,
                                      io->kq_mask, ggml_reshape_1d(ctx, io->positions, B), io->kv_slots,
                                      s->decoder_use_flash);
    if (x == nullptr) return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  }
  // x->ne[0] is the hidden width; the reshape gives one row per utterance for the norm and the
  // head.
  x = graph::rms_norm(ctx, ggml_reshape_2d(ctx, x, x->ne[0], B), w.output_norm, m->hparams.dec.rms_norm_eps);
  ggml_tensor* logits = graph::tied_logits(ctx, x, w.token_embd);
  ggml_set_name(logits, "step.logits");
  io->next_tokens = ggml_argmax(ctx, logits);
  ggml_set_name(io->next_tokens, "step.argmax");
  ggml_set_output(io->next_tokens);
  ggml_build_forward_expand(io->graph, io->next_tokens);
  if (!graph::ensure_scheduler(s)) return VOCRIN_STATUS_BACKEND_ERROR;
  // Drops the scheduler's previous allocation, which must happen before another graph is
  // allocated. This graph is allocated once here, ahead of the decode loop that receives it
  // through io.
  ggml_backend_sched_reset(s->sched);
  if (!ggml_backend_sched_alloc_graph(s->sched, io->graph)) return VOCRIN_STATUS_OUT_OF_MEMORY;
  return VOCRIN_STATUS_OK;
}

}  // namespace

vocrin_status run_batched(MossSession* s, const float* const* pcm, const int32_t* n, int32_t B,
                          const vocrin_run_params* params, bool* serial) {
  const auto* m = static_cast<const MossModel*>(s->model);
  const HParams& hp = m->hparams;
  *serial = false;
  // The longest prompt that a single prefill may take. The loop below predicts lengths from sample
  // counts alone, so the serial fallback is chosen before any encoding is done or result is
  // stored.
  const int32_t Q = causal_lm::prefill_chunk();
  for (int32_t b = 0; b < B; ++b) {
    if (pcm[b] == nullptr || n[b] < 1) continue;
    std::vector<int32_t> ids;
    std::vector<int64_t> at;
    build_prompt(hp, audio_token_count(n[b], hp), &ids, &at);
    if (int32_t(ids.size()) > Q) {
      log_printf(VOCRIN_LOG_DEBUG,
                 "moss run_batch: utterance %d needs %zu prompt tokens (> %d) — running the batch serially so prefill "
                 "can chunk",
                 b, ids.size(), Q);
      *serial = true;
      return VOCRIN_STATUS_OK;
    }
  }
  const int32_t P = hp.dec.max_position_embeddings;
  // The session's limit counts when it is positive and below the model's: with P = 4096, an n_ctx
  // of 1024 gives 1024, while 0 or 8192 gives 4096.
  const int32_t C = s->n_ctx > 0 && s->n_ctx < P ? s->n_ctx : P;
  std::vector<Utterance> u(static_cast<size_t>(B));
  int32_t L = 0, A_max = 0;
  for (int32_t b = 0; b < B; ++b) {
    if (graph::abort_requested(s)) {
      s->aborted = 1;
      return VOCRIN_STATUS_ABORTED;
    }
    Utterance& x = u[size_t(b)];
    if (pcm[b] == nullptr || n[b] < 1) continue;
    int32_t A = 0;
    // An encoding error ends this utterance only; its status is reported in its own result while
    // the others go on.
    if (x.status = encode(s, m, pcm[b], n[b], &A); x.status != VOCRIN_STATUS_OK) continue;
    // Copied because the next encode call writes to the same session buffer.
    x.audio = s->audio;
    build_prompt(hp, A, &x.ids, &x.at);
    // The sum is 64-bit and the limit inclusive: with C = 4096 a prompt of 3840 tokens passes and
    // one of 3841 is too long.
    if (int64_t(x.ids.size()) + kReserve > C) {
      x.status = VOCRIN_STATUS_INPUT_TOO_LONG;
      continue;
    }
    x.valid = true;
    L = std::max(L, int32_t(x.ids.size()));
    A_max = std::max(A_max, A);
  }
  // Nothing to decode, so each utterance gets a result with just its status, in input order.
  if (L == 0) {
    for (const Utterance& x : u) {
      RunResult r;
      r.status = x.status;
      s->batch_results.push_back(std::move(r));
    }
    return VOCRIN_STATUS_OK;
  }
  // Uses the longest audio and the longest prompt, so one budget suits the batch. With C = 4096, L
  // = 500 and A_max = 400, G is 2 x 400 + 128 = 928, well within the room of 3596.
  const int32_t G = generation_budget(A_max, C - L);
  const int32_t Z = causal_lm::kv_capacity(L + G, C);
  causal_lm::KvCache& kv = s->kv_batched;
  // A cache of the same batch size and capacity is reused and zeroed, which saves an allocation;
  // any other shape is built anew.
  if (kv.buffer != nullptr && s->batched_n == B && s->batched_cap == Z) {
    ggml_backend_buffer_clear(kv.buffer, 0);
  } else {
    kv.release();
    const auto& d = hp.dec;
    if (!causal_lm::kv_init_batched(&kv, m->placement.primary, Z, d.n_kv_heads, d.head_dim, d.n_layers,
                                    s->kv_type == 1 ? 0 : 1, B)) {
      log_printf(VOCRIN_LOG_ERROR, "moss run_batch: batched KV allocation failed");
      return VOCRIN_STATUS_OUT_OF_MEMORY;
    }
    // Recorded after the allocation succeeded, as the key for reuse by the next batch.
    s->batched_n = B;
    s->batched_cap = Z;
  }
  std::vector<int32_t> first;
  if (vocrin_status st = prefill_batched(s, m, u, L, &first); st != VOCRIN_STATUS_OK) return st;
  causal_lm::DecodeState state;
  state.token = first;
  state.position.assign(size_t(B), 0);
  std::vector<std::vector<int32_t>> tokens(static_cast<size_t>(B));
  for (int32_t b = 0; b < B; ++b) {
    state.active.push_back(u[size_t(b)].valid);
    if (!u[size_t(b)].valid) continue;
    // A prompt of 500 tokens fills rows 0 to 499, so its first generated token takes position 500.
    state.position[size_t(b)] = int32_t(u[size_t(b)].ids.size());
    // The prefill already produced this token, so the list starts with it and the decode loop
    // appends the rest.
    tokens[size_t(b)] = {first[size_t(b)]};
  }
  EncDecStepIO io;
  if (vocrin_status st = build_step_graph_batched(s, m, Z, B, &io); st != VOCRIN_STATUS_OK) return st;
  causal_lm::DecodeStats stats;
  std::vector<bool> truncated;
  if (vocrin_status st =
          causal_lm::batched_greedy_decode(s, s->sched, io, B, Z, m->eos, G, &state, &tokens, &stats, &truncated);
      st != VOCRIN_STATUS_OK)
    return st;
  for (int32_t b = 0; b < B; ++b) {
    RunResult r;
    if (!u[size_t(b)].valid) {
      r.status = u[size_t(b)].status;
      s->batch_results.push_back(std::move(r));
      continue;
    }
    std::vector<int32_t>& t = tokens[size_t(b)];
    // The end token is not text. If it was the first token, the list becomes empty and so does the
    // input to the tokenizer.
    if (!t.empty() && t.back() == m->eos) t.pop_back();
    r.raw_text = m->tok.decode(t.data(), t.size());
    // Widened before the multiplication: in 32 bits, n x 1000 would overflow beyond 2147483
    // samples, about 134 s at 16 kHz. A rate of 0 gives a duration of 0.
    const int64_t duration = hp.fe.sample_rate > 0 ? int64_t(n[b]) * 1000 / hp.fe.sample_rate : 0;
    Transcript tr = assemble_transcript(r.raw_text, duration, params);
    r.text = tr.full_text;
    r.segments = std::move(tr.segments);
    r.speaker_segments = std::move(tr.speakers);
    r.timestamp_kind = tr.timestamps;
    r.valid = true;
    // A truncated utterance keeps its text and stays valid; its status tells the caller, and the
    // session's flag is raised as soon as one utterance was cut.
    r.status = truncated[size_t(b)] ? VOCRIN_STATUS_OUTPUT_TRUNCATED : VOCRIN_STATUS_OK;
    if (truncated[size_t(b)]) s->truncated = 1;
    s->batch_results.push_back(std::move(r));
  }
  return VOCRIN_STATUS_OK;
}

}  // namespace vocrin::moss
