// The encoder-decoder runs: features, encoder, cross-attention cache, the family's prompt, greedy
// decoding (a graph per token on CPU-like backends, one fixed-width step graph elsewhere), the
// session result, and the batched run.
#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cmath>
#include <cstring>

#include "aed/aed.h"
#include "core/backend_select.h"
#include "core/batched_decode.h"
#include "core/debug_dump.h"
#include "core/graph/blocks/conformer.h"
#include "core/graph/compute.h"
#include "core/graph_common.h"
#include "core/logging.h"
#include "core/workers.h"

namespace vocrin::aed {
namespace {

// Turns PCM into text with an encoder pass and a greedy decode, for one clip in run or for several
// in run_batched. Data goes from mel features through the encoder to host memory, from there into
// the cross-attention part of the session's KvCache, and then through the decoder, which starts
// from the family's prompt and feeds each chosen token back in. The stages share the session's
// compute context and scheduler, so a graph has to be built, allocated, fed, computed and read
// back before the next one is built. The sizing functions between them settle how many tokens may
// come out and how wide the cache and the step graphs are.
constexpr size_t kMiB = 1024 * 1024;

bool cpu_like(int32_t kind) { return kind == kBackendNone || kind == kBackendCpu || kind == kBackendAccel; }
// Depends on the numeric order of the kBackend constants: a new kind placed between Metal and
// Sycl, or after Accel, counts as a GPU here without further change. batched_path asks this, while
// run picks its decode loop with cpu_like.
bool gpu_class(int32_t kind) { return (kind >= kBackendMetal && kind <= kBackendSycl) || kind > kBackendAccel; }

// The attention type code of the encoder: F16, F32 or automatic.
int kv_code(const Session* s) { return s->kv_type == 2 ? 1 : s->kv_type == 1 ? 0 : vocrin::conformer::kKvTypeAuto; }

// Callers treat tensor pointers from the previous graph as dead after this call, which is why
// outputs are copied to host vectors or plain variables first.
bool new_context(Session* s, size_t bytes) { return vocrin::graph::reset_compute_ctx(s, bytes); }

// Inputs can be uploaded only after this succeeds, because graph tensors have no backend memory
// before allocation. A false result covers a missing scheduler as well as a failed allocation, and
// the callers that log report both as out of memory.
bool allocate(Session* s, ggml_cgraph* g) {
  if (!vocrin::graph::ensure_scheduler(s)) return false;
  // Drops the assignments of the previous graph; the scheduler must be reset before it can take
  // another one.
  ggml_backend_sched_reset(s->sched);
  return ggml_backend_sched_alloc_graph(s->sched, g);
}

// The scheduler must exist already, so this follows allocate or the same steps done by hand in
// encode. The thread count is applied before each compute, so a changed s->n_threads takes effect
// at the next graph.
vocrin_status compute(Session* s, ggml_cgraph* g) {
  vocrin::set_backend_threads(s->sched, s->n_threads);
  return vocrin::graph::compute(s, g);
}

// Logs "<family> <message>" as an error and gives `st`.
struct Err {
  const char* who;
  // The format positions are 3 and 4 because the implicit object pointer counts as argument 1 of a
  // member function.
  vocrin_status operator()(vocrin_status st, const char* fmt, ...) const __attribute__((format(printf, 3, 4))) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    // Messages longer than 511 characters are cut, never overrun.
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    log_printf(VOCRIN_LOG_ERROR, "%s %s", who, buf);
    return st;
  }
};

// One utterance's features through the encoder; its output to `out` (H x T_enc).
vocrin_status encode(Session* s, const ModelView& m, const std::vector<float>& features, int n_frames,
                     std::vector<float>* out, int* T_enc, int64_t* compute_us, bool batched) {
  // The batched flag changes only what is logged on failure, not how the encoder runs.
  const Geometry& hp = m.g;
  const Err err{m.g.who};
  if (!new_context(s, 8 * kMiB))
    return batched ? err(VOCRIN_STATUS_OUT_OF_MEMORY, "encode_one_to_host: ggml_init failed — out of memory.")
                   : err(VOCRIN_STATUS_OUT_OF_MEMORY, "run: ggml_init for compute_ctx failed — out of memory.");
  const EncoderGraph eg = build_encoder_graph(s->compute_ctx, m.w, hp, n_frames, kv_code(s),
                                              s->encoder_use_flash, m.backend_name.c_str());
  if (eg.mel == nullptr || eg.out == nullptr || eg.graph == nullptr) return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  if (!vocrin::graph::ensure_scheduler(s))
    return batched ? VOCRIN_STATUS_BACKEND_ERROR : Err{m.g.who}(VOCRIN_STATUS_BACKEND_ERROR, "run: ggml_backend_sched_new failed");
  ggml_backend_sched_reset(s->sched);
  if (!ggml_backend_sched_alloc_graph(s->sched, eg.graph))
    return err(VOCRIN_STATUS_OUT_OF_MEMORY, "%s: encoder graph allocation failed — out of memory.",
               batched ? "encode_one_to_host" : "run");
  // The byte count comes from n_frames with 128 values per frame, so features must hold at least
  // that many floats.
  ggml_backend_tensor_set(eg.mel, features.data(), 0, size_t(n_frames) * 128 * sizeof(float));
  if (eg.pos_emb != nullptr) {
    // Relative positions run from T-1 down to -(T-1), which makes 2T-1 columns. A table of 199
    // columns gives T = (199 + 1) / 2 = 100.
    const int T = int((eg.pos_emb->ne[1] + 1) / 2);
    // Both tables live in the session, so their storage carries over from one utterance to the
    // next.
    relative_position_table(T, hp.enc.d_model, &s->inv_freq, &s->pos_table);
    ggml_backend_tensor_set(eg.pos_emb, s->pos_table.data(), 0, s->pos_table.size() * sizeof(float));
  }
  // The clock starts after graph building and uploads, so compute_us covers the compute call
  // alone.
  const int64_t t0 = ggml_time_us();
  if (vocrin_status st = compute(s, eg.graph); st != VOCRIN_STATUS_OK) {
    // Other statuses, such as an abort, go back to the caller without a log line.
    if (st == VOCRIN_STATUS_BACKEND_ERROR && !batched) err(st, "run: encoder graph compute failed (%d)", int(st));
    return st;
  }
  // Adds instead of assigning, so that a batch can pass one counter through all its encodes. A
  // failed compute adds nothing.
  if (compute_us != nullptr) *compute_us += ggml_time_us() - t0;
  const int64_t H = eg.out->ne[0], T = eg.out->ne[1];
  if (H < 1 || T < 1)
    return batched ? VOCRIN_STATUS_GGUF_LOAD_ERROR
                   : Err{m.g.who}(VOCRIN_STATUS_GGUF_LOAD_ERROR, "run: encoder output has degenerate shape [%d, %d]",
                           int(H), int(T));
  out->resize(size_t(H * T));
  // The output goes to the host because the cross-attention graph is built in a new context and
  // takes it as an uploaded input.
  ggml_backend_tensor_get(eg.out, out->data(), 0, out->size() * sizeof(float));
  *T_enc = int(T);
  return VOCRIN_STATUS_OK;
}

// The decoded text of the tokens the family keeps.
std::string text_of(const ModelView& m, const std::vector<int32_t>& tokens, const RunHooks& hooks) {
  std::vector<int32_t> kept;
  // Order is kept; dropped tokens still appear in raw_text, which is decoded from the full list.
  for (int32_t t : tokens)
    if (hooks.keep(t)) kept.push_back(t);
  return m.tok.decode(kept.data(), kept.size());
}

// Text of the tokens into the session result: raw as decoded, then one leading blank removed.
void fill_result(Session* s, int64_t t_decode, const std::vector<int32_t>& tokens, const ModelView& m,
                 const RunHooks& hooks) {
  // Written before the empty check, so the decode time is recorded even when the first token was
  // the end token.
  s->phase_us[2] = ggml_time_us() - t_decode;
  // With no tokens the text, the segments and the valid flag stay as they were, so run resets the
  // result before it can get here.
  if (tokens.empty()) return;
  std::string text = text_of(m, tokens, hooks);
  s->raw_text = m.tok.decode(tokens.data(), tokens.size());
  if (!text.empty() && text[0] == ' ') text.erase(0, 1);
  vocrin::ResultSegment seg;
  seg.text = text;
  s->segments.push_back(std::move(seg));
  s->text = text;
  s->timestamp_kind = 0;
  s->valid = true;
}

// The host-side arg-max of the last row of [V, n] logits; the first maximum wins.
int32_t host_argmax(ggml_tensor* logits) {
  const int64_t V = logits->ne[0];
  std::vector<float> row(static_cast<size_t>(V));
  // Reads only row n-1, at byte offset (n-1) * nb[1]. For a 10-token prompt with logits for each
  // position that is row 9, the prediction that follows the last prompt token; with a single row
  // the offset is 0.
  ggml_backend_tensor_get(logits, row.data(), size_t(logits->ne[1] - 1) * logits->nb[1], row.size() * sizeof(float));
  return int32_t(std::max_element(row.begin(), row.end()) - row.begin());
}

}  // namespace

