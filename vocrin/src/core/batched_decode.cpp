#include "core/batched_decode.h"

#include <ggml-backend.h>

#include <algorithm>
#include <cmath>

#include "core/graph/compute.h"
#include "core/logging.h"

namespace vocrin {

vocrin_status batched_greedy_decode(vocrin_session* s, const BatchedDecode& d, std::vector<std::vector<int32_t>>* tokens,
                                    std::vector<bool>* truncated, int64_t* decode_us) {
  const size_t B = d.usable.size();
  if (s == nullptr || tokens == nullptr || truncated == nullptr || !d.step || d.prompt.empty() || B == 0)
    return VOCRIN_STATUS_INVALID_ARGUMENT;
  const int64_t t0 = ggml_time_us();
  tokens->assign(B, {});
  truncated->assign(B, false);
  std::vector<bool> active = d.usable;
  auto any_active = [&] { return std::find(active.begin(), active.end(), true) != active.end(); };
  if (!any_active() || d.max_pos < 1 || d.max_n_kv < 1) return VOCRIN_STATUS_OK;

  int32_t n_kv = std::clamp(d.n_kv, int32_t(1), d.max_n_kv);
  EncDecStepIO io;
  auto build = [&]() -> vocrin_status {
    io = EncDecStepIO{};
    const vocrin_status st = d.step(n_kv, &io);
    if (st == VOCRIN_STATUS_OUT_OF_MEMORY)
      log_printf(VOCRIN_LOG_ERROR,
                 "batched decode: step graph allocation failed — out of memory. Lower vocrin_session_params.n_ctx or "
                 "the batch size.");
    if (st == VOCRIN_STATUS_OK && (io.graph == nullptr || io.token_ids == nullptr || io.pos_ids == nullptr ||
                                   io.kv_idx == nullptr || io.self_mask == nullptr || io.out == nullptr))
      return VOCRIN_STATUS_GGUF_LOAD_ERROR;
    return st;
  };
  vocrin_status st = build();
  if (st != VOCRIN_STATUS_OK) return st;

  const int32_t n_prompt = int32_t(d.prompt.size());
  std::vector<int32_t> feed(B, d.prompt[0]), pos(B), next(B);
  std::vector<int64_t> rows(B);
  std::vector<ggml_fp16_t> mask;
  const ggml_fp16_t visible = ggml_fp32_to_fp16(0.0f), hidden = ggml_fp32_to_fp16(-INFINITY);
  int32_t p = 0;
  for (; p < d.max_pos && any_active(); ++p) {
    if (graph::abort_requested(s)) return VOCRIN_STATUS_ABORTED;
    if (p + 1 > n_kv) {
      if (n_kv >= d.max_n_kv) break;
      while (n_kv < p + 1 && n_kv < d.max_n_kv) n_kv *= 2;
      n_kv = std::min(n_kv, d.max_n_kv);
      if ((st = build()) != VOCRIN_STATUS_OK) return st;
    }
    for (size_t b = 0; b < B; ++b) {
      if (p < n_prompt) feed[b] = d.prompt[size_t(p)];
      pos[b] = p;
      rows[b] = p;
    }
    mask.assign(size_t(n_kv) * B, hidden);
    for (size_t b = 0; b < B; ++b) std::fill_n(mask.begin() + long(b * size_t(n_kv)), p + 1, visible);
    ggml_backend_tensor_set(io.token_ids, feed.data(), 0, B * sizeof(int32_t));
    ggml_backend_tensor_set(io.pos_ids, pos.data(), 0, B * sizeof(int32_t));
    ggml_backend_tensor_set(io.kv_idx, rows.data(), 0, B * sizeof(int64_t));
    ggml_backend_tensor_set(io.self_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    ggml_status raw = GGML_STATUS_SUCCESS;
    st = graph::compute(s, io.graph, &raw);
    if (st == VOCRIN_STATUS_BACKEND_ERROR) log_printf(VOCRIN_LOG_ERROR, "batched decode: step compute failed (%d)", int(raw));
    if (st != VOCRIN_STATUS_OK) return st;
    if (p < n_prompt - 1) continue;
    ggml_backend_tensor_get(io.out, next.data(), 0, B * sizeof(int32_t));
    for (size_t b = 0; b < B; ++b) {
      if (!active[b]) continue;
      if (next[b] == d.eos) {
        active[b] = false;
        continue;
      }
      (*tokens)[b].push_back(next[b]);
      feed[b] = next[b];
    }
  }
  for (size_t b = 0; b < B; ++b) (*truncated)[b] = active[b];
  if (decode_us != nullptr) *decode_us = ggml_time_us() - t0;
  return VOCRIN_STATUS_OK;
}

namespace batch {

RunResult run_single(vocrin_session* s, RunFn run, const float* pcm, int32_t n, const vocrin_run_params* params) {
  vocrin_status st = VOCRIN_STATUS_INVALID_ARGUMENT;
  if (pcm != nullptr && n > 0) {
    st = run(s, pcm, n, params);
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
    if (r.status == VOCRIN_STATUS_ABORTED) return VOCRIN_STATUS_ABORTED;  // stopped inside the run
    s->batch_results.push_back(std::move(r));
  }
  return VOCRIN_STATUS_OK;
}

}  // namespace batch
}  // namespace vocrin
