// The Moonshine runs: encoder, cross-attention cache, greedy decode with the position cap, the
// session result, and the batched run over several utterances.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/backend_select.h"
#include "core/batched_decode.h"
#include "core/debug_dump.h"
#include "core/graph/compute.h"
#include "core/graph_common.h"
#include "core/logging.h"
#include "moonshine/moonshine.h"

namespace vocrin::moonshine {
namespace {

constexpr size_t kMiB = 1024 * 1024;

using vocrin::graph::DumpName;

const std::vector<DumpName> kEncoderDumps = {
    {"enc.audio.in", "encoder.audio.in"},   {"enc.conv1.out", "encoder.conv1"}, {"enc.groupnorm.out", "encoder.groupnorm"},
    {"enc.conv2.out", "encoder.conv2"},     {"enc.conv3.out", "encoder.conv3"}, {"enc.block.", "encoder.block"},
    {"enc.final", "encoder.final"},
};
const std::vector<DumpName> kDecoderDumps = {
    {"dec.token_emb", "decoder.embedding"},
    {"dec.embed_sum", "decoder.embed_sum"},
    {"dec.block.", "decoder.block"},
    {"dec.out_before_head", "decoder.output_before_head"},
    {"dec.logits_raw", "decoder.logits_raw"},
    {"dec.logits", "decoder.logits"},
};
// Used for the one step that starts with n_past == 20, when positions 0 to 19 are cached and the
// token fed goes to position 20.
const std::vector<DumpName> kStep20Dumps = {{"dec.logits_raw", "decoder.logits_raw.gen20"}};

// Backends where a one-token graph is rebuilt per token.
bool cpu_like(int32_t kind) { return kind == kBackendNone || kind == kBackendCpu || kind == kBackendAccel; }

// Only a kv_type of 2 selects half precision; every other value falls back to F32.
ggml_type kv_type_of(const MoonshineSession* s) { return s->kv_type == 2 ? GGML_TYPE_F16 : GGML_TYPE_F32; }

// Doubles from 64 until R fits: 100 gives 128, 194 gives 256, and anything up to 64, zero
// included, gives 64.
int max_n_kv_for(int R) {
  int W = 64;
  while (W < R) W *= 2;
  return W;
}

// The encoder over n samples; its output goes to `out` (D x T_enc floats).
vocrin_status encode(MoonshineSession* s, const MoonshineModel* m, const float* pcm, int n, const char* const msgs[4],
                     bool dump, std::vector<float>* out, int* T_enc, int64_t* compute_us = nullptr) {
  // Filled by the build callback, then read by the inputs callback and again after the run, so it
  // has to live outside both.
  EncoderGraph eg;
  vocrin::graph::GraphStep step;
  step.ctx_bytes = 8 * kMiB;
  step.build = [&](ggml_context* ctx, const vocrin::graph::Tap& tap, ggml_cgraph*& graph) {
    build_encoder_graph(&eg, ctx, m->weights, m->hparams, n, s->encoder_use_flash, tap);
    if (eg.audio == nullptr || eg.pos_ids == nullptr || eg.out == nullptr) return VOCRIN_STATUS_GGUF_LOAD_ERROR;
    graph = eg.graph;
    return VOCRIN_STATUS_OK;
  };
  step.inputs = [&] {
    ggml_backend_tensor_set(eg.audio, pcm, 0, size_t(n) * sizeof(float));
    // The frame count is known only once the graph is built, so the positions 0 .. T_enc - 1 are
    // made here and not by the caller.
    std::vector<int32_t> pos(static_cast<size_t>(eg.T_enc));
    for (int i = 0; i < eg.T_enc; ++i) pos[size_t(i)] = i;
    ggml_backend_tensor_set(eg.pos_ids, pos.data(), 0, pos.size() * sizeof(int32_t));
  };
  if (dump) step.dumps = &kEncoderDumps;
  step.messages = {msgs[0], msgs[1], msgs[2], msgs[3]};
  vocrin::graph::GraphTimes t;
  if (vocrin_status st = vocrin::graph::run_step(s, step, &t); st != VOCRIN_STATUS_OK) return st;
  // Written only on success; a caller that wants a usable number after a failure has to initialise
  // its variable, as run_batched does with 0.
  if (compute_us != nullptr) *compute_us = t.compute_us;
  *T_enc = eg.T_enc;
  // Copied to host memory because the cross-attention cache is filled by a separate graph, which
  // takes these values as an uploaded input.
  out->resize(size_t(eg.out->ne[0]) * size_t(eg.T_enc));
  ggml_backend_tensor_get(eg.out, out->data(), 0, out->size() * sizeof(float));
  return VOCRIN_STATUS_OK;
}

// Text of the decoded tokens: raw as decoded, final with one leading space removed.
void fill_result(vocrin_session* s, const MoonshineModel* m, const std::vector<int32_t>& tokens) {
  // Without tokens, as when the first prediction is already end-of-stream, the session is left
  // untouched: no segment is added and valid is not set here.
  if (tokens.empty()) return;
  std::string text = m->tok.decode(tokens.data(), tokens.size());
  s->raw_text = text;
  // Just one space goes: "  hi" becomes " hi", while raw_text keeps both. The empty check guards
  // the access to text[0].
  if (!text.empty() && text[0] == ' ') text.erase(0, 1);
  s->text = text;
  vocrin::ResultSegment seg;
  seg.text = text;
  // The whole transcript is one segment, holding the same trimmed text as s->text.
  s->segments.push_back(std::move(seg));
  s->timestamp_kind = 0;
  s->valid = true;
}

void warn_truncated(size_t n_tokens, int R) {
  log_printf(VOCRIN_LOG_WARN,
             "moonshine run: output truncated at %d tokens — decode reached the position cap (%d) before "
             "end-of-stream; the transcript may be incomplete. This model is intended for short utterances. See "
             "vocrin_capabilities.max_audio_ms.",
             int(n_tokens), R);
}

// The remaining tokens through the single-token step graph, allocated once.
vocrin_status decode_with_step_graph(MoonshineSession* s, const MoonshineModel* m, int* n_past, int32_t* tok,
                                     std::vector<int32_t>* out) {
  const MoonshineHParams& hp = m->hparams;
  const int R = hp.dec.max_position_embeddings;
  const int32_t eos = hp.eos_token_id;
  KvCache& kv = s->kv;
  // The mask must not cover more rows than the cache has. With R = 100 the rounded window is 128,
  // but run allocates 100 rows, so the window becomes 100.
  const int max_n_kv = std::min(max_n_kv_for(R), kv.n_ctx);
  if (!reset_compute_context(s, 8 * kMiB)) {
    log_printf(VOCRIN_LOG_ERROR, "moonshine run: compute context allocation failed (step) — out of memory.");
    return VOCRIN_STATUS_OUT_OF_MEMORY;
  }
  StepGraph sg;
  // Built with a fixed window of max_n_kv rows, so the graph's shape does not depend on n_past.
  // That is what lets the loop below reuse one allocation and change nothing but the input values.
  build_step_graph(&sg, s->compute_ctx, m->weights, hp, kv, max_n_kv, s->T_enc, s->decoder_use_flash);
  if (sg.graph == nullptr || sg.argmax == nullptr) {
    log_printf(VOCRIN_LOG_ERROR, "moonshine run: build_step_graph failed");
    return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  }
  if (!vocrin::graph::ensure_scheduler(s)) {
    log_printf(VOCRIN_LOG_ERROR, "moonshine run: ggml_backend_sched_new failed");
    return VOCRIN_STATUS_BACKEND_ERROR;
  }
  // The scheduler still holds the allocation of the previous graph; it must be reset before
  // another graph is allocated on it.
  ggml_backend_sched_reset(s->sched);
  if (!ggml_backend_sched_alloc_graph(s->sched, sg.graph)) {
    log_printf(VOCRIN_LOG_ERROR, "moonshine run: step graph allocation failed — out of memory.");
    return VOCRIN_STATUS_OUT_OF_MEMORY;
  }
  // An additive mask: 0 leaves a cache row visible, minus infinity removes it from the softmax.
  // Rows start hidden, then those already written are opened; after the start token that is row 0
  // alone.
  std::vector<ggml_fp16_t> mask(size_t(max_n_kv), ggml_fp32_to_fp16(-INFINITY));
  for (int i = 0; i < *n_past && i < max_n_kv; ++i) mask[size_t(i)] = ggml_fp32_to_fp16(0.0f);
  // On entry to each round *tok is predicted but not yet fed, and *n_past is both the position it
  // will take and the number of rows filled so far.
  while (*tok != eos && *n_past < R) {
    if (vocrin::graph::abort_requested(s)) return VOCRIN_STATUS_ABORTED;
    if (*n_past >= max_n_kv) {
      log_printf(VOCRIN_LOG_INFO, "moonshine run: hit max_n_kv=%d at n_past=%d", max_n_kv, *n_past);
      // Leaves *tok different from eos, so run reports this stop as a truncated output although
      // the status here is OK.
      break;
    }
    // The same number twice, in the two integer widths the inputs take: 32 bits for the position,
    // 64 bits for the cache row to write. The upload sizes below depend on these types.
    const int32_t pos = *n_past;
    const int64_t row = *n_past;
    ggml_backend_tensor_set(sg.token_id, tok, 0, sizeof(int32_t));
    ggml_backend_tensor_set(sg.pos_id, &pos, 0, sizeof pos);
    ggml_backend_tensor_set(sg.kv_idx, &row, 0, sizeof row);
    // The token's own row is opened before the compute so that it can attend to itself. Earlier
    // rows stay open because the mask vector persists across rounds; at position 3, rows 0 to 3
    // are visible.
    mask[size_t(pos)] = ggml_fp32_to_fp16(0.0f);
    ggml_backend_tensor_set(sg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    if (vocrin_status st = vocrin::graph::compute(s, sg.graph); st != VOCRIN_STATUS_OK) {
      if (st == VOCRIN_STATUS_BACKEND_ERROR)
        log_printf(VOCRIN_LOG_ERROR, "moonshine run: step compute failed (n_past=%d)", pos);
      return st;
    }
    *n_past += 1;
    // The counters advance only after a successful compute, so a failed or aborted step leaves
    // them at the last completed position.
    kv.used = kv.n_past = *n_past;
    ggml_backend_tensor_get(sg.argmax, tok, 0, sizeof(int32_t));
    // End-of-stream is never stored as output, but it stays in *tok, where the caller looks to
    // tell a finished decode from a capped one.
    if (*tok != eos) out->push_back(*tok);
  }
  return VOCRIN_STATUS_OK;
}

}  // namespace

// Feeds one token at position *n_past and stores the greedy successor in *next. The self cache
// must hold the earlier positions and the cross cache must match s->T_enc. On failure *n_past,
// *next and the cache counters keep their values.
vocrin_status decode_token(MoonshineSession* s, int* n_past, int32_t token, bool first, int32_t* next,
                           const std::vector<DumpName>* dumps) {
  const auto* m = static_cast<const MoonshineModel*>(s->model);
  const MoonshineHParams& hp = m->hparams;
  // Fixed before the run, since the graph, the position input and the error message must all refer
  // to the same position while *n_past is still to be advanced.
  const int at = *n_past;
  DecoderKvGraph dg;
  vocrin::graph::GraphStep step;
  step.ctx_bytes = 4 * kMiB;
  step.build = [&](ggml_context* ctx, const vocrin::graph::Tap& tap, ggml_cgraph*& graph) {
    build_decoder_kv_graph(&dg, ctx, m->weights, hp, s->kv, 1, at, s->T_enc, !first, s->decoder_use_flash, tap);
    graph = dg.out != nullptr ? dg.graph : nullptr;
    return VOCRIN_STATUS_OK;
  };
  step.inputs = [&] {
    ggml_backend_tensor_set(dg.token_ids, &token, 0, sizeof token);
    ggml_backend_tensor_set(dg.pos_ids, &at, 0, sizeof at);
  };
  step.dumps = dumps;
  step.decoder_step = true;
  char compute_msg[96];
  std::snprintf(compute_msg, sizeof compute_msg, "moonshine run: decoder compute failed (n_past=%d)", at);
  step.messages = {"moonshine run: compute context allocation failed (step) — out of memory.",
                   "moonshine run: ggml_backend_sched_new failed",
                   "moonshine run: step graph allocation failed — out of memory.", compute_msg};
  if (vocrin_status st = vocrin::graph::run_step(s, step); st != VOCRIN_STATUS_OK) return st;
  // When the graph picks the token itself, a single integer is read back; otherwise the logits are
  // fetched and searched on the host.
  if (dg.argmax != nullptr) {
    ggml_backend_tensor_get(dg.argmax, next, 0, sizeof(int32_t));
  } else {
    const int64_t V = dg.out->ne[0];
    std::vector<float> row(static_cast<size_t>(V));
    // The offset selects the last row of logits, which is row 0 when there is just one.
    // max_element returns the first maximum, so equal logits resolve to the lowest token id.
    ggml_backend_tensor_get(dg.out, row.data(), size_t(dg.out->ne[1] - 1) * dg.out->nb[1], row.size() * sizeof(float));
    *next = int32_t(std::max_element(row.begin(), row.end()) - row.begin());
  }
  s->kv.used = s->kv.n_past = at + 1;
  *n_past = at + 1;
  return VOCRIN_STATUS_OK;
}

// Transcribes one utterance in a strict order: encoder, self and cross cache, cross keys and
// values, then the token loop. Each stage reads what the one before left in the session, so none
// can be moved.
vocrin_status run(vocrin_session* session, const float* pcm, int32_t n_samples, const vocrin_run_params*) {
  auto* s = dynamic_cast<MoonshineSession*>(session);
  if (s == nullptr || pcm == nullptr || n_samples < 1) return VOCRIN_STATUS_INVALID_ARGUMENT;
  const auto* m = dynamic_cast<const MoonshineModel*>(s->model);
  if (m == nullptr || m->placement.backends.empty()) return VOCRIN_STATUS_INVALID_ARGUMENT;
  if (vocrin::graph::abort_requested(s)) return VOCRIN_STATUS_ABORTED;
  s->reset_result();
  std::memset(s->phase_us, 0, sizeof s->phase_us);
  const int64_t t_start = ggml_time_us();
  const bool dumping = vocrin::debug::dump_dir_enabled() && vocrin::debug::dump_active();
  const MoonshineHParams& hp = m->hparams;

  static const char* const kEncodeMsgs[4] = {
      "moonshine run: compute context allocation failed (encoder) — out of memory.",
      "moonshine run: ggml_backend_sched_new failed", "moonshine run: encoder graph allocation failed — out of memory.",
      "moonshine run: encoder compute failed"};
  if (vocrin_status st = encode(s, m, pcm, n_samples, kEncodeMsgs, true, &s->encoder_out, &s->T_enc); st != 0)
    return st;
  const int T_enc = s->T_enc;

  // Cache: kept while the encoder length stays the same.
  KvCache& kv = s->kv;
  const int R = hp.dec.max_position_embeddings;
  // Without a positive position limit the cache still gets 512 rows, but the loops below compare
  // with R, so only the start token is fed in that case.
  const int n_ctx = R > 0 ? R : 512;
  // The cross rows are sized by encoder length, so another T_enc needs a new cache. B == 1 rejects
  // a cache left by run_batched, which is reached only with two or more utterances.
  if (kv.ctx != nullptr && kv.B == 1 && kv.T == T_enc && kv.n_ctx == n_ctx) {
    kv.reset_counters();
  } else {
    kv.release();
    if (!kv_cache_init(&kv, m->placement.primary, n_ctx, T_enc, hp.dec.d_model, hp.dec.n_layers, kv_type_of(s))) {
      log_printf(VOCRIN_LOG_ERROR, "moonshine run: KV cache allocation failed — out of memory.");
      return VOCRIN_STATUS_OUT_OF_MEMORY;
    }
  }

  CrossKvGraph cg;
  vocrin::graph::GraphStep cross;
  cross.ctx_bytes = 4 * kMiB;
  cross.build = [&](ggml_context* ctx, const vocrin::graph::Tap&, ggml_cgraph*& graph) {
    build_cross_kv_graph(&cg, ctx, m->weights, hp, kv, T_enc);
    graph = cg.encoder_out != nullptr ? cg.graph : nullptr;
    return VOCRIN_STATUS_OK;
  };
  cross.inputs = [&] {
    // The upload fits only because the graph was built for the same T_enc that encode used to size
    // encoder_out.
    ggml_backend_tensor_set(cg.encoder_out, s->encoder_out.data(), 0, s->encoder_out.size() * sizeof(float));
  };
  cross.messages = {"moonshine run: compute context allocation failed (cross_kv) — out of memory.",
                    "moonshine run: ggml_backend_sched_new failed",
                    "moonshine run: cross_kv graph allocation failed — out of memory.",
                    "moonshine run: cross_kv compute failed"};
  if (vocrin_status st = vocrin::graph::run_step(s, cross); st != VOCRIN_STATUS_OK) return st;
  // Set only after the compute succeeded, so the flag is not raised for a cache whose cross rows
  // were never filled.
  kv.cross_ready = true;
  // Phase 0 covers the encoder, the cache setup and the cross-attention pass; phase 1 is the
  // decode alone.
  s->phase_us[0] = ggml_time_us() - t_start;

  // Greedy decode from the start token.
  const int64_t t_decode = ggml_time_us();
  const int32_t eos = hp.eos_token_id;
  std::vector<int32_t> tokens;
  int n_past = 0;
  int32_t tok = 0;
  // The start token takes position 0 and is not part of the output. This call runs even when R is
  // 0, so tok is a real prediction before either loop tests it.
  if (vocrin_status st = decode_token(s, &n_past, hp.decoder_start_token_id, true, &tok, &kDecoderDumps); st != 0)
    return st;
  if (tok != eos) tokens.push_back(tok);
  // Dumping also takes the per-token path, because decode_token accepts a dump list and the
  // reusable step graph does not.
  if (cpu_like(m->placement.primary_kind) || dumping) {
    while (tok != eos && n_past < R) {
      if (vocrin::graph::abort_requested(s)) return VOCRIN_STATUS_ABORTED;
      const std::vector<DumpName>* dumps = n_past == 20 ? &kStep20Dumps : nullptr;
      // tok is both input and output here; this works because decode_token takes the token by
      // value and writes the result only at the end.
      if (vocrin_status st = decode_token(s, &n_past, tok, false, &tok, dumps); st != 0) return st;
      if (tok != eos) tokens.push_back(tok);
    }
  } else if (vocrin_status st = decode_with_step_graph(s, m, &n_past, &tok, &tokens); st != 0) {
    return st;
  }
  // Both loops stop on end-of-stream or on the cap, so any other last token means the cap was hit.
  // With R = 100, a hundred predictions without eos leave n_past at 100 and 100 tokens stored.
  const bool truncated = tok != eos;
  if (truncated) {
    s->truncated = 1;
    warn_truncated(tokens.size(), R);
  }
  s->phase_us[1] = ggml_time_us() - t_decode;
  fill_result(s, m, tokens);
  // Truncation is a status with a result: the text decoded so far has already been stored in the
  // session.
  return truncated ? VOCRIN_STATUS_OUTPUT_TRUNCATED : VOCRIN_STATUS_OK;
}

namespace {

// The batched form: every utterance encoded alone, then one decode for all.
vocrin_status run_batched(MoonshineSession* s, const MoonshineModel* m, const float* const* pcm, const int32_t* counts,
                          int32_t n) {
  const MoonshineHParams& hp = m->hparams;
  const int64_t D = hp.dec.d_model;
  const int R = hp.dec.max_position_embeddings;
  static const char* const kEncodeMsgs[4] = {"moonshine encode: compute context allocation failed — out of memory.",
                                             "moonshine run: ggml_backend_sched_new failed",
                                             "moonshine encode: encoder graph allocation failed — out of memory.",
                                             nullptr};
  std::vector<std::vector<float>> enc(static_cast<size_t>(n));
  std::vector<int> T_enc(size_t(n), 0);
  std::vector<bool> usable(size_t(n), false);
  int64_t encode_us = 0;
  for (int32_t i = 0; i < n; ++i) {
    if (vocrin::graph::abort_requested(s)) return VOCRIN_STATUS_ABORTED;
    // A null or empty utterance is skipped, not fatal. It keeps its index and usable stays false,
    // which later turns into its own error result.
    if (pcm[i] == nullptr || counts[i] < 1) continue;
    int64_t us = 0;
    const vocrin_status st = encode(s, m, pcm[i], counts[i], kEncodeMsgs, false, &enc[size_t(i)], &T_enc[size_t(i)], &us);
    // Only an abort ends the whole batch; any other encoder failure marks just this utterance as
    // unusable.
    if (st == VOCRIN_STATUS_ABORTED) return st;
    encode_us += us;
    usable[size_t(i)] = st == VOCRIN_STATUS_OK && T_enc[size_t(i)] > 0;
  }
  const int n_usable = int(std::count(usable.begin(), usable.end(), true));
  // Nothing to decode: each utterance gets an error result while the call itself returns OK.
  // Leaving here also guarantees T >= 1 and a nonzero divisor for the time shares further down.
  if (n_usable == 0) {
    for (int32_t i = 0; i < n; ++i) {
      vocrin::RunResult r;
      r.status = VOCRIN_STATUS_INVALID_ARGUMENT;
      s->batch_results.push_back(std::move(r));
    }
    return VOCRIN_STATUS_OK;
  }
  // Utterances that failed or were skipped still have length 0, so they cannot raise the maximum.
  const int T = *std::max_element(T_enc.begin(), T_enc.end());
  const int max_n_kv = max_n_kv_for(R);

  KvCache& kv = s->kv;
  // Reuse needs the same batch size, padded length and window. The buffer is zeroed as well, so no
  // key or value of the previous batch remains in any slot.
  if (kv.ctx != nullptr && kv.B == n && kv.T == T && kv.n_ctx == max_n_kv) {
    ggml_backend_buffer_clear(kv.buffer, 0);
    kv.reset_counters();
  } else {
    kv.release();
    if (!kv_cache_init_batched(&kv, m->placement.primary, max_n_kv, T, int(D), hp.dec.n_layers, kv_type_of(s), n)) {
      log_printf(VOCRIN_LOG_ERROR, "moonshine run_batch: batched KV cache allocation failed — out of memory.");
      return VOCRIN_STATUS_OUT_OF_MEMORY;
    }
  }

  // Cross keys and values of every usable utterance in its own slot.
  CrossKvGraph cg;
  vocrin::graph::GraphStep cross;
  cross.ctx_bytes = 8 * kMiB;
  cross.build = [&](ggml_context* ctx, const vocrin::graph::Tap&, ggml_cgraph*& graph) {
    // The graph spans all n utterances, unusable ones included, so slot i belongs to utterance i
    // throughout and no index mapping is needed.
    cg = build_cross_kv_graph_batched(ctx, m->weights, hp, kv, T, n);
    graph = cg.encoder_out != nullptr ? cg.graph : nullptr;
    return VOCRIN_STATUS_OK;
  };
  // One row of D x T values per utterance: its encoder frames, then zeros.
  std::vector<float> block;
  // Counts are in floats, not frames. With D = 288 and T = 40, an utterance of 25 frames supplies
  // 7200 values and is followed by 4320 zeros, filling its 11520.
  std::vector<int32_t> enc_values(size_t(n), 0);
  for (int32_t i = 0; i < n; ++i)
    if (usable[size_t(i)]) enc_values[size_t(i)] = int32_t(D) * T_enc[size_t(i)];
  vocrin::batch::pack_features(&block, enc, enc_values, 1, int32_t(D) * T);
  cross.inputs = [&] { ggml_backend_tensor_set(cg.encoder_out, block.data(), 0, block.size() * sizeof(float)); };
  cross.messages = {"moonshine run_batch: compute context allocation failed (cross_kv) — out of memory.",
                    "moonshine run: ggml_backend_sched_new failed",
                    "moonshine run_batch: cross_kv graph allocation failed — out of memory.",
                    "moonshine run_batch: cross_kv compute failed"};
  if (vocrin_status st = vocrin::graph::run_step(s, cross); st != VOCRIN_STATUS_OK) return st;
  kv.cross_ready = true;

  // Each utterance attends to its own encoder rows; an unusable one to its first (zero) row.
  std::vector<int32_t> cross_visible(size_t(n), 1);
  // No utterance may end up with zero visible rows: a softmax over nothing but minus infinity
  // gives NaN, hence the minimum of 1 set above.
  for (int32_t i = 0; i < n; ++i)
    if (usable[size_t(i)]) cross_visible[size_t(i)] = T_enc[size_t(i)];

  BatchedStepGraph bg;
  vocrin::BatchedDecode d;
  // Builds and allocates a graph for a self-attention window of n_kv rows and hands its tensors to
  // the decode loop through io. It captures locals by reference, so it is valid only while this
  // function runs.
  d.step = [&](int32_t n_kv, vocrin::EncDecStepIO* io) -> vocrin_status {
    if (!reset_compute_context(s, 16 * kMiB)) {
      log_printf(VOCRIN_LOG_ERROR, "moonshine run_batch: compute context allocation failed (step) — out of memory.");
      return VOCRIN_STATUS_OUT_OF_MEMORY;
    }
    build_step_graph_batched(&bg, s->compute_ctx, m->weights, hp, kv, n_kv, T, n, true);
    if (bg.graph == nullptr || bg.argmax == nullptr) return VOCRIN_STATUS_GGUF_LOAD_ERROR;
    if (!vocrin::graph::ensure_scheduler(s)) {
      log_printf(VOCRIN_LOG_ERROR, "moonshine run: ggml_backend_sched_new failed");
      return VOCRIN_STATUS_BACKEND_ERROR;
    }
    ggml_backend_sched_reset(s->sched);
    if (!ggml_backend_sched_alloc_graph(s->sched, bg.graph)) {
      log_printf(VOCRIN_LOG_ERROR, "moonshine run_batch: step graph allocation failed — out of memory.");
      return VOCRIN_STATUS_OUT_OF_MEMORY;
    }
    // Every build creates a new mask tensor, so the mask is uploaded here again. It depends on the
    // encoder lengths alone and not on the token, which is why io does not carry it.
    vocrin::batch::set_attention_mask(bg.cross_mask, cross_visible, T, n);
    *io = {bg.token_ids, bg.pos_ids, bg.kv_idx, bg.self_mask, bg.argmax, bg.graph};
    return VOCRIN_STATUS_OK;
  };
  d.sched = s->sched;
  d.prompt = {hp.decoder_start_token_id};
  // max_n_kv_for never returns less than 64, so the window starts at 64 even when the cache has,
  // say, 256 rows; kv_cap states the full size.
  d.n_kv = std::min(64, max_n_kv);
  d.max_new = R;  // one prompt token: positions 0 .. R - 1
  d.kv_cap = max_n_kv;
  d.eos = hp.eos_token_id;
  d.active = usable;
  std::vector<std::vector<int32_t>> tokens;
  std::vector<bool> truncated;
  const int64_t t_decode = ggml_time_us();
  if (vocrin_status st = vocrin::batched_greedy_decode(s, d, &tokens, nullptr, &truncated); st != 0) return st;
  const int64_t decode_us = ggml_time_us() - t_decode;

  const int k = int(std::count(truncated.begin(), truncated.end(), true));
  if (k > 0) {
    s->truncated = 1;
    log_printf(VOCRIN_LOG_WARN,
               "moonshine run_batch: %d of %d utterances truncated — decode reached the position cap (%d) before "
               "end-of-stream; those transcripts may be incomplete. This model is intended for short utterances. See "
               "vocrin_capabilities.max_audio_ms.",
               k, n, R);
  }
  // Results are appended in input order, one per utterance. The session serves as scratch space:
  // it is reset, filled from one token list and copied into a RunResult before the next utterance
  // overwrites it.
  for (int32_t i = 0; i < n; ++i) {
    if (!usable[size_t(i)]) {
      vocrin::RunResult r;
      r.status = VOCRIN_STATUS_INVALID_ARGUMENT;
      s->batch_results.push_back(std::move(r));
      continue;
    }
    s->reset_result();
    fill_result(s, m, tokens[size_t(i)]);
    const vocrin_status st = truncated[size_t(i)] ? VOCRIN_STATUS_OUTPUT_TRUNCATED : VOCRIN_STATUS_OK;
    vocrin::RunResult r = vocrin::snapshot_result(s, st);
    // The work is shared, so each usable utterance reports an equal part of the total: 900 us over
    // 3 utterances is 300 us each, rounded down by the integer division.
    r.phase_us[0] = encode_us / n_usable;
    r.phase_us[1] = decode_us / n_usable;
    r.phase_us[2] = 0;
    s->batch_results.push_back(std::move(r));
  }
  // Clears the scratch use above, so the last utterance's text does not remain as the session's
  // own result; the transcripts are in batch_results.
  s->reset_result();
  if (vocrin::env_flag("VOCRIN_PERF_DEBUG"))
    log_printf(VOCRIN_LOG_DEBUG,
               "moonshine run_batch: n=%d T_enc_max=%d max_n_kv=%d\n  enc=%.1fms (serial x%d)  decode=%.1fms (batched)",
               n, T, max_n_kv, double(encode_us) / 1000.0, n, double(decode_us) / 1000.0);
  return VOCRIN_STATUS_OK;
}

}  // namespace

vocrin_status run_batch(vocrin_session* session, const float* const* pcm, const int32_t* n_samples,
                        int32_t n_utterances, const vocrin_run_params* params) {
  auto* s = dynamic_cast<MoonshineSession*>(session);
  if (s == nullptr || pcm == nullptr || n_samples == nullptr || n_utterances < 1) return VOCRIN_STATUS_INVALID_ARGUMENT;
  const auto* m = dynamic_cast<const MoonshineModel*>(s->model);
  if (m == nullptr || m->placement.backends.empty()) return VOCRIN_STATUS_INVALID_ARGUMENT;
  const bool dumping = vocrin::debug::dump_dir_enabled() && vocrin::debug::dump_active();
  // The shared decode is chosen only for two or more utterances on a backend that is not CPU-like
  // and with dumping off. Otherwise the utterances go through run one at a time.
  if (!(cpu_like(m->placement.primary_kind) || n_utterances == 1 || dumping))
    return run_batched(s, m, pcm, n_samples, n_utterances);
  return vocrin::batch::run_each(s, run, pcm, n_samples, n_utterances, params);
}

}  // namespace vocrin::moonshine
