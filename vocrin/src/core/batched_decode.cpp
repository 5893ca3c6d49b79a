/*
 * Decodes several utterances together, one token each per step, and prepares the padded inputs and
 * per-utterance results around that. batched_greedy_decode drives the loop: a callback builds the
 * step graph, the loop keeps mask and positions, and run_decode_step uploads them, computes and
 * reads the next tokens. Finished utterances stay in the batch, so tensor shapes change only when
 * the cache width grows. run_each is the alternative that takes utterances one by one.
 */
#include "core/batched_decode.h"

#include <algorithm>
#include <cmath>

#include "core/graph/compute.h"
#include "core/logging.h"

namespace vocrin {
namespace {

// The additive mask value of a padded frame (bits 0xF149F2CA).
constexpr float kMaskedOut = -1e30f;

// Computes on the session's scheduler through the library's runner (the abort callback reaches
// into CPU computations), on any other directly.
vocrin_status compute_step(vocrin_session* s, ggml_backend_sched_t sched, ggml_cgraph* g, bool quiet) {
  // Keeps ggml's own code for the log message, since the returned status no longer shows it.
  ggml_status raw = GGML_STATUS_SUCCESS;
  vocrin_status st = VOCRIN_STATUS_OK;
  if (sched == s->sched) {
    st = graph::compute(s, g, &raw);
  } else {
    raw = ggml_backend_sched_graph_compute(sched, g);
    if (raw != GGML_STATUS_SUCCESS) st = VOCRIN_STATUS_BACKEND_ERROR;
  }
  // Only computation failures are logged; an abort passes through silently.
  if (st == VOCRIN_STATUS_BACKEND_ERROR && !quiet) log_printf(VOCRIN_LOG_ERROR, "batched decode: step compute failed (%d)", int(raw));
  return st;
}

// run_decode_step uses these handles without null tests, so a graph with a missing one must be
// refused first.
bool complete(const EncDecStepIO& io) {
  return io.tokens != nullptr && io.positions != nullptr && io.kv_slots != nullptr && io.kq_mask != nullptr &&
         io.next_tokens != nullptr && io.graph != nullptr;
}

// B rows of T values, `inside` below each row's length and `outside` from there, into the tensor.
void upload_rows(ggml_tensor* t, const std::vector<int32_t>& lens, int32_t T, int32_t B, float inside, float outside) {
  if (t == nullptr || T < 1 || B < 1) return;
  std::vector<float> v(size_t(T) * size_t(B), outside);
  for (int32_t b = 0; b < B; ++b) {
    // A missing length counts as 0 and a long one is cut to T, so the fill stays inside its row.
    // With T = 4 and lengths 2 and 9, row 0 gets two inside values and row 1 four.
    const int32_t len = size_t(b) < lens.size() ? std::clamp(lens[size_t(b)], 0, T) : 0;
    std::fill_n(v.begin() + long(size_t(b) * size_t(T)), len, inside);
  }
  if (t->type == GGML_TYPE_F16) {
    std::vector<ggml_fp16_t> h(v.size());
    ggml_fp32_to_fp16_row(v.data(), h.data(), int64_t(v.size()));
    // The byte count is capped at the tensor's size because ggml asserts on a write past the end.
    ggml_backend_tensor_set(t, h.data(), 0, std::min(ggml_nbytes(t), h.size() * sizeof(ggml_fp16_t)));
    return;
  }
  ggml_backend_tensor_set(t, v.data(), 0, std::min(ggml_nbytes(t), v.size() * sizeof(float)));
}

}  // namespace

vocrin_status batched_greedy_decode(vocrin_session* s, const BatchedDecode& d, std::vector<std::vector<int32_t>>* tokens,
                                    int32_t* n_steps, std::vector<bool>* truncated) {
  const size_t B = d.active.size();
  const int32_t P = int32_t(d.prompt.size());
  if (s == nullptr || tokens == nullptr || !d.step || P < 1 || B == 0 || d.n_kv < 1)
    return VOCRIN_STATUS_INVALID_ARGUMENT;
  // Sized before the first build, so the caller finds B lists even when a later step fails.
  tokens->assign(B, {});
  if (truncated != nullptr) truncated->assign(B, false);
  const int32_t M = d.max_new, C = d.kv_cap;

  int32_t w = d.n_kv;
  EncDecStepIO io;
  // Reads `w` by reference, so the width must be updated before the call. Clearing `io` first
  // keeps handles of the previous graph from passing the completeness test.
  auto build = [&]() -> vocrin_status {
    io = EncDecStepIO{};
    const vocrin_status st = d.step(w, &io);
    if (st == VOCRIN_STATUS_OK && !complete(io)) return VOCRIN_STATUS_GGUF_LOAD_ERROR;
    return st;
  };
  if (vocrin_status st = build(); st != VOCRIN_STATUS_OK) return st;

  // Added to attention scores, 0 changes nothing and -inf removes the position in the softmax.
  const ggml_fp16_t visible = ggml_fp32_to_fp16(0.0f), hidden = ggml_fp32_to_fp16(-INFINITY);
  std::vector<ggml_fp16_t> mask(size_t(w) * B, hidden);
  std::vector<int32_t> feed(B, 0), pos(B, 0), next(B, 0), last(B, 0);
  std::vector<int64_t> slots(B, 0);
  std::vector<bool> done(B);
  for (size_t b = 0; b < B; ++b) done[b] = !d.active[b];
  int32_t steps = 0;

  // A wider graph once position i no longer fits; earlier positions stay visible.
  auto ensure_width = [&](int32_t i) -> vocrin_status {
    if (i < w) return VOCRIN_STATUS_OK;
    int32_t nw = w;
    while (nw <= i && nw < C) nw *= 2;
    // With w = 64 and C = 200, position 64 widens to 128, and position 128 doubles to 256, which
    // is cut to 200.
    nw = std::min(nw, C);
    if (nw <= w) return VOCRIN_STATUS_OK;
    // The row stride changes from w to nw, so the mask is laid out anew: positions 0 to i - 1 are
    // opened here, position i by run_step.
    mask.assign(size_t(nw) * B, hidden);
    for (size_t b = 0; b < B; ++b) std::fill_n(mask.begin() + long(b * size_t(nw)), i, visible);
    w = nw;
    const vocrin_status st = build();
    if (st == VOCRIN_STATUS_OUT_OF_MEMORY)
      log_printf(VOCRIN_LOG_ERROR,
                 "batched decode: step graph allocation failed — out of memory. Lower vocrin_session_params.n_ctx or "
                 "the batch size.");
    return st;
  };
  auto run_step = [&](int32_t i) -> vocrin_status {
    for (size_t b = 0; b < B; ++b) {
      pos[b] = i;
      slots[b] = i;
      // Opened before the upload, so the token can attend to its own cache row. Earlier columns
      // stay open from previous steps.
      if (i < w) mask[b * size_t(w) + size_t(i)] = visible;
    }
    StepFeed f;
    f.tokens = feed.data();
    f.positions = pos.data();
    f.rows = slots.data();
    f.mask = mask.data();
    f.mask_values = mask.size();
    f.B = B;
    ggml_backend_sched_t sched = d.sched != nullptr ? d.sched : s->sched;
    if (vocrin_status st = run_decode_step(s, sched, io, f, next.data()); st != VOCRIN_STATUS_OK) return st;
    ++steps;
    return VOCRIN_STATUS_OK;
  };
  auto take_next = [&] {
    for (size_t b = 0; b < B; ++b) {
      if (done[b]) continue;
      // The end token closes the utterance and is not stored.
      if (next[b] == d.eos) {
        done[b] = true;
        continue;
      }
      (*tokens)[b].push_back(next[b]);
      last[b] = next[b];
    }
  };

  for (int32_t i = 0; i < P; ++i) {
    if (graph::abort_requested(s)) return VOCRIN_STATUS_ABORTED;
    if (vocrin_status st = ensure_width(i); st != VOCRIN_STATUS_OK) return st;
    // The prompt goes in one position at a time, the same token for every utterance. `next` is
    // overwritten each time, so only the prediction of the last prompt step is used.
    std::fill(feed.begin(), feed.end(), d.prompt[size_t(i)]);
    if (vocrin_status st = run_step(i); st != VOCRIN_STATUS_OK) return st;
  }
  take_next();
  if (M >= 2) {
    // The first token came from the prompt, so M tokens need M - 1 more steps. With P = 4 and M =
    // 3 the steps run at positions 4 and 5 and stop at P + M - 2 = 5, six steps in all.
    for (int32_t i = P;; ++i) {
      if (graph::abort_requested(s)) return VOCRIN_STATUS_ABORTED;
      if (std::all_of(done.begin(), done.end(), [](bool x) { return x; })) break;
      if (i >= C) break;
      if (vocrin_status st = ensure_width(i); st != VOCRIN_STATUS_OK) return st;
      // A finished utterance still needs an input to fill its place in the batch; it gets the end
      // token and take_next ignores its output.
      for (size_t b = 0; b < B; ++b) feed[b] = done[b] ? d.eos : last[b];
      if (vocrin_status st = run_step(i); st != VOCRIN_STATUS_OK) return st;
      take_next();
      if (i >= P + M - 2) break;
    }
  }
  if (n_steps != nullptr) *n_steps = steps;
  // Whoever is still not done here was stopped by a limit and not by the end token. Inactive
  // utterances started as done and stay false.
  if (truncated != nullptr)
    for (size_t b = 0; b < B; ++b) (*truncated)[b] = d.active[b] && !done[b];
  return VOCRIN_STATUS_OK;
}

vocrin_status run_decode_step(vocrin_session* s, ggml_backend_sched_t sched, const EncDecStepIO& io,
                              const StepFeed& feed, int32_t* next, bool quiet) {
  ggml_backend_tensor_set(io.tokens, feed.tokens, 0, feed.B * sizeof(int32_t));
  ggml_backend_tensor_set(io.positions, feed.positions, 0, feed.B * sizeof(int32_t));
  ggml_backend_tensor_set(io.kv_slots, feed.rows, 0, feed.B * sizeof(int64_t));
  ggml_backend_tensor_set(io.kq_mask, feed.mask, 0, feed.mask_values * sizeof(ggml_fp16_t));
  // On failure `next` is left untouched, since the tokens are read back only after a successful
  // computation.
  if (vocrin_status st = compute_step(s, sched, io.graph, quiet); st != VOCRIN_STATUS_OK) return st;
  ggml_backend_tensor_get(io.next_tokens, next, 0, feed.B * sizeof(int32_t));
  return VOCRIN_STATUS_OK;
}

namespace batch {

void pack_features(std::vector<float>* out, const std::vector<std::vector<float>>& features,
                   const std::vector<int32_t>& lens, int32_t R, int32_t T) {
  const size_t B = features.size();
  out->assign(B * size_t(std::max(R, 0)) * size_t(std::max(T, 0)), 0.0f);
  for (size_t b = 0; b < B; ++b) {
    const int32_t len = b < lens.size() ? std::max(lens[b], 0) : 0;
    const size_t n = size_t(std::min(len, T));
    for (int32_t r = 0; r < R; ++r) {
      // Source rows lie `len` apart, output rows T apart. With len = 3, T = 5 and R = 2, row 1 of
      // utterance 0 is read from 3 and written at 5. A row longer than T is cut, but the source
      // stride stays `len`.
      const size_t from = size_t(r) * size_t(len);
      // Features too short for this row end the utterance; its remaining rows stay zero.
      if (from + n > features[b].size()) break;
      std::copy_n(features[b].begin() + long(from), n, out->begin() + long((b * size_t(R) + size_t(r)) * size_t(T)));
    }
  }
}

void set_attention_mask(ggml_tensor* t, const std::vector<int32_t>& lens, int32_t T, int32_t B) {
  upload_rows(t, lens, T, B, 0.0f, kMaskedOut);
}

void set_valid_mask(ggml_tensor* t, const std::vector<int32_t>& lens, int32_t T, int32_t B) {
  upload_rows(t, lens, T, B, 1.0f, 0.0f);
}

vocrin_status collect_results(vocrin_session* s, int32_t B, const float* rows, size_t stride, int64_t encoder_us,
                              int64_t features_us, const DecodeItemFn& decode) {
  // Guards the division when B is 0. Integer division drops the remainder: 1000 us over 3
  // utterances gives 333 each.
  const int64_t share = std::max(B, 1);
  for (int32_t b = 0; b < B; ++b) {
    if (graph::abort_requested(s)) return VOCRIN_STATUS_ABORTED;
    // Cleared before each item, so a failing decode cannot pass on the previous utterance's
    // result.
    s->reset_result();
    const vocrin_status st = decode(b, rows != nullptr ? rows + size_t(b) * stride : nullptr);
    RunResult r = snapshot_result(s, st);
    r.phase_us[0] = features_us / share;
    r.phase_us[1] = encoder_us / share;
    s->batch_results.push_back(std::move(r));
  }
  return VOCRIN_STATUS_OK;
}

RunResult run_single(vocrin_session* s, RunFn run, const float* pcm, int32_t n, const vocrin_run_params* params) {
  vocrin_status st = VOCRIN_STATUS_INVALID_ARGUMENT;
  if (pcm != nullptr && n > 0) {
    st = run(s, pcm, n, params);
    // For any other status the session is not read, so nothing left in it ends up in the failed
    // utterance's result.
    if (st == VOCRIN_STATUS_OK || st == VOCRIN_STATUS_OUTPUT_TRUNCATED) return snapshot_result(s, st);
  }
  RunResult r;
  r.status = st;
  return r;
}

vocrin_status run_each(vocrin_session* s, RunFn run, const float* const* pcm, const int32_t* n, int32_t count,
                       const vocrin_run_params* params) {
  for (int32_t i = 0; i < count; ++i) {
    if (graph::abort_requested(s)) return VOCRIN_STATUS_ABORTED;
    RunResult r = run_single(s, run, pcm[i], n[i], params);
    // An aborted utterance is not appended. Other failures are, with their status, and the loop
    // goes on.
    if (r.status == VOCRIN_STATUS_ABORTED) return VOCRIN_STATUS_ABORTED;  // stopped inside the run
    s->batch_results.push_back(std::move(r));
  }
  return VOCRIN_STATUS_OK;
}

}  // namespace batch
}  // namespace vocrin