// Estimates output length as 12 tokens per second of audio, where e is the milliseconds per
// encoder frame. With e = 80 and T_enc = 1000 that is 80 s and 960 tokens; T_enc = 125 gives 120,
// which the floor raises to 512.
int decode_budget(double e, int T_enc, int room) {
  int64_t B;
  if (e > 0.0) {
    const double b = e * double(T_enc) / 1000.0 * 12.0;
    // The clamp is done in double, since converting a value outside the integer's range would be
    // undefined.
    B = b > 0.0 ? int64_t(std::min(b, double(INT_MAX))) : 0;
  } else {
    // Without a usable frame duration, allow one token per encoder frame.
    B = T_enc;
  }
  B = std::max<int64_t>(B, 512);  // short clips still get 512 tokens
  // Room is applied last and beats the floor: with 300 free positions the result is 300. A
  // negative room comes back negative, so callers check the capacity or clamp.
  return int(std::min<int64_t>(B, room));
}

// A requested n_ctx can only lower the model's limit S. With S = 1024, a request of 448 gives 448,
// while 0 or 4096 gives 1024. If S is below 1 the result is 1024 whatever was asked.
int session_capacity(int n_ctx, int S) {
  if (n_ctx >= 1 && n_ctx < S) return n_ctx;
  return S >= 1 ? S : 1024;
}

