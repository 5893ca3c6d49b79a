/*
 * Runs greedy decoding for several utterances in lockstep over one fixed-width step graph. Each
 * round sets up positions, cache rows and mask on the host, hands them to run_decode_step and
 * feeds the returned tokens back as the next input. Utterances stop one by one while the batch
 * width stays the same, so the loop ends when the last one is done.
 */
#include <algorithm>
#include <cmath>

#include "core/causal_lm/causal_lm.h"
#include "core/graph/compute.h"

namespace vocrin::causal_lm {

vocrin_status batched_greedy_decode(vocrin_session* s, ggml_backend_sched_t sched, const EncDecStepIO& io, int32_t B,
                                    int32_t max_n_kv, int32_t eos, int32_t M, DecodeState* state,
                                    std::vector<std::vector<int32_t>>* out, DecodeStats* stats,
                                    std::vector<bool>* truncated) {
  if (s == nullptr || state == nullptr || out == nullptr || B < 0 || max_n_kv < 1) return VOCRIN_STATUS_INVALID_ARGUMENT;
  const size_t n = size_t(B);
  if (state->active.size() < n || state->token.size() < n || state->position.size() < n || out->size() < n)
    return VOCRIN_STATUS_INVALID_ARGUMENT;
  if (B > 0 && (io.tokens == nullptr || io.positions == nullptr || io.kv_slots == nullptr || io.kq_mask == nullptr ||
                io.next_tokens == nullptr || io.graph == nullptr))
    return VOCRIN_STATUS_INVALID_ARGUMENT;
  if (sched == nullptr) sched = s->sched;

  std::vector<bool> done(n);
  const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f), shut = ggml_fp32_to_fp16(-INFINITY);
  std::vector<ggml_fp16_t> mask(size_t(max_n_kv) * n, shut);
  for (size_t b = 0; b < n; ++b) {
    // An utterance whose first token is already the end id counts as done, so nothing is appended
    // for it.
    done[b] = !state->active[b] || state->token[b] == eos;
    const int32_t p = state->position[b];
    // The token fed at position p must see its own row too, so p + 1 cells open: with p = 3 and
    // max_n_kv = 8, cells 0 to 3 are open and 4 to 7 stay at -inf.
    if (state->active[b] && p >= 0) std::fill_n(mask.begin() + long(b * size_t(max_n_kv)), std::min(p, max_n_kv - 1) + 1, open);
  }
  std::vector<int32_t> positions(n), next(n);
  std::vector<int64_t> rows(n);
  const int64_t start = ggml_time_us();
  int32_t steps = 0;
  auto running = [&] { return std::any_of(done.begin(), done.end(), [](bool x) { return !x; }); };
  while (running()) {
    if (graph::abort_requested(s)) return VOCRIN_STATUS_ABORTED;
    for (size_t b = 0; b < n; ++b) {
      positions[b] = state->position[b];
      // A finished utterance may stand at max_n_kv; it still writes inside its own rows.
      rows[b] = std::clamp<int64_t>(state->position[b], 0, max_n_kv - 1);
    }
    StepFeed f;
    f.tokens = state->token.data();
    f.positions = positions.data();
    f.rows = rows.data();
    f.mask = mask.data();
    f.mask_values = mask.size();
    f.B = n;
    if (vocrin_status st = run_decode_step(s, sched, io, f, next.data(), true); st != VOCRIN_STATUS_OK)
      return st == VOCRIN_STATUS_ABORTED ? st : VOCRIN_STATUS_BACKEND_ERROR;
    ++steps;
    for (size_t b = 0; b < n; ++b) {
      // The token, position and mask of a finished utterance stay frozen, so later steps repeat
      // the same input on the same row.
      if (done[b]) continue;
      const int32_t t = next[b];
      state->token[b] = t;
      (*out)[b].push_back(t);
      const int32_t p = ++state->position[b];
      if (p < max_n_kv) mask[b * size_t(max_n_kv) + size_t(p)] = open;
      done[b] = t == eos || p >= max_n_kv || int32_t((*out)[b].size()) >= M;
    }
  }
  // An abort or a failed step returns earlier and leaves stats and truncated untouched.
  if (stats != nullptr) {
    stats->steps = steps;
    stats->elapsed_us = ggml_time_us() - start;
  }
  if (truncated != nullptr) {
    truncated->assign(n, false);
    for (size_t b = 0; b < n; ++b) (*truncated)[b] = state->active[b] && state->token[b] != eos;
  }
  return VOCRIN_STATUS_OK;
}

}  // namespace vocrin::causal_lm
