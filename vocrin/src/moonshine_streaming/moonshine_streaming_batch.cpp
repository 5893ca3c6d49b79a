// The Moonshine streaming batch run: one after another on CPU-like backends, else every
// utterance encoded alone and all decoded together, one token each per step.
#include <algorithm>
#include <cstring>

#include "core/backend_select.h"
#include "core/batched_decode.h"
#include "core/debug_dump.h"
#include "core/graph/compute.h"
#include "core/logging.h"
#include "moonshine_streaming/moonshine_streaming.h"

namespace vocrin::moonshine_streaming {
namespace {

// Runs a batch of utterances and leaves one result per utterance, in input order, on the session.
// run_batch checks the arguments and picks the path: a lone utterance or a CPU-like backend goes
// through the single-utterance run, anything else through run_batched. There every utterance is
// padded, encoded and adapted alone, then stacked into one zero-padded block that fills the cross
// cache once. The shared greedy loop then decodes all of them together, calling back for a step
// graph over a given window. The session's KV cache, compute context and scheduler are reused
// throughout, so the cross cache must be filled before the first step.
constexpr size_t kMiB = 1024 * 1024;

bool cpu_like(int32_t kind) { return kind == kBackendNone || kind == kBackendCpu || kind == kBackendAccel; }

// The first self-attention window: 64, or the largest power of two not above P.
int first_window(int P) {
  // A P of 100 gives 64; a P of 48 doubles 1 up to 32 and stops, as 64 would not fit. A P below 1
  // still gives 1.
  if (P >= 64) return 64;
  int W = 1;
  while (W * 2 <= P) W *= 2;
  return W;
}

vocrin_status run_batched(MoonshineStreamingSession* s, const MoonshineStreamingModel* m, const float* const* pcm,
                          const int32_t* counts, int32_t n) {
  const MoonshineStreamingHParams& hp = m->hparams;
  const int64_t D = hp.dec.d_model;
  vocrin::debug::dump_dir_enabled();
  std::vector<std::vector<float>> adapted(static_cast<size_t>(n));
  std::vector<int> T(size_t(n), 0);
  std::vector<bool> valid(size_t(n), false);
  // A null or empty utterance is skipped by the loop and keeps this status, so it still gets a
  // result in its own place.
  std::vector<vocrin_status> item_status(size_t(n), VOCRIN_STATUS_INVALID_ARGUMENT);
  const int64_t t_encode = ggml_time_us();
  for (int32_t i = 0; i < n; ++i) {
    if (vocrin::graph::abort_requested(s)) return VOCRIN_STATUS_ABORTED;
    if (pcm[i] == nullptr || counts[i] < 1) continue;
    const std::vector<float> padded = pad_to_frames(pcm[i], counts[i], hp.enc.frame_len);
    // The adapter looks up one position per encoder frame, so the length is checked before any
    // encoder work is spent. Only this utterance is refused; the others go on.
    if (encoder_frames(int(padded.size() / size_t(hp.enc.frame_len))) > hp.dec.max_position_embeddings) {
      log_printf(VOCRIN_LOG_ERROR,
                 "moonshine_streaming run_batch: utterance %d is longer than the %d positions of the model (%.2f s "
                 "of audio at most)",
                 i, hp.dec.max_position_embeddings, double(position_limit_ms(hp)) / 1000.0);
      item_status[size_t(i)] = VOCRIN_STATUS_INPUT_TOO_LONG;
      continue;
    }
    std::vector<float> frames;
    int t = 0;
    vocrin_status st = encode_window(s, padded.data(), int(padded.size()), false, &frames, &t);
    if (st == VOCRIN_STATUS_OK && t >= 1) st = adapter(s, frames.data(), t, 0, false, &adapted[size_t(i)]);
    // An abort ends the whole batch, while another failure only leaves this utterance invalid and
    // lets the loop continue.
    if (st == VOCRIN_STATUS_ABORTED) return st;
    if (st == VOCRIN_STATUS_OK && t >= 1) {
      valid[size_t(i)] = true;
      T[size_t(i)] = t;
    }
  }
  const int64_t encode_us = ggml_time_us() - t_encode;
  // T has at least one entry because run_batch refuses n below 1, so the iterator can be
  // dereferenced.
  const int T_max = *std::max_element(T.begin(), T.end());
  auto empty_result = [&](vocrin_status st) {
    vocrin::RunResult r;
    r.status = st;
    s->batch_results.push_back(std::move(r));
  };
  // With no frames at all there is nothing to build a graph from. The call itself succeeds and the
  // reasons stand in the single results.
  if (T_max < 1) {
    for (int32_t i = 0; i < n; ++i) empty_result(item_status[size_t(i)]);
    return VOCRIN_STATUS_OK;
  }
  const int P = std::min(hp.dec.max_position_embeddings, 2048);
  KvCache& kv = s->kv;
  // A cache of the same shape is kept and only zeroed with its counters reset. Otherwise the old
  // one is released before the new one is allocated, so the two never take memory together.
  if (kv.ctx != nullptr && kv.n_batch == n && kv.n_cross == T_max && kv.n_self == P) {
    ggml_backend_buffer_clear(kv.buffer, 0);
    kv.used_self = kv.used_cross = 0;
    kv.filled = false;
  } else {
    kv.release();
    if (!kv_cache_init_batched(&kv, m->placement.primary, P, T_max, int(D), hp.dec.n_layers,
                               s->kv_type == 2 ? GGML_TYPE_F16 : GGML_TYPE_F32, n)) {
      log_printf(VOCRIN_LOG_ERROR, "moonshine_streaming run_batch: batched KV cache allocation failed — out of memory.");
      return VOCRIN_STATUS_OUT_OF_MEMORY;
    }
  }

  CrossKvGraph cg;
  vocrin::graph::GraphStep cross;
  cross.ctx_bytes = 8 * kMiB;
  // cg is shared with the inputs callback below, which writes to cg.in and so can run only after
  // this one. A null graph tells the step that the builder refused the shape.
  cross.build = [&](ggml_context* ctx, const vocrin::graph::Tap&, ggml_cgraph*& graph) {
    cg = build_cross_kv_graph_batched(ctx, m->weights, hp, kv, T_max, n);
    graph = cg.in != nullptr ? cg.graph : nullptr;
    return VOCRIN_STATUS_OK;
  };
  // Utterance i starts at i * D * T_max: with D = 4 and T_max = 10, utterance 2 starts at 80.
  // Shorter ones keep a tail of zeros, which the cross mask hides later.
  std::vector<float> block(size_t(D) * size_t(T_max) * size_t(n), 0.0f);
  for (int32_t i = 0; i < n; ++i)
    if (valid[size_t(i)])
      std::copy(adapted[size_t(i)].begin(), adapted[size_t(i)].end(), block.begin() + long(size_t(i) * D * T_max));
  cross.inputs = [&] { ggml_backend_tensor_set(cg.in, block.data(), 0, block.size() * sizeof(float)); };
  cross.messages = {"moonshine_streaming run_batch: compute context allocation failed (cross_kv) — out of memory.",
                    "moonshine_streaming: ggml_backend_sched_new failed",
                    "moonshine_streaming run_batch: cross_kv graph allocation failed — out of memory.", nullptr};
  if (vocrin_status st = vocrin::graph::run_step(s, cross); st != VOCRIN_STATUS_OK) return st;
  kv.filled = true;

  // Each utterance attends to its own frames; an invalid one to its first (zero) frame.
  std::vector<int32_t> cross_visible(size_t(n), 1);
  for (int32_t i = 0; i < n; ++i)
    if (valid[size_t(i)]) cross_visible[size_t(i)] = T[size_t(i)];

  BatchedStepGraph bg;
  vocrin::BatchedDecode d;
  int final_window = 0;
  // Builds and allocates the graph for a window of W positions and hands its tensors to the decode
  // loop. They live in the compute context that the next call resets, so tensors from an earlier
  // call must not be used after it.
  d.step = [&](int32_t W, vocrin::EncDecStepIO* io) -> vocrin_status {
    if (!vocrin::graph::reset_compute_ctx(s, 16 * kMiB)) {
      log_printf(VOCRIN_LOG_ERROR,
                 "moonshine_streaming run_batch: compute context allocation failed (step) — out of memory.");
      return VOCRIN_STATUS_OUT_OF_MEMORY;
    }
    build_step_graph_batched(&bg, s->compute_ctx, m->weights, hp, kv, W, T_max, n, true);
    if (bg.graph == nullptr || bg.argmax == nullptr) return VOCRIN_STATUS_GGUF_LOAD_ERROR;
    if (!vocrin::graph::ensure_scheduler(s)) {
      log_printf(VOCRIN_LOG_ERROR, "moonshine_streaming: ggml_backend_sched_new failed");
      return VOCRIN_STATUS_BACKEND_ERROR;
    }
    // The scheduler must let go of the previous graph before it can allocate another.
    ggml_backend_sched_reset(s->sched);
    if (!ggml_backend_sched_alloc_graph(s->sched, bg.graph)) {
      log_printf(VOCRIN_LOG_ERROR, "moonshine_streaming run_batch: step graph allocation failed — out of memory.");
      return VOCRIN_STATUS_OUT_OF_MEMORY;
    }
    // The mask can be written only now, since the input tensors have no memory until the graph is
    // allocated.
    vocrin::batch::set_attention_mask(bg.cross_mask, cross_visible, T_max, n);
    *io = {bg.token_ids, bg.pos_ids, bg.kv_idx, bg.self_mask, bg.argmax, bg.graph};
    final_window = W;
    s->batch_windows.push_back(W);
    return VOCRIN_STATUS_OK;
  };
  d.prompt = {hp.decoder_start_token_id};
  d.n_kv = first_window(P);
  d.max_new = P;
  d.kv_cap = P;
  d.eos = hp.eos_token_id;
  // Invalid utterances keep their row in the batch but start out inactive.
  d.active = valid;
  std::vector<std::vector<int32_t>> tokens;
  std::vector<bool> truncated;
  s->batch_windows.clear();
  const int64_t t_decode = ggml_time_us();
  if (vocrin_status st = vocrin::batched_greedy_decode(s, d, &tokens, nullptr, &truncated); st != 0) return st;
  const int64_t decode_us = ggml_time_us() - t_decode;

  const int n_truncated = int(std::count(truncated.begin(), truncated.end(), true));
  if (n_truncated > 0) {
    s->truncated = 1;
    log_printf(VOCRIN_LOG_WARN,
               "moonshine run_batch: %d of %d utterances truncated — decode reached the position cap (%d) before "
               "end-of-stream; those transcripts may be incomplete. This model is intended for short utterances. See "
               "vocrin_capabilities.max_audio_ms.",
               n_truncated, n, P);
  }
  // Batch times are shared evenly among the valid utterances: 900 us over 3 valid ones of 4 is 300
  // us each.
  const int n_valid = std::max<int>(1, int(std::count(valid.begin(), valid.end(), true)));
  for (int32_t i = 0; i < n; ++i) {
    if (!valid[size_t(i)]) {
      empty_result(item_status[size_t(i)]);
      continue;
    }
    // The session's single result serves as a workspace: it is cleared, filled from one
    // utterance's tokens and captured, so nothing carries over to the next.
    s->reset_result();
    fill_result(s, tokens[size_t(i)]);
    vocrin::RunResult r =
        vocrin::snapshot_result(s, truncated[size_t(i)] ? VOCRIN_STATUS_OUTPUT_TRUNCATED : VOCRIN_STATUS_OK);
    r.phase_us[0] = 0;
    r.phase_us[1] = encode_us / n_valid;
    r.phase_us[2] = decode_us / n_valid;
    s->batch_results.push_back(std::move(r));
  }
  s->reset_result();
  if (vocrin::env_flag("VOCRIN_PERF_DEBUG"))
    log_printf(VOCRIN_LOG_DEBUG,
               "moonshine_streaming run_batch: n=%d T_enc_max=%d kv_window=%d (cap %d)\n  enc+adapter=%.1fms (serial "
               "x%d)  decode=%.1fms (batched)",
               n, T_max, final_window, P, double(encode_us) / 1000.0, n, double(decode_us) / 1000.0);
  return VOCRIN_STATUS_OK;
}

}  // namespace

vocrin_status run_batch(vocrin_session* session, const float* const* pcm, const int32_t* n_samples,
                        int32_t n_utterances, const vocrin_run_params* params) {
  // dynamic_cast of a null pointer gives null, so a null session is refused by the same check as
  // one of another type.
  auto* s = dynamic_cast<MoonshineStreamingSession*>(session);
  if (s == nullptr || pcm == nullptr || n_samples == nullptr || n_utterances < 1) return VOCRIN_STATUS_INVALID_ARGUMENT;
  const auto* m = dynamic_cast<const MoonshineStreamingModel*>(s->model);
  if (m == nullptr || m->placement.backends.empty()) return VOCRIN_STATUS_INVALID_ARGUMENT;
  if (cpu_like(m->placement.primary_kind) || n_utterances == 1)
    return vocrin::batch::run_each(s, run, pcm, n_samples, n_utterances, params);
  return run_batched(s, m, pcm, n_samples, n_utterances);
}

}  // namespace vocrin::moonshine_streaming