// Doubles from 1024 until budget plus prompt fit, then cuts to the cache size. A budget of 1500
// with a prompt of 10 needs 1510 and gets 2048, or 1800 when n_ctx is 1800.
int step_width(int budget, int prompt, int n_ctx) {
  int64_t w = 1024;
  while (w < int64_t(std::max(budget, 0)) + prompt) w *= 2;
  return int(std::min<int64_t>(w, n_ctx));
}

// Largest power of two that is at most C and at most 64: 40 gives 32, 64 and above give 64, and
// anything below 2 gives 1.
int first_batch_width(int C) {
  if (C >= 64) return 64;
  int w = 64;
  while (w > C && w > 1) w /= 2;
  return w;
}

vocrin_status run(Session* s, const ModelView& m, const float* pcm, int32_t n_samples, const RunHooks& hooks) {
  if (s == nullptr || pcm == nullptr || n_samples < 1) return VOCRIN_STATUS_INVALID_ARGUMENT;
  if (m.placement.backends.empty()) return VOCRIN_STATUS_INVALID_ARGUMENT;
  // Checked before any work, so a pending abort leaves the session's features, cache and last
  // result untouched.
  if (vocrin::graph::abort_requested(s)) return VOCRIN_STATUS_ABORTED;
  vocrin::debug::dump_dir_enabled();
  if (m.mel == nullptr) return Err{m.g.who}(VOCRIN_STATUS_INVALID_ARGUMENT, "run: model has no MelFrontend (load skipped?)");
  const Geometry& hp = m.g;

  // Features.
  const int64_t t_mel = ggml_time_us();
  int32_t n_mels = 0, n_frames = 0;
  if (vocrin_status st = m.mel->compute(pcm, n_samples, s->features, &n_mels, &n_frames, 0); st != 0)
    return Err{m.g.who}(st, "run: MelFrontend::compute failed (%s)", vocrin_status_string(st));
  s->phase_us[0] = ggml_time_us() - t_mel;
  // A limit below 1 means the encoder has none, and the length check is skipped. Otherwise the
  // frame count is predicted from the mel frames, so an overlong clip is refused before an encoder
  // graph is built for it.
  if (hp.enc.pos_emb_max_len >= 1) {
    const int T = encoder_frames(n_frames, hp.enc.subsampling_factor);
    if (T > hp.enc.pos_emb_max_len)
      return Err{m.g.who}(VOCRIN_STATUS_INPUT_TOO_LONG,
                   "run: input too long — %d encoder frames exceed the %d the model supports (~%.0f s max). See "
                   "vocrin_capabilities.max_audio_ms.",
                   T, hp.enc.pos_emb_max_len, double(m.max_audio_ms) / 1000.0);
  }

  // Encoder.
  const int64_t t_enc = ggml_time_us();
  int T_enc = 0;
  if (vocrin_status st = encode(s, m, s->features, n_frames, &s->encoder_out, &T_enc, nullptr, false); st != 0)
    return st;
  // Covers graph building and uploads too, unlike the compute-only time that the batched run
  // collects.
  s->phase_us[1] = ggml_time_us() - t_enc;

  std::vector<int32_t> prompt;
  if (vocrin_status st = hooks.prompt(&prompt); st != VOCRIN_STATUS_OK) return st;
  const int P = int(prompt.size());
  const int cap = session_capacity(s->n_ctx, hp.dec.max_seq_len);
  // At least one position must stay free after the prompt, otherwise no token could be produced.
  if (cap <= P)
    return Err{m.g.who}(VOCRIN_STATUS_INVALID_ARGUMENT,
                 "run: n_ctx=%d leaves no room after the %d-token prompt", cap, P);

  // Cache: kept while the encoder length and the capacity stay.
  KvCache& kv = s->kv;
  // The cross part is sized by T_enc and the self part by the capacity, so a change in either
  // needs a new buffer. The batch test drops a cache that run_batched left in the session with
  // more than one row.
  if (kv.buffer != nullptr && (kv.T_enc != T_enc || kv.n_batch != 1 || kv.n_ctx != cap)) kv.release();
  if (kv.buffer != nullptr) {
    // Rewinding is enough and the old bytes may stay: the prompt pass overwrites positions 0 to
    // P-1, and later ones are not attended to before a step writes them.
    kv.n_past = 0;
    kv.cross_filled = false;
  } else {
    // kv_type 1 selects code 0 and any other value code 1. There is no automatic choice here,
    // unlike in kv_code for the encoder.
    const int type = s->kv_type == 1 ? 0 : 1;
    if (!kv_init(&kv, hp.who, m.placement.primary, cap, T_enc, hp.dec.hidden_size, hp.dec.n_layers, 1, type))
      return Err{m.g.who}(VOCRIN_STATUS_OUT_OF_MEMORY,
                   "run: KV cache allocation failed — out of memory. Lower vocrin_session_params.n_ctx or "
                   "shorten the audio.");
    ++s->kv_allocations;
  }
  const int64_t t_decode = ggml_time_us();

  // Cross keys and values.
  if (!new_context(s, 4 * kMiB))
    return Err{m.g.who}(VOCRIN_STATUS_OUT_OF_MEMORY, "run: ggml_init for cross_kv failed — out of memory.");
  DecoderGraph cg = build_cross_kv_graph(s->compute_ctx, m.w, hp, kv, T_enc);
  if (cg.graph == nullptr || cg.encoder_out == nullptr)
    return Err{m.g.who}(VOCRIN_STATUS_GGUF_LOAD_ERROR, "run: build_cross_kv_graph failed");
  if (!allocate(s, cg.graph))
    return Err{m.g.who}(VOCRIN_STATUS_OUT_OF_MEMORY, "run: cross_kv graph allocation failed — out of memory.");
  ggml_backend_tensor_set(cg.encoder_out, s->encoder_out.data(), 0, s->encoder_out.size() * sizeof(float));
  if (vocrin_status st = compute(s, cg.graph); st != 0)
    return st == VOCRIN_STATUS_BACKEND_ERROR ? Err{m.g.who}(st, "run: cross_kv compute failed (%d)", int(st)) : st;
  // Set only after a successful compute, so a failed run does not leave the cache marked as
  // filled.
  kv.cross_filled = true;

  // Prompt pass.
  const bool dumping = vocrin::debug::dump_active();
  if (!new_context(s, 4 * kMiB))
    return Err{m.g.who}(VOCRIN_STATUS_OUT_OF_MEMORY, "run: ggml_init for decoder prompt failed — out of memory.");
  // Passes !dumping where the token steps pass true. The selection below copes with a graph that
  // has no argmax node, by picking the token on the host.
  DecoderGraph pg = build_decoder_graph_kv(s->compute_ctx, m.w, hp, kv, P, 0, T_enc, !dumping,
                                           s->decoder_use_flash);
  if (pg.logits == nullptr || pg.graph == nullptr)
    return Err{m.g.who}(VOCRIN_STATUS_GGUF_LOAD_ERROR, "run: build_decoder_graph_kv (prompt) failed");
  if (!allocate(s, pg.graph))
    return Err{m.g.who}(VOCRIN_STATUS_OUT_OF_MEMORY, "run: decoder prompt graph allocation failed — out of memory.");
  ggml_backend_tensor_set(pg.token_ids, prompt.data(), 0, size_t(P) * sizeof(int32_t));
  std::vector<int32_t> pos(static_cast<size_t>(P));
  for (int i = 0; i < P; ++i) pos[size_t(i)] = i;
  ggml_backend_tensor_set(pg.pos_ids, pos.data(), 0, pos.size() * sizeof(int32_t));
  // Not each graph carries a mask tensor; there is nothing to fill when it is null.
  if (pg.causal_mask != nullptr) {
    std::vector<float> mask(size_t(P) * size_t(P));
    // Row q may look at columns up to q. For P = 3 the rows are {0, -1e9, -1e9}, {0, 0, -1e9} and
    // {0, 0, 0}; adding -1e9 to a score leaves it practically no weight after softmax.
    for (int q = 0; q < P; ++q)
      for (int c = 0; c < P; ++c) mask[size_t(q * P + c)] = c > q ? -1e9f : 0.0f;
    ggml_backend_tensor_set(pg.causal_mask, mask.data(), 0, mask.size() * sizeof(float));
  }
  if (vocrin_status st = compute(s, pg.graph); st != 0)
    return st == VOCRIN_STATUS_BACKEND_ERROR ? Err{m.g.who}(st, "run: decoder prompt compute failed (%d)", int(st)) : st;
  kv.n_past = P;
  // Until here an error returns without clearing the last result's text. From here on errors go
  // through fail, which stores the tokens decoded so far, so the reset has to come first.
  s->reset_result();

  const int room = kv.n_ctx - P;
  // With 80 ms frames, 1000 encoder frames, a capacity of 1024 and a 10-token prompt, room is 1014
  // and B is 960. B counts the token that the prompt pass yields.
  const int B = decode_budget(frame_ms(hp), T_enc, room);
  int32_t t = pg.argmax != nullptr ? 0 : host_argmax(pg.logits);
  if (pg.argmax != nullptr) ggml_backend_tensor_get(pg.argmax, &t, 0, sizeof t);
  const int32_t eos = hp.eos;
  std::vector<int32_t> tokens;
  // The end token is never stored, so an empty list means the model ended at once.
  if (t != eos) tokens.push_back(t);
  bool truncation_logged = false;  // this run's own: the flag of a batch's earlier run may still be set
  auto truncate = [&] {
    s->truncated = 1;
    if (hooks.warn_truncated) hooks.warn_truncated(tokens.size(), kv.n_ctx);
    truncation_logged = true;
  };
  // Keeps the partial text when a step fails or the run is aborted, and still returns the failing
  // status.
  auto fail = [&](vocrin_status st) {
    fill_result(s, t_decode, tokens, m, hooks);
    return st;
  };

  if (cpu_like(m.placement.primary_kind)) {
    if (new_context(s, 4 * kMiB)) {
      // Reserves for the widest step, the one at position n_ctx - 1, so that the shorter step
      // graphs should fit without growing the buffers. Failure is ignored because each step
      // allocates for itself anyway.
      DecoderGraph rg = build_decoder_graph_kv(s->compute_ctx, m.w, hp, kv, 1, kv.n_ctx - 1, T_enc, true,
                                               s->decoder_use_flash);
      if (rg.graph != nullptr && vocrin::graph::ensure_scheduler(s)) ggml_backend_sched_reserve(s->sched, rg.graph);
    }
    // With room for a single token the one from the prompt pass is already the whole output.
    if (room > 1 && t != eos) {
      // i is the number of tokens there will be after this step if it does not end the text. It
      // starts at 2 because the prompt pass gave the first.
      for (int i = 2;; ++i) {
        if (vocrin::graph::abort_requested(s)) return fail(VOCRIN_STATUS_ABORTED);
        // The token chosen last goes into the next free position: with P = 10, step 2 writes
        // position 10 and step 3 position 11.
        const int n_past = P + i - 2;
        if (n_past >= kv.n_ctx) {
          truncate();
          break;
        }
        if (!new_context(s, 4 * kMiB))
          return fail(Err{m.g.who}(VOCRIN_STATUS_OUT_OF_MEMORY, "run: decoder step ggml_init failed"));
        DecoderGraph dg = build_decoder_graph_kv(s->compute_ctx, m.w, hp, kv, 1, n_past, T_enc, true,
                                                 s->decoder_use_flash);
        if (dg.logits == nullptr || dg.graph == nullptr)
          return fail(Err{m.g.who}(VOCRIN_STATUS_GGUF_LOAD_ERROR, "run: decoder step graph build failed"));
        if (!allocate(s, dg.graph))
          return fail(Err{m.g.who}(VOCRIN_STATUS_OUT_OF_MEMORY, "run: step graph allocation failed — out of memory."));
        ggml_backend_tensor_set(dg.token_ids, &t, 0, sizeof t);
        ggml_backend_tensor_set(dg.pos_ids, &n_past, 0, sizeof n_past);
        if (vocrin_status st = compute(s, dg.graph); st != 0)
          return fail(st == VOCRIN_STATUS_BACKEND_ERROR ? Err{m.g.who}(st, "run: decoder step compute failed (%d)", int(st))
                                                        : st);
        kv.n_past = n_past + 1;
        // Must be read before the next round resets the context that holds the argmax tensor.
        ggml_backend_tensor_get(dg.argmax, &t, 0, sizeof t);
        if (t == eos) break;
        tokens.push_back(t);
        if (i >= B) break;
      }
    }
  } else {
    // The width is fixed before the loop, so it has to cover the prompt and the whole budget: B =
    // 960 and P = 10 need 970 and get 1024.
    const int n_kv = step_width(B, P, kv.n_ctx);
    if (!new_context(s, 8 * kMiB))
      return fail(Err{m.g.who}(VOCRIN_STATUS_OUT_OF_MEMORY, "run: new_compute_ctx failed (step) — out of memory."));
    // Built and allocated once; the loop changes only the input values, which spares a graph build
    // per token.
    StepGraph sg = build_step_graph(s->compute_ctx, m.w, hp, kv, n_kv, T_enc, s->decoder_use_flash);
    if (sg.graph == nullptr || sg.argmax == nullptr)
      return fail(Err{m.g.who}(VOCRIN_STATUS_GGUF_LOAD_ERROR, "run: build_step_graph failed"));
    if (!allocate(s, sg.graph))
      return fail(Err{m.g.who}(VOCRIN_STATUS_OUT_OF_MEMORY, "run: step graph allocation failed — out of memory."));
    // All positions start hidden, so slots that no step has written yet get no attention weight.
    // The lines below open the prompt's slots, and each step opens one more.
    std::vector<ggml_fp16_t> mask(size_t(n_kv), ggml_fp32_to_fp16(-INFINITY));
    for (int i = 0; i < P && i < n_kv; ++i) mask[size_t(i)] = ggml_fp32_to_fp16(0.0f);
    if (room > 1 && t != eos) {
      const int L = std::max(n_kv, P);
      int n_past = P;
      for (int i = 2;; ++i) {
        if (vocrin::graph::abort_requested(s)) return fail(VOCRIN_STATUS_ABORTED);
        if (n_past == L) {
          truncate();
          break;
        }
        // The same number as pos_id, but held in 64 bits, because sizeof row sets how many bytes
        // go to kv_idx.
        const int64_t row = n_past;
        ggml_backend_tensor_set(sg.token_id, &t, 0, sizeof t);
        ggml_backend_tensor_set(sg.pos_id, &n_past, 0, sizeof n_past);
        ggml_backend_tensor_set(sg.kv_idx, &row, 0, sizeof row);
        // Opened before the upload, since a token also attends to its own slot. With P = 10 the
        // first step sees slots 0 to 10, the second 0 to 11.
        mask[size_t(n_past)] = ggml_fp32_to_fp16(0.0f);
        ggml_backend_tensor_set(sg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        if (vocrin_status st = compute(s, sg.graph); st != 0)
          return fail(st == VOCRIN_STATUS_BACKEND_ERROR
                          ? Err{m.g.who}(st, "run: step compute failed (%d, n_past=%d)", int(st), n_past)
                          : st);
        kv.n_past = n_past + 1;
        ggml_backend_tensor_get(sg.argmax, &t, 0, sizeof t);
        if (t == eos) break;
        tokens.push_back(t);
        if (i >= B) break;
        ++n_past;
      }
    }
  }
  // Catches the loop stopping at the budget, and the case where no step could run after a first
  // token that was not the end token.
  if (!truncation_logged && t != eos) truncate();
  fill_result(s, t_decode, tokens, m, hooks);
  // A truncated run still has a filled result; the status only says that the text may go on.
  return truncation_logged ? VOCRIN_STATUS_OUTPUT_TRUNCATED : VOCRIN_STATUS_OK;
}

namespace {

// Appends one entry per utterance to batch_results, in input order, also for those that failed.
// Errors of a shared stage end the whole call instead.
vocrin_status run_batched_impl(Session* s, const ModelView& m, const float* const* pcm, const int32_t* counts,
                               int32_t n, const RunHooks& hooks) {
  const Geometry& hp = m.g;
  const int64_t H = hp.dec.hidden_size;
  vocrin::debug::dump_dir_enabled();
  std::vector<int32_t> prompt;
  if (vocrin_status st = hooks.prompt(&prompt); st != VOCRIN_STATUS_OK) return st;
  const int P = int(prompt.size());
  const size_t N = size_t(n);
  // Bytes and not vector<bool>, because the workers below write neighbouring entries at the same
  // time and packed bits would share memory.
  std::vector<uint8_t> ok(N, 0);
  std::vector<std::vector<float>> feats(N), enc(N);
  std::vector<int32_t> frames(N, 0), T_enc(N, 0);
  std::vector<vocrin_status> status(N, VOCRIN_STATUS_INVALID_ARGUMENT);

  const int64_t t_mel = ggml_time_us();
  const int32_t workers = s->n_threads >= 1 ? s->n_threads : vocrin::resolve_threads(8);
  vocrin::parallel_for(n, workers, [&](int32_t i) {
    // A null or empty clip just leaves ok at 0; like the other outcomes it returns true.
    if (pcm[i] == nullptr || counts[i] <= 0) return true;
    int32_t n_mels = 0, nf = 0;
    if (m.mel->compute(pcm[i], counts[i], feats[size_t(i)], &n_mels, &nf, 1) != 0 || nf < 1) return true;
    frames[size_t(i)] = nf;
    ok[size_t(i)] = 1;
    return true;
  });
  const int64_t mel_us = ggml_time_us() - t_mel;

  int64_t enc_us = 0;
  int T_max = 0, n_encoded = 0;
  for (size_t i = 0; i < N; ++i) {
    if (vocrin::graph::abort_requested(s)) return VOCRIN_STATUS_ABORTED;
    if (!ok[i]) continue;
    if (hp.enc.pos_emb_max_len >= 1 && frames[i] >= 1 && hp.enc.subsampling_factor >= 1) {
      const int T = encoder_frames(frames[i], hp.enc.subsampling_factor);
      if (T > hp.enc.pos_emb_max_len) {
        log_printf(VOCRIN_LOG_ERROR,
                   "%s run_batch: utterance %d too long — %d encoder frames exceed the %d the model supports (~%.0f "
                   "s max). See vocrin_capabilities.max_audio_ms.",
                   hp.who, int(i), T, hp.enc.pos_emb_max_len, double(m.max_audio_ms) / 1000.0);
        status[i] = VOCRIN_STATUS_INPUT_TOO_LONG;
        ok[i] = 0;
        continue;
      }
    }
    // Encodes run one after another, since they all use the session's single context and
    // scheduler.
    const vocrin_status st = encode(s, m, feats[i], frames[i], &enc[i], &T_enc[i], &enc_us, true);
    // An abort ends the batch, while other failures take out just this utterance.
    if (st == VOCRIN_STATUS_ABORTED) return st;
    if (st != VOCRIN_STATUS_OK || T_enc[i] < 1) {
      ok[i] = 0;
      continue;
    }
    T_max = std::max(T_max, T_enc[i]);
    ++n_encoded;
  }
  auto empty_result = [&](size_t i) {
    vocrin::RunResult r;
    r.status = status[i];
    s->batch_results.push_back(std::move(r));
  };
  // When nothing could be encoded the call itself still succeeds, and the reasons are in the
  // per-utterance statuses.
  if (T_max < 1) {
    for (size_t i = 0; i < N; ++i) empty_result(i);
    return VOCRIN_STATUS_OK;
  }

  const int cap = session_capacity(s->n_ctx, hp.dec.max_seq_len);
  // The longest utterance sets the budget for the whole batch. If the prompt alone exceeds the
  // capacity, the clamp below makes the negative budget 0 and the C <= P test then refuses the
  // call.
  int M = decode_budget(frame_ms(hp), T_max, cap - P);
  M = std::max(M, 0);
  // Rounding up to powers of two lets batches of slightly different length share a cache size: M =
  // 1500 and P = 10 give 2048, and a capacity of 1800 cuts that to 1800.
  int64_t C = 1024;
  while (C < M + P) C *= 2;
  C = std::min<int64_t>(C, cap);
  if (C <= P)
    return Err{m.g.who}(VOCRIN_STATUS_INVALID_ARGUMENT, "run_batch: n_ctx=%d leaves no room after the %d-token prompt",
                 int(C), P);

  KvCache& kv = s->kv;
  if (kv.buffer != nullptr && kv.n_batch == n && kv.T_enc == T_max && kv.n_ctx == C) {
    // The single run keeps the old bytes; here the whole buffer is zeroed before reuse.
    ggml_backend_buffer_clear(kv.buffer, 0);
    kv.n_past = 0;
    kv.cross_filled = false;
  } else {
    if (kv.buffer != nullptr) kv.release();
    if (!kv_init(&kv, hp.who, m.placement.primary, int(C), T_max, int(H), hp.dec.n_layers, n, s->kv_type == 1 ? 0 : 1))
      return Err{m.g.who}(VOCRIN_STATUS_OUT_OF_MEMORY, "run_batch: batched KV cache allocation failed — out of memory.");
    ++s->kv_allocations;
  }

  const int64_t t_decode = ggml_time_us();
  if (!new_context(s, 8 * kMiB))
    return Err{m.g.who}(VOCRIN_STATUS_OUT_OF_MEMORY, "run_batch: ggml_init for cross_kv failed — out of memory.");
  DecoderGraph cg = build_cross_kv_graph_batched(s->compute_ctx, m.w, hp, kv, T_max, n);
  if (cg.graph == nullptr || cg.encoder_out == nullptr) return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  if (!allocate(s, cg.graph))
    return Err{m.g.who}(VOCRIN_STATUS_OUT_OF_MEMORY, "run_batch: cross_kv graph allocation failed — out of memory.");
  // One slot of H * T_max floats per utterance, with zeros behind shorter ones. With H = 1024 and
  // T_max = 100, utterance 2 starts at float 204800. The copy relies on the encoder output having
  // the decoder's width H.
  std::vector<float> packed(size_t(H) * size_t(T_max) * N, 0.0f);
  for (size_t b = 0; b < N; ++b)
    if (ok[b]) std::copy(enc[b].begin(), enc[b].end(), packed.begin() + std::ptrdiff_t(b * size_t(H) * size_t(T_max)));
  ggml_backend_tensor_set(cg.encoder_out, packed.data(), 0, packed.size() * sizeof(float));
  if (compute(s, cg.graph) != VOCRIN_STATUS_OK) return VOCRIN_STATUS_BACKEND_ERROR;
  kv.cross_filled = true;

  // A failed utterance keeps its row in the batch and one visible frame, since a softmax over
  // nothing but masked positions would give NaN.
  std::vector<int32_t> visible(N, 1);
  for (size_t b = 0; b < N; ++b)
    if (ok[b]) visible[b] = std::min(T_max, T_enc[b]);

  BatchedStepGraph bg;
  vocrin::BatchedDecode d;
  // Rebuilds everything for the given n_kv, so it can be called again with another width. The
  // pointers put in io stay usable until the context is reset again.
  d.step = [&](int32_t n_kv, vocrin::EncDecStepIO* io) -> vocrin_status {
    if (!new_context(s, 16 * kMiB)) return VOCRIN_STATUS_OUT_OF_MEMORY;
    bg = build_step_graph_batched(s->compute_ctx, m.w, hp, kv, n_kv, T_max, n, s->decoder_use_flash);
    if (bg.graph == nullptr || bg.argmax == nullptr) return VOCRIN_STATUS_GGUF_LOAD_ERROR;
    if (!allocate(s, bg.graph)) return VOCRIN_STATUS_OUT_OF_MEMORY;
    vocrin::batch::set_attention_mask(bg.cross_mask, visible, T_max, n);
    *io = {bg.token_ids, bg.pos_ids, bg.kv_idx, bg.self_mask, bg.argmax, bg.graph};
    return VOCRIN_STATUS_OK;
  };
  // The scheduler exists by now, because at least one encode has succeeded.
  d.sched = s->sched;
  d.prompt = prompt;
  d.n_kv = first_batch_width(int(C));
  d.max_new = M;
  d.kv_cap = int32_t(C);
  d.eos = hp.eos;
  d.active.assign(N, false);
  // Failed utterances stay in the batch shape but start out inactive.
  for (size_t b = 0; b < N; ++b) d.active[b] = ok[b] != 0;
  std::vector<std::vector<int32_t>> tokens;
  std::vector<bool> truncated;
  if (vocrin_status st = vocrin::batched_greedy_decode(s, d, &tokens, nullptr, &truncated); st != 0) return st;
  const int64_t decode_us = ggml_time_us() - t_decode;

  // Shared times are split evenly over the good utterances: 300 ms of decoding for 3 clips is
  // reported as 100 ms each.
  const int n_ok = std::max<int>(1, int(std::count(ok.begin(), ok.end(), uint8_t(1))));
  for (size_t b = 0; b < N; ++b) {
    if (!ok[b]) {
      empty_result(b);
      continue;
    }
    vocrin::RunResult r;
    std::string text = text_of(m, tokens[b], hooks);
    r.raw_text = m.tok.decode(tokens[b].data(), tokens[b].size());
    if (!text.empty() && text[0] == ' ') text.erase(0, 1);
    vocrin::ResultSegment seg;
    seg.text = text;
    r.segments.push_back(std::move(seg));
    r.text = text;
    r.timestamp_kind = 0;
    r.valid = true;
    r.status = VOCRIN_STATUS_OK;
    if (b < truncated.size() && truncated[b]) {
      r.status = VOCRIN_STATUS_OUTPUT_TRUNCATED;
      // The session flag is set as soon as one utterance is truncated; the result's own status
      // tells which.
      s->truncated = 1;
    }
    r.phase_us[0] = mel_us / n_ok;
    r.phase_us[1] = enc_us / n_ok;
    r.phase_us[2] = decode_us / n_ok;
    s->batch_results.push_back(std::move(r));
  }
  if (vocrin::env_flag("VOCRIN_PERF_DEBUG"))
    log_printf(VOCRIN_LOG_DEBUG,
               "%s run_batch: n=%d T_enc_max=%d kv_cap=%d prompt=%d\n  mel=%.1fms (parallel)  enc=%.1fms (serial "
               "x%d)  decode=%.1fms (batched)",
               hp.who, n, T_max, int(C), P, double(mel_us) / 1000.0, double(enc_us) / 1000.0, n_encoded,
               double(decode_us) / 1000.0);
  return VOCRIN_STATUS_OK;
}

}  // namespace

vocrin_status run_batched(Session* s, const ModelView& m, const float* const* pcm, const int32_t* counts, int32_t n,
                          const RunHooks& hooks) {
  if (s == nullptr || pcm == nullptr || counts == nullptr || n < 1 || m.mel == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  return run_batched_impl(s, m, pcm, counts, n, hooks);
}

// Also needs flash attention in the decoder and no active dump; a batch that fails a test here has
// to be run another way.
bool batched_path(const Session* s, const ModelView& m, int32_t n) {
  return n != 1 && gpu_class(m.placement.primary_kind) && s->decoder_use_flash && !vocrin::debug::dump_active();
}

}  // namespace vocrin::aed
