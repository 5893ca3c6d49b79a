// Canary-Qwen runs: features, the conformer encoder and projection, the chat prompt with the audio
// embeddings at the locator run, one prefill, greedy steps, and batches decoded together.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>

#include "canary_qwen/canary_qwen.h"
#include "core/debug_dump.h"
#include "core/graph/blocks/conformer.h"
#include "core/graph/compute.h"
#include "core/graph_common.h"
#include "core/logging.h"
#include "core/workers.h"

namespace vocrin::canary_qwen {
namespace {

constexpr size_t kMiB = 1024 * 1024;
constexpr int32_t kOutputRoom = 256;
constexpr const char* kWho = "canary_qwen";

const CanaryQwenModel* model_of(const vocrin_session* s) { return static_cast<const CanaryQwenModel*>(s->model); }

bool usable(const CanaryQwenSession* s) {
  return s != nullptr && s->model != nullptr && !s->model->placement.backends.empty() && model_of(s)->mel != nullptr;
}

void dump_host(const char* name, const std::vector<float>& v, int64_t n0, int64_t n1, const char* stage) {
  const int64_t shape[2] = {n0, n1};
  debug::dump_host_f32(name, v.data(), v.size(), shape, 2, stage);
}

void dump_graph_tensor(ggml_tensor* t, const char* name, const char* stage) {
  if (t != nullptr) debug::dump_tensor(name, t, stage);
}

// The mel of one utterance through the encoder and projection into `audio` ([P, T_audio]).
vocrin_status encode(CanaryQwenSession* s, const CanaryQwenModel* m, const std::vector<float>& mel, int32_t frames,
                     std::vector<float>* audio, int32_t* T_audio, int64_t* compute_us, bool quiet) {
  aed::EncoderGraph eg;
  graph::GraphStep step;
  step.ctx_bytes = 32 * kMiB;
  step.build = [&](ggml_context* ctx, const graph::Tap&, ggml_cgraph*& gf) {
    eg = aed::build_encoder_graph(ctx, m->weights, m->geo, frames, conformer::kKvTypeAuto, s->encoder_use_flash,
                                  m->backend_name.c_str());
    if (eg.graph == nullptr || eg.out == nullptr || eg.mel == nullptr) return VOCRIN_STATUS_GGUF_LOAD_ERROR;
    gf = eg.graph;
    return VOCRIN_STATUS_OK;
  };
  step.inputs = [&] {
    ggml_backend_tensor_set(eg.mel, mel.data(), 0, size_t(frames) * 128 * sizeof(float));
    if (debug::dump_active()) dump_host("enc.mel.in", mel, frames, 128, "frontend.mel.norm");
    if (eg.pos_emb != nullptr) {
      const int32_t T = int32_t((eg.pos_emb->ne[1] + 1) / 2);
      build_rel_pos_table(&s->pos_table, &s->inv_freq, m->hparams.enc.d_model, T);
      ggml_backend_tensor_set(eg.pos_emb, s->pos_table.data(), 0, s->pos_table.size() * sizeof(float));
      if (debug::dump_active()) dump_host("enc.pos_emb", s->pos_table, m->hparams.enc.d_model, 2 * T - 1, "encoder.pos_emb");
    }
  };
  if (!quiet)
    step.messages = {"canary_qwen run: ggml_init failed (encoder)", "canary_qwen run: ggml_backend_sched_new failed",
                     "canary_qwen run: encoder graph allocation failed — out of memory.",
                     "canary_qwen run: encoder compute failed (%d)"};
  graph::GraphTimes t;
  if (vocrin_status st = graph::run_step(s, step, &t); st != VOCRIN_STATUS_OK) return st;
  if (compute_us != nullptr) *compute_us += t.compute_us;
  if (debug::dump_active()) {
    const int L = m->hparams.enc.n_layers;
    char mid[48], last[48];
    std::snprintf(mid, sizeof mid, "enc.block.%d.out", L / 2);
    std::snprintf(last, sizeof last, "enc.block.%d.out", L - 1);
    dump_graph_tensor(eg.pre_encode, "enc.pre_encode.out", "encoder.pre_encode");
    dump_graph_tensor(eg.layer0, "enc.block.0.out", "encoder.block0");
    if (L / 2 >= 1) dump_graph_tensor(eg.layer_mid, mid, "encoder.block_mid");
    if (L > 1) dump_graph_tensor(eg.layer_last, last, "encoder.block_last");
    dump_graph_tensor(eg.native, "enc.final", "encoder.final");
    dump_graph_tensor(eg.out, "perception.proj.out", "perception.proj.out");
  }
  *T_audio = int32_t(eg.out->ne[1]);
  audio->resize(size_t(ggml_nelements(eg.out)));
  ggml_backend_tensor_get(eg.out, audio->data(), 0, audio->size() * sizeof(float));
  return VOCRIN_STATUS_OK;
}

std::vector<int32_t> prompt_of(const CanaryQwenModel* m, int32_t T_audio) {
  std::vector<int32_t> ids = m->prefix;
  ids.insert(ids.end(), size_t(std::max(T_audio, 0)), m->hparams.audio_locator_id);
  ids.insert(ids.end(), m->suffix.begin(), m->suffix.end());
  return ids;
}

void step_profile(const ggml_cgraph* g) {
  const int n = ggml_graph_n_nodes(const_cast<ggml_cgraph*>(g));
  log_printf(VOCRIN_LOG_DEBUG, "[profile_decode] step graph: n_nodes=%d", n);
  std::vector<int> count(GGML_OP_COUNT, 0);
  for (int i = 0; i < n; ++i) ++count[size_t(ggml_graph_node(const_cast<ggml_cgraph*>(g), i)->op)];
  int lines = 0;
  for (int op = 0; op < GGML_OP_COUNT && lines < 12; ++op)
    if (count[size_t(op)] > 0) {
      log_printf(VOCRIN_LOG_DEBUG, "[profile_decode]   op %-22s x %4d", ggml_op_name(ggml_op(op)), count[size_t(op)]);
      ++lines;
    }
}

void decode_profile(int32_t T_prompt, int32_t n_kv, bool flash, int64_t prefill_us, const causal_lm::StepTimes& t) {
  const size_t n = t.compute.size();
  log_printf(VOCRIN_LOG_DEBUG, "[profile_decode] T_prompt=%d max_n_kv=%d steps=%d use_flash=%d", T_prompt, n_kv, int(n),
             int(flash));
  log_printf(VOCRIN_LOG_DEBUG, "[profile_decode] prefill_compute=%.2f ms", double(prefill_us) / 1000.0);
  log_printf(VOCRIN_LOG_DEBUG, "[profile_decode] step totals: input_set=%.2f ms compute=%.2f ms argmax_get=%.2f ms",
             double(t.input_us) / 1000.0, double(t.compute_us) / 1000.0, double(t.read_us) / 1000.0);
  if (n == 0) return;
  std::vector<int64_t> sorted = t.compute;
  std::sort(sorted.begin(), sorted.end());
  auto at = [&](double x) { return double(sorted[std::min(size_t(double(n - 1) * x), n - 1)]) / 1000.0; };
  log_printf(VOCRIN_LOG_DEBUG,
             "[profile_decode] per-step compute ms: mean=%.2f p50=%.2f p90=%.2f p99=%.2f min=%.2f max=%.2f",
             double(t.compute_us) / 1000.0 / double(n), at(0.5), at(0.9), at(0.99), double(sorted.front()) / 1000.0,
             double(sorted.back()) / 1000.0);
  log_printf(VOCRIN_LOG_DEBUG, "[profile_decode] per-step input_set ms: mean=%.3f", double(t.input_us) / 1000.0 / double(n));
  log_printf(VOCRIN_LOG_DEBUG, "[profile_decode] per-step argmax_get ms: mean=%.3f", double(t.read_us) / 1000.0 / double(n));
}

std::string text_of(const CanaryQwenModel* m, std::vector<int32_t> tokens) {
  if (!tokens.empty() && tokens.back() == m->hparams.eos) tokens.pop_back();
  return m->tok.decode(tokens.data(), tokens.size());
}

ResultSegment segment_of(const CanaryQwenModel* m, const std::string& text, int32_t n_samples) {
  ResultSegment seg;
  seg.text = text;
  seg.end_ms = m->hparams.fe.sample_rate > 0 ? int64_t(n_samples) * 1000 / m->hparams.fe.sample_rate : 0;
  return seg;
}

}  // namespace

void build_rel_pos_table(std::vector<float>* table, std::vector<float>* inv_freq, int32_t D, int32_t T) {
  aed::relative_position_table(T, D, inv_freq, table);
}

int32_t context_limit(const vocrin_session* s, const Hparams& hp) {
  const int32_t P = hp.dec.max_position_embeddings;
  return s->n_ctx >= 1 ? std::min(s->n_ctx, P) : P;
}

vocrin_status encode_audio(vocrin_session* session, const float* pcm, int32_t n_samples, int32_t* T_audio) {
  auto* s = dynamic_cast<CanaryQwenSession*>(session);
  if (s == nullptr || pcm == nullptr || n_samples < 1 || T_audio == nullptr || !usable(s))
    return VOCRIN_STATUS_INVALID_ARGUMENT;
  const CanaryQwenModel* m = model_of(s);
  int32_t mels = 0, frames = 0;
  if (vocrin_status st = m->mel->compute(pcm, n_samples, s->mel, &mels, &frames, s->n_threads); st != VOCRIN_STATUS_OK)
    return st;
  return encode(s, m, s->mel, frames, &s->audio, T_audio, nullptr, false);
}

vocrin_status run(vocrin_session* session, const float* pcm, int32_t n_samples, const vocrin_run_params*) {
  auto* s = dynamic_cast<CanaryQwenSession*>(session);
  if (s == nullptr || pcm == nullptr || n_samples < 1 || !usable(s)) return VOCRIN_STATUS_INVALID_ARGUMENT;
  const CanaryQwenModel* m = model_of(s);
  const Hparams& hp = m->hparams;
  if (graph::abort_requested(s)) return VOCRIN_STATUS_ABORTED;
  debug::dump_dir_enabled();
  s->reset_result();
  graph::Lap lap;
  int32_t mels = 0, frames = 0;
  if (vocrin_status st = m->mel->compute(pcm, n_samples, s->mel, &mels, &frames, s->n_threads); st != VOCRIN_STATUS_OK) {
    log_printf(VOCRIN_LOG_ERROR, "canary_qwen run: MelFrontend::compute failed (%s)", vocrin_status_string(st));
    return st;
  }
  s->phase_us[0] = lap();
  int32_t T_audio = 0;
  int64_t enc_us = 0;
  if (vocrin_status st = encode(s, m, s->mel, frames, &s->audio, &T_audio, &enc_us, false); st != VOCRIN_STATUS_OK)
    return st;
  s->phase_us[1] = enc_us;

  const std::vector<int32_t> ids = prompt_of(m, T_audio);
  const int32_t T_prompt = int32_t(ids.size()), L = context_limit(s, hp);
  if (L < T_prompt + kOutputRoom) {
    log_printf(VOCRIN_LOG_ERROR,
               "canary_qwen run: input too long — %d audio + %d prompt tokens leave no room for output within the "
               "%d-token context (need %d). Shorten the audio (see vocrin_capabilities.max_audio_ms) or split it into "
               "segments.",
               T_audio, T_prompt - T_audio, L, T_prompt + kOutputRoom);
    return VOCRIN_STATUS_INPUT_TOO_LONG;
  }
  const int32_t budget = causal_lm::generation_budget(m->ms_per_audio_token, T_audio, L - T_prompt);
  const int32_t cap = causal_lm::pow2_capacity(T_prompt + budget, L);
  const auto& d = hp.dec;
  if (!causal_lm::ensure_cache(&s->kv, m->placement.primary, cap, d.n_kv_heads, d.head_dim, d.n_layers,
                               s->kv_type == 1 ? 0 : 1)) {
    log_printf(VOCRIN_LOG_ERROR,
               "canary_qwen run: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers) — out of "
               "memory. Lower vocrin_session_params.n_ctx or shorten the audio.",
               cap, d.n_kv_heads, d.head_dim, d.n_layers);
    return VOCRIN_STATUS_OUT_OF_MEMORY;
  }
  lap();

  // The prompt in one graph.
  const bool dumping = debug::dump_active();
  causal_lm::PrefillGraph pg;
  causal_lm::PrefillSpec spec;
  spec.T = T_prompt;
  spec.A = T_audio;
  spec.prefix = int32_t(m->prefix.size());
  spec.suffix = T_prompt - T_audio - spec.prefix;
  spec.flash = s->decoder_use_flash;
  spec.reduce_last = !dumping;
  spec.logits_name = "dec.logits_raw.gen0";
  graph::GraphStep pre;
  pre.ctx_bytes = 32 * kMiB;
  pre.build = [&](ggml_context* ctx, const graph::Tap&, ggml_cgraph*& gf) {
    pg = causal_lm::build_prefill_graph(ctx, m->dec, s->kv, spec);
    if (pg.graph == nullptr || pg.logits == nullptr) return VOCRIN_STATUS_GGUF_LOAD_ERROR;
    gf = pg.graph;
    return VOCRIN_STATUS_OK;
  };
  pre.inputs = [&] {
    ggml_backend_tensor_set(pg.ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    if (pg.audio != nullptr) ggml_backend_tensor_set(pg.audio, s->audio.data(), 0, ggml_nbytes(pg.audio));
    std::vector<int32_t> pos(static_cast<size_t>(T_prompt));
    for (int32_t i = 0; i < T_prompt; ++i) pos[size_t(i)] = i;
    ggml_backend_tensor_set(pg.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    std::vector<ggml_fp16_t> mask(size_t(T_prompt) * size_t(T_prompt));
    causal_lm::prefill_mask(mask.data(), T_prompt, T_prompt, 0);
    ggml_backend_tensor_set(pg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
  };
  char alloc[200];
  std::snprintf(alloc, sizeof alloc,
                "canary_qwen run: prefill graph allocation failed (T_prompt=%d) — out of memory. Lower "
                "vocrin_session_params.n_ctx or shorten the audio.",
                T_prompt);
  pre.messages = {"canary_qwen run: prefill compute context allocation failed — out of memory.",
                  "canary_qwen run: ggml_backend_sched_new failed", alloc, "canary_qwen run: prefill compute failed (%d)"};
  const bool perf = env_flag("VOCRIN_PERF_DEBUG");
  graph::GraphTimes pt;
  if (vocrin_status st = graph::run_step(s, pre, &pt); st != VOCRIN_STATUS_OK) return st;
  s->kv.n_used = s->kv.n_past = T_prompt;
  if (dumping) {
    const int n = d.n_layers;
    char mid[48], last[48];
    std::snprintf(mid, sizeof mid, "dec.block.%d.out", n / 2);
    std::snprintf(last, sizeof last, "dec.block.%d.out", n - 1);
    dump_graph_tensor(pg.embedded, "dec.audio_injected", "decoder.audio_injected");
    dump_graph_tensor(pg.layer0, "dec.block.0.out", "decoder.block0");
    if (n / 2 >= 1) dump_graph_tensor(pg.layer_mid, mid, "decoder.block_mid");
    if (n > 1) dump_graph_tensor(pg.layer_last, last, "decoder.block_last");
    dump_graph_tensor(pg.before_head, "dec.out_before_head", "decoder.out_before_head");
    dump_graph_tensor(pg.logits, "dec.logits_raw.gen0", "decoder.logits.gen0");
  }
  std::vector<float> logits(size_t(ggml_nelements(pg.logits)));
  ggml_backend_tensor_get(pg.logits, logits.data(), 0, logits.size() * sizeof(float));
  std::vector<int32_t> tokens{causal_lm::greedy_token(logits.data(), logits.size())};

  // Greedy steps through one step graph.
  causal_lm::StepTimes times;
  if (tokens.back() != hp.eos) {
    const int32_t n_kv = std::min(causal_lm::pow2_capacity(T_prompt + budget, INT32_MAX), s->kv.n_ctx);
    if (!graph::reset_compute_ctx(s, 16 * kMiB)) {
      log_printf(VOCRIN_LOG_ERROR, "canary_qwen step: compute context allocation failed — out of memory.");
      return VOCRIN_STATUS_OUT_OF_MEMORY;
    }
    const causal_lm::StepGraph sg = causal_lm::build_step_graph(s->compute_ctx, m->dec, s->kv, n_kv, s->decoder_use_flash);
    if (perf && sg.graph != nullptr) step_profile(sg.graph);
    if (sg.graph == nullptr || sg.argmax == nullptr) return VOCRIN_STATUS_GGUF_LOAD_ERROR;
    if (!graph::ensure_scheduler(s)) {
      log_printf(VOCRIN_LOG_ERROR, "canary_qwen run: ggml_backend_sched_new failed");
      return VOCRIN_STATUS_BACKEND_ERROR;
    }
    ggml_backend_sched_reset(s->sched);
    if (!ggml_backend_sched_alloc_graph(s->sched, sg.graph)) {
      log_printf(VOCRIN_LOG_ERROR,
                 "canary_qwen step: decode graph allocation failed — out of memory. Lower vocrin_session_params.n_ctx "
                 "or shorten the audio.");
      return VOCRIN_STATUS_OUT_OF_MEMORY;
    }
    set_backend_threads(s->sched, s->n_threads);
    // Only the eighth step's logits are dumped, while they are still that step's.
    if (vocrin_status st = causal_lm::greedy_steps(s, sg, T_prompt, budget, hp.eos, &tokens, kWho, &times,
                                                   [&](int32_t j) {
                                                     if (dumping && j == 7)
                                                       dump_graph_tensor(sg.logits, "dec.logits_raw.gen8",
                                                                         "decoder.logits.gen8");
                                                   });
        st != VOCRIN_STATUS_OK)
      return st;
    if (tokens.back() != hp.eos) {
      s->truncated = 1;
      log_printf(VOCRIN_LOG_WARN,
                 "canary_qwen run: output truncated at %d tokens — decode reached the generation budget before "
                 "end-of-stream; the transcript may be incomplete.",
                 int(tokens.size()));
    }
    if (perf) decode_profile(T_prompt, n_kv, s->decoder_use_flash, pt.compute_us, times);
  }
  s->phase_us[2] = lap();
  s->text = text_of(m, tokens);
  s->raw_text = s->text;
  s->timestamp_kind = 0;
  s->valid = true;
  s->segments = {segment_of(m, s->text, n_samples)};
  return s->truncated ? VOCRIN_STATUS_OUTPUT_TRUNCATED : VOCRIN_STATUS_OK;
}

namespace {

vocrin_status run_sequential(CanaryQwenSession* s, const float* const* pcm, const int32_t* n, int32_t count,
                             const vocrin_run_params* params) {
  for (int32_t i = 0; i < count; ++i) {
    if (graph::abort_requested(s)) return VOCRIN_STATUS_ABORTED;
    RunResult r;
    r.status = VOCRIN_STATUS_INVALID_ARGUMENT;
    if (pcm[i] != nullptr && n[i] >= 1) {
      s->aborted = s->truncated = 0;
      const vocrin_status st = run(s, pcm[i], n[i], params);
      if (st == VOCRIN_STATUS_ABORTED) return st;
      // A truncated run keeps the text it made, as the batched path does.
      if (st == VOCRIN_STATUS_OK || st == VOCRIN_STATUS_OUTPUT_TRUNCATED) r = snapshot_result(s, st);
      else r.status = st;
    }
    s->batch_results.push_back(std::move(r));
  }
  return VOCRIN_STATUS_OK;
}

vocrin_status run_together(CanaryQwenSession* s, const float* const* pcm, const int32_t* n, int32_t B) {
  const CanaryQwenModel* m = model_of(s);
  const Hparams& hp = m->hparams;
  const auto& d = hp.dec;
  const int32_t L = context_limit(s, hp), h = d.hidden_size;
  std::vector<std::vector<float>> mel(static_cast<size_t>(B)), audio(static_cast<size_t>(B));
  std::vector<int32_t> frames(static_cast<size_t>(B), 0), T_audio(static_cast<size_t>(B), 0);
  std::vector<vocrin_status> status(static_cast<size_t>(B), VOCRIN_STATUS_INVALID_ARGUMENT);
  std::vector<bool> active(static_cast<size_t>(B), false);
  std::vector<std::vector<int32_t>> prompts(static_cast<size_t>(B));
  graph::Lap lap;
  const int32_t threads = s->n_threads >= 1 ? s->n_threads : resolve_threads(8);
  parallel_for(B, threads, [&](int32_t b) {
    if (pcm[b] == nullptr || n[b] < 1) return true;
    int32_t mels = 0, fr = 0;
    if (m->mel->compute(pcm[b], n[b], mel[size_t(b)], &mels, &fr, 1) == VOCRIN_STATUS_OK) frames[size_t(b)] = fr;
    return true;
  });
  const int64_t mel_us = lap();
  int64_t enc_us = 0;
  for (int32_t b = 0; b < B; ++b) {
    if (graph::abort_requested(s)) return VOCRIN_STATUS_ABORTED;
    if (frames[size_t(b)] < 1) continue;
    if (encode(s, m, mel[size_t(b)], frames[size_t(b)], &audio[size_t(b)], &T_audio[size_t(b)], &enc_us, true) !=
        VOCRIN_STATUS_OK)
      continue;
    prompts[size_t(b)] = prompt_of(m, T_audio[size_t(b)]);
    const int32_t T = int32_t(prompts[size_t(b)].size());
    if (L < T + kOutputRoom) {
      log_printf(VOCRIN_LOG_ERROR,
                 "canary_qwen run_batch: utterance %d input too long — %d audio + %d prompt tokens leave no room for "
                 "output within the %d-token context (need %d). Shorten the audio (see vocrin_capabilities.max_audio_ms) "
                 "or split it.",
                 b, T_audio[size_t(b)], T - T_audio[size_t(b)], L, T + kOutputRoom);
      status[size_t(b)] = VOCRIN_STATUS_INPUT_TOO_LONG;
      prompts[size_t(b)].clear();
      continue;
    }
    active[size_t(b)] = true;
  }
  const int32_t n_active = int32_t(std::count(active.begin(), active.end(), true));
  auto empty_results = [&] {
    for (int32_t b = 0; b < B; ++b) {
      RunResult r;
      r.status = status[size_t(b)];
      s->batch_results.push_back(std::move(r));
    }
    return VOCRIN_STATUS_OK;
  };
  if (n_active == 0) return empty_results();
  int32_t Tmax = 0, Amax = 1;
  for (int32_t b = 0; b < B; ++b)
    if (active[size_t(b)]) {
      Tmax = std::max(Tmax, int32_t(prompts[size_t(b)].size()));
      Amax = std::max(Amax, T_audio[size_t(b)]);
    }
  const int32_t budget = causal_lm::generation_budget(m->ms_per_audio_token, Amax, L - Tmax);
  const int32_t cap = causal_lm::pow2_capacity(Tmax + budget, L);
  if (!causal_lm::ensure_batched_cache(&s->kv_batched, &s->batched_n, &s->batched_cap, m->placement.primary, B, cap,
                                       d.n_kv_heads, d.head_dim, d.n_layers, s->kv_type == 1 ? 0 : 1)) {
    log_printf(VOCRIN_LOG_ERROR,
               "canary_qwen run_batch: batched KV cache allocation failed (n_ctx=%d x %d utterances) — out of memory. "
               "Lower vocrin_session_params.n_ctx or the batch size.",
               cap, B);
    return VOCRIN_STATUS_OUT_OF_MEMORY;
  }
  lap();

  // Every prompt in one prefill graph.
  causal_lm::BatchedPrefillGraph pg;
  graph::GraphStep pre;
  pre.ctx_bytes = 32 * kMiB;
  pre.build = [&](ggml_context* ctx, const graph::Tap&, ggml_cgraph*& gf) {
    pg = causal_lm::build_prefill_graph_batched(ctx, m->dec, s->kv_batched, Tmax, B, s->decoder_use_flash);
    if (pg.graph == nullptr || pg.argmax == nullptr) return VOCRIN_STATUS_GGUF_LOAD_ERROR;
    gf = pg.graph;
    return VOCRIN_STATUS_OK;
  };
  pre.inputs = [&] {
    std::vector<const float*> rows(static_cast<size_t>(B), nullptr);
    std::vector<int32_t> at(static_cast<size_t>(B), int32_t(m->prefix.size())), count(static_cast<size_t>(B), 0);
    for (int32_t b = 0; b < B; ++b)
      if (active[size_t(b)]) {
        rows[size_t(b)] = audio[size_t(b)].data();
        count[size_t(b)] = T_audio[size_t(b)];
      }
    causal_lm::set_prefill_batched_inputs(pg, h, Tmax, prompts, rows, at, count);
  };
  pre.messages = {"canary_qwen run_batch: prefill compute context allocation failed — out of memory.",
                  "canary_qwen run_batch: ggml_backend_sched_new failed",
                  "canary_qwen run_batch: prefill graph allocation failed — out of memory.",
                  "canary_qwen run_batch: prefill compute failed (%d)"};
  if (vocrin_status st = graph::run_step(s, pre); st != VOCRIN_STATUS_OK) return st;
  std::vector<int32_t> first(static_cast<size_t>(B), 0);
  ggml_backend_tensor_get(pg.argmax, first.data(), 0, first.size() * sizeof(int32_t));

  // Every utterance through one step graph per token.
  if (!graph::reset_compute_ctx(s, 16 * kMiB)) {
    log_printf(VOCRIN_LOG_ERROR, "canary_qwen run_batch: step compute context allocation failed — out of memory.");
    return VOCRIN_STATUS_OUT_OF_MEMORY;
  }
  EncDecStepIO io;
  if (!causal_lm::build_step_graph_batched(s->compute_ctx, m->dec, s->kv_batched, cap, B, s->decoder_use_flash, &io))
    return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  if (!graph::ensure_scheduler(s)) return VOCRIN_STATUS_BACKEND_ERROR;
  ggml_backend_sched_reset(s->sched);
  if (!ggml_backend_sched_alloc_graph(s->sched, io.graph)) {
    log_printf(VOCRIN_LOG_ERROR, "canary_qwen run_batch: step graph allocation failed — out of memory.");
    return VOCRIN_STATUS_OUT_OF_MEMORY;
  }
  set_backend_threads(s->sched, s->n_threads);
  causal_lm::DecodeState state;
  state.active = active;
  state.token = first;
  state.position.assign(static_cast<size_t>(B), 0);
  std::vector<std::vector<int32_t>> tokens(static_cast<size_t>(B));
  for (int32_t b = 0; b < B; ++b)
    if (active[size_t(b)]) {
      state.position[size_t(b)] = int32_t(prompts[size_t(b)].size());
      tokens[size_t(b)] = {first[size_t(b)]};
    }
  causal_lm::DecodeStats stats;
  std::vector<bool> truncated;
  if (vocrin_status st = causal_lm::batched_greedy_decode(s, s->sched, io, B, cap, hp.eos, budget, &state, &tokens,
                                                           &stats, &truncated);
      st != VOCRIN_STATUS_OK)
    return st;
  const int64_t dec_us = lap(), share = std::max(n_active, 1);
  for (int32_t b = 0; b < B; ++b) {
    RunResult r;
    if (!active[size_t(b)]) {
      r.status = status[size_t(b)];
      s->batch_results.push_back(std::move(r));
      continue;
    }
    r.text = text_of(m, tokens[size_t(b)]);
    r.raw_text = r.text;
    r.timestamp_kind = 0;
    r.valid = true;
    r.segments = {segment_of(m, r.text, n[b])};
    r.status = truncated[size_t(b)] ? VOCRIN_STATUS_OUTPUT_TRUNCATED : VOCRIN_STATUS_OK;
    if (truncated[size_t(b)]) s->truncated = 1;
    r.phase_us[0] = mel_us / share;
    r.phase_us[1] = enc_us / share;
    r.phase_us[2] = dec_us / share;
    s->batch_results.push_back(std::move(r));
  }
  return VOCRIN_STATUS_OK;
}

}  // namespace

vocrin_status run_batch(vocrin_session* session, const float* const* pcm, const int32_t* n_samples,
                        int32_t n_utterances, const vocrin_run_params* params) {
  auto* s = dynamic_cast<CanaryQwenSession*>(session);
  if (s == nullptr || pcm == nullptr || n_samples == nullptr || n_utterances < 1 || !usable(s))
    return VOCRIN_STATUS_INVALID_ARGUMENT;
  debug::dump_dir_enabled();
  if (s->decoder_use_flash && n_utterances != 1 && !debug::dump_active())
    return run_together(s, pcm, n_samples, n_utterances);
  return run_sequential(s, pcm, n_samples, n_utterances, params);
}

}  // namespace vocrin::canary_qwen
