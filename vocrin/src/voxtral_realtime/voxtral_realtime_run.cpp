// Voxtral realtime offline runs: the padded clip's features, the encoder and projector once, the
// time conditioning, the pad-token prompt, then one token per audio position, verified k + 1 at a
// time against prompt-lookup proposals or one step at a time.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <unordered_map>

#include "core/batched_decode.h"
#include "core/debug_dump.h"
#include "core/graph/compute.h"
#include "core/graph_common.h"
#include "core/logging.h"
#include "voxtral_realtime/voxtral_realtime.h"

namespace vocrin::voxtral_realtime {
namespace {

constexpr size_t kMiB = 1024 * 1024;
constexpr int32_t kNoProposal = 32;  // proposal when the lookup has none
constexpr int32_t kMaxProposals = 8;

const Model* model_of(const vocrin_session* s) { return static_cast<const Model*>(s->model); }

const ggml_fp16_t kOpen = ggml_fp32_to_fp16(0.0f);
const ggml_fp16_t kShut = ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity());

void dump_graph_tensor(const ggml_tensor* t, const char* name, const char* stage) {
  if (t != nullptr) debug::dump_tensor(name, t, stage);
}

bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The features of the padded clip into s->mel (mel-major); the frame count.
vocrin_status features(Session* s, const Model* m, const float* pcm, int32_t n_samples, int32_t n_delay,
                       int32_t* frames) {
  const Hparams& hp = m->hparams;
  const int64_t S = int64_t(hp.proj.audio_length_per_tok) * hp.fe.hop_length;
  std::vector<float> padded(size_t(padded_length(hp, n_samples, n_delay)), 0.0f);
  std::copy_n(pcm, size_t(n_samples), padded.begin() + kLeftPadTokens * S);
  int32_t mels = 0;
  if (vocrin_status st = m->mel->compute(padded.data(), int64_t(padded.size()), s->mel, &mels, frames, s->n_threads);
      st != VOCRIN_STATUS_OK) {
    log_printf(VOCRIN_LOG_ERROR, "voxtral_realtime run: mel compute failed (%s)", vocrin_status_string(st));
    return st;
  }
  if (mels != hp.enc.num_mel_bins) {
    log_printf(VOCRIN_LOG_ERROR, "voxtral_realtime run: mel bins %d != %d", mels, hp.enc.num_mel_bins);
    return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  }
  if (debug::dump_active()) {
    const int64_t shape[2] = {mels, *frames};
    debug::dump_host_f32("enc.mel.in", s->mel.data(), int64_t(s->mel.size()), shape, 2, "frontend.mel");
  }
  return VOCRIN_STATUS_OK;
}

// The encoder and projector over s->mel into s->audio; the audio-embedding count.
vocrin_status encode(Session* s, const Model* m, int32_t frames, int32_t* n_audio) {
  const Hparams& hp = m->hparams;
  const int32_t M = hp.enc.num_mel_bins;
  EncoderGraph eg;
  graph::GraphStep step;
  step.ctx_bytes = 64 * kMiB;
  step.build = [&](ggml_context* ctx, const graph::Tap&, ggml_cgraph*& gf) {
    eg = build_encoder_graph(ctx, m->weights, hp, frames, s->encoder_use_flash);
    if (eg.graph == nullptr) return VOCRIN_STATUS_GGUF_LOAD_ERROR;
    gf = eg.graph;
    return VOCRIN_STATUS_OK;
  };
  step.inputs = [&] {
    std::vector<float> by_frame(size_t(M) * size_t(frames));
    for (int32_t f = 0; f < frames; ++f)
      for (int32_t b = 0; b < M; ++b) by_frame[size_t(f) * size_t(M) + size_t(b)] = s->mel[size_t(b) * size_t(frames) + size_t(f)];
    ggml_backend_tensor_set(eg.mel, by_frame.data(), 0, by_frame.size() * sizeof(float));
    std::vector<int32_t> pos(size_t(eg.T_enc));
    for (int32_t i = 0; i < eg.T_enc; ++i) pos[size_t(i)] = i;
    ggml_backend_tensor_set(eg.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    std::vector<ggml_fp16_t> mask(size_t(eg.T_enc) * size_t(eg.T_enc));
    sliding_window_mask(mask.data(), eg.T_enc, hp.enc.sliding_window);
    ggml_backend_tensor_set(eg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
  };
  step.messages = {"voxtral_realtime: compute context allocation failed — out of memory.", nullptr,
                   "voxtral_realtime run: encoder graph allocation failed — out of memory.",
                   "voxtral_realtime run: encoder compute failed"};
  if (vocrin_status st = graph::run_step(s, step, nullptr); st != VOCRIN_STATUS_OK) return st;
  if (debug::dump_active()) {
    char name[48];
    for (size_t l = 0; l < eg.blocks.size(); ++l) {
      std::snprintf(name, sizeof name, "enc.block.%zu.out", l);
      dump_graph_tensor(eg.blocks[l], name, "enc.block");
    }
    dump_graph_tensor(eg.embedder, "enc.embedder.out", "enc");
    dump_graph_tensor(eg.enc_out, "enc.out", "enc");
    dump_graph_tensor(eg.proj_out, "proj.out", "proj");
  }
  *n_audio = eg.T_proj;
  s->audio.resize(size_t(ggml_nelements(eg.proj_out)));
  ggml_backend_tensor_get(eg.proj_out, s->audio.data(), 0, s->audio.size() * sizeof(float));
  return VOCRIN_STATUS_OK;
}

// The graph allocated on the session's scheduler and its threads set.
vocrin_status allocate(Session* s, ggml_cgraph* g, const char* alloc_message) {
  if (!graph::ensure_scheduler(s)) return VOCRIN_STATUS_BACKEND_ERROR;
  ggml_backend_sched_reset(s->sched);
  if (!ggml_backend_sched_alloc_graph(s->sched, g)) {
    log_printf(VOCRIN_LOG_ERROR, "%s", alloc_message);
    return VOCRIN_STATUS_OUT_OF_MEMORY;
  }
  set_backend_threads(s->sched, s->n_threads);
  return VOCRIN_STATUS_OK;
}

bool fresh_context(Session* s, size_t bytes) {
  if (graph::reset_compute_ctx(s, bytes)) return true;
  log_printf(VOCRIN_LOG_ERROR, "voxtral_realtime: compute context allocation failed — out of memory.");
  return false;
}

// The prompt in one graph; the first generated token.
vocrin_status prefill(Session* s, const Model* m, const std::vector<int32_t>& prompt, int32_t* first) {
  const int32_t P = int32_t(prompt.size());
  const int64_t H = m->hparams.dec.hidden_size;
  if (!fresh_context(s, 64 * kMiB)) return VOCRIN_STATUS_OUT_OF_MEMORY;
  causal_lm::PrefillSpec spec;
  spec.T = spec.A = P;
  spec.audio = causal_lm::AudioRows::add;
  spec.flash = s->decoder_use_flash;
  const causal_lm::PrefillGraph pg =
      causal_lm::build_prefill_graph(s->compute_ctx, conditioned_decoder(s->compute_ctx, s, m), s->kv, spec);
  if (pg.graph == nullptr || pg.logits == nullptr) return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  if (vocrin_status st = allocate(s, pg.graph, "voxtral_realtime run: prefill graph allocation failed — out of memory.");
      st != VOCRIN_STATUS_OK)
    return st;
  ggml_backend_tensor_set(pg.ids, prompt.data(), 0, prompt.size() * sizeof(int32_t));
  ggml_backend_tensor_set(pg.audio, s->audio.data(), 0, size_t(P) * size_t(H) * sizeof(float));
  std::vector<int32_t> pos(static_cast<size_t>(P));
  for (int32_t i = 0; i < P; ++i) pos[size_t(i)] = i;
  ggml_backend_tensor_set(pg.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
  std::vector<ggml_fp16_t> mask(size_t(P) * size_t(P));
  causal_lm::prefill_mask(mask.data(), P, P, 0);
  ggml_backend_tensor_set(pg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
  if (vocrin_status st = graph::compute(s, pg.graph); st != VOCRIN_STATUS_OK) {
    if (st == VOCRIN_STATUS_BACKEND_ERROR) log_printf(VOCRIN_LOG_ERROR, "voxtral_realtime run: prefill compute failed");
    return st;
  }
  std::vector<float> logits(size_t(ggml_nelements(pg.logits)));
  ggml_backend_tensor_get(pg.logits, logits.data(), 0, logits.size() * sizeof(float));
  *first = causal_lm::greedy_token(logits.data(), logits.size());
  return VOCRIN_STATUS_OK;
}

// Greedy verification of k prompt-lookup proposals a step; `seq` holds the prompt and the first token.
vocrin_status verify_loop(Session* s, const Model* m, int32_t n_audio, int32_t k, std::vector<int32_t>* seq,
                          std::vector<int32_t>* generated) {
  const int64_t H = m->hparams.dec.hidden_size;
  const int32_t eos = m->eos, T = k + 1, P = int32_t(seq->size()) - 1;
  s->audio.resize(size_t(n_audio + k) * size_t(H), 0.0f);
  if (!fresh_context(s, 128 * kMiB)) return VOCRIN_STATUS_OUT_OF_MEMORY;
  const causal_lm::ChunkGraph g = causal_lm::build_chunk_graph(
      s->compute_ctx, conditioned_decoder(s->compute_ctx, s, m), s->kv, T, n_audio, s->decoder_use_flash, true);
  if (g.graph == nullptr) return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  if (vocrin_status st = allocate(s, g.graph, "voxtral_realtime run: verify graph allocation failed — out of memory.");
      st != VOCRIN_STATUS_OK)
    return st;
  std::unordered_map<int32_t, int32_t> latest;
  for (int32_t i = 0; i < P; ++i) latest[(*seq)[size_t(i)]] = i;
  int32_t last = seq->back(), cur = P;
  std::vector<int32_t> ids(static_cast<size_t>(T)), pos(static_cast<size_t>(T)), predicted(static_cast<size_t>(T));
  std::vector<int64_t> rows(static_cast<size_t>(T));
  std::vector<ggml_fp16_t> mask(size_t(n_audio) * size_t(T));
  while (last != eos && cur < n_audio) {
    if (graph::abort_requested(s)) return VOCRIN_STATUS_ABORTED;
    const auto it = latest.find(last);
    const int32_t idx = it == latest.end() ? -1 : it->second;
    ids[0] = last;
    for (int32_t j = 0; j < k; ++j) {
      const int32_t at = idx + 1 + j;
      ids[size_t(j) + 1] = idx >= 0 && at < int32_t(seq->size()) ? (*seq)[size_t(at)] : kNoProposal;
    }
    for (int32_t i = 0; i < T; ++i) {
      pos[size_t(i)] = cur + i;
      rows[size_t(i)] = cur + i;
      const int32_t open = std::min(cur + i, n_audio - 1);
      for (int32_t j = 0; j < n_audio; ++j) mask[size_t(i) * size_t(n_audio) + size_t(j)] = j <= open ? kOpen : kShut;
    }
    ggml_backend_tensor_set(g.ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.rows, rows.data(), 0, rows.size() * sizeof(int64_t));
    ggml_backend_tensor_set(g.audio, s->audio.data() + size_t(cur) * size_t(H), 0, size_t(T) * size_t(H) * sizeof(float));
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    if (vocrin_status st = graph::compute(s, g.graph); st != VOCRIN_STATUS_OK) {
      if (st == VOCRIN_STATUS_BACKEND_ERROR) log_printf(VOCRIN_LOG_ERROR, "voxtral_realtime run: verify compute failed");
      return st;
    }
    ggml_backend_tensor_get(g.argmax, predicted.data(), 0, predicted.size() * sizeof(int32_t));
    int32_t a = 0;
    while (a < k && predicted[size_t(a)] == ids[size_t(a) + 1] && cur + 2 + a <= n_audio) ++a;
    int32_t committed = 0;
    bool at_end = false;
    for (int32_t q = 0; q <= a; ++q) {
      if (cur + 1 + q > n_audio) break;
      const int32_t t = predicted[size_t(q)];
      if (t == eos) {
        at_end = true;
        break;
      }
      latest[t] = int32_t(seq->size());
      seq->push_back(t);
      generated->push_back(t);
      ++committed;
    }
    latest[last] = cur;
    if (committed == 0) {
      if (!at_end)
        log_printf(VOCRIN_LOG_WARN, "voxtral_realtime spec: no commit at cur_pos=%d (n_audio=%d, predicted[0]=%d) — breaking",
                   cur, n_audio, predicted[0]);
      break;
    }
    cur = int32_t(seq->size()) - 1;
    last = seq->back();
    if (at_end) break;
  }
  return VOCRIN_STATUS_OK;
}

// One token a step from position P on.
vocrin_status step_loop(Session* s, const Model* m, int32_t n_audio, int32_t P, int32_t first,
                        std::vector<int32_t>* generated) {
  const int64_t H = m->hparams.dec.hidden_size;
  if (first == m->eos) return VOCRIN_STATUS_OK;
  if (!fresh_context(s, 128 * kMiB)) return VOCRIN_STATUS_OUT_OF_MEMORY;
  const causal_lm::StepGraph g = causal_lm::build_step_graph(s->compute_ctx, conditioned_decoder(s->compute_ctx, s, m),
                                                             s->kv, n_audio, s->decoder_use_flash, true);
  if (g.graph == nullptr) return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  if (vocrin_status st = allocate(s, g.graph, "voxtral_realtime run: step graph allocation failed — out of memory.");
      st != VOCRIN_STATUS_OK)
    return st;
  std::vector<ggml_fp16_t> mask(size_t(n_audio), kShut);
  int32_t last = first;
  for (int32_t pos = P;; ++pos) {
    if (graph::abort_requested(s)) return VOCRIN_STATUS_ABORTED;
    if (pos == P) std::fill_n(mask.begin(), pos + 1, kOpen);
    else mask[size_t(pos)] = kOpen;
    // The whole mask every step: the scheduler may reuse an input's memory between computations.
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    const int64_t row = pos;
    ggml_backend_tensor_set(g.id, &last, 0, sizeof(int32_t));
    ggml_backend_tensor_set(g.audio, s->audio.data() + size_t(pos) * size_t(H), 0, size_t(H) * sizeof(float));
    ggml_backend_tensor_set(g.position, &pos, 0, sizeof(int32_t));
    ggml_backend_tensor_set(g.row, &row, 0, sizeof(int64_t));
    if (vocrin_status st = graph::compute(s, g.graph); st != VOCRIN_STATUS_OK) {
      if (st == VOCRIN_STATUS_BACKEND_ERROR) log_printf(VOCRIN_LOG_ERROR, "voxtral_realtime run: step compute failed");
      return st;
    }
    int32_t next = 0;
    ggml_backend_tensor_get(g.argmax, &next, 0, sizeof(int32_t));
    if (next == m->eos) break;
    generated->push_back(next);
    last = next;
    if (pos + 1 >= n_audio) break;
  }
  return VOCRIN_STATUS_OK;
}

}  // namespace

int32_t proposal_count(const vocrin_run_params* params) {
  if (params == nullptr || params->struct_size < 68) return 1;
  const int32_t k = params->family_option;
  if (k == 0) return 0;
  if (k < 0) return 1;
  return std::min(k, kMaxProposals);
}

int64_t padded_length(const Hparams& hp, int64_t n_samples, int32_t n_delay) {
  const int64_t S = int64_t(hp.proj.audio_length_per_tok) * hp.fe.hop_length;
  if (S < 1) return 0;
  return S * (kLeftPadTokens + (n_samples + S - 1) / S + n_delay + 11);
}

std::string detokenize(const Model* m, const std::vector<int32_t>& tokens) {
  std::vector<int32_t> kept;
  for (int32_t t : tokens)
    if (!m->tok.is_control(t)) kept.push_back(t);
  std::string text = m->tok.decode(kept.data(), kept.size());
  size_t b = 0, e = text.size();
  while (b < e && is_space(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && is_space(static_cast<unsigned char>(text[e - 1]))) --e;
  return text.substr(b, e - b);
}

vocrin_status run_offline(Session* s, const Model* m, const float* pcm, int32_t n_samples, int32_t n_delay, bool dump,
                          int32_t k, std::string* text, std::vector<int32_t>* generated) {
  if (m->mel == nullptr) {
    log_printf(VOCRIN_LOG_ERROR, "voxtral_realtime run: model has no MelFrontend");
    return VOCRIN_STATUS_INVALID_ARGUMENT;
  }
  const Hparams& hp = m->hparams;
  graph::Lap lap;
  int32_t frames = 0;
  if (vocrin_status st = features(s, m, pcm, n_samples, n_delay, &frames); st != VOCRIN_STATUS_OK) return st;
  s->phase_us[0] = lap();
  if (!graph::ensure_scheduler(s)) return VOCRIN_STATUS_BACKEND_ERROR;
  int32_t n_audio = 0;
  if (vocrin_status st = encode(s, m, frames, &n_audio); st != VOCRIN_STATUS_OK) return st;
  s->phase_us[1] = lap();
  if (vocrin_status st = compute_ada_scales(s, m, n_delay); st != VOCRIN_STATUS_OK) return st;

  std::vector<int32_t> seq(size_t(1 + kLeftPadTokens + n_delay), m->pad);
  seq[0] = m->bos;
  const int32_t P = int32_t(seq.size());
  if (P >= n_audio) {
    log_printf(VOCRIN_LOG_ERROR, "voxtral_realtime run: prompt %d >= n_audio %d (clip too short)", P, n_audio);
    return VOCRIN_STATUS_INVALID_ARGUMENT;
  }
  if (n_audio >= hp.dec.max_position_embeddings) {
    log_printf(VOCRIN_LOG_ERROR,
               "voxtral_realtime run: clip needs %d positions > model max %d (dec_max_position, ~2.9 h). See "
               "vocrin_capabilities.max_audio_ms.",
               n_audio + 1, hp.dec.max_position_embeddings);
    return VOCRIN_STATUS_INPUT_TOO_LONG;
  }
  // Every slot a step writes: up to n_audio - 1 + k.
  const int32_t need = n_audio + std::max(k, 1);
  if (s->kv.n_ctx < need || s->kv.k == nullptr) {
    int32_t cap = 2048;
    while (cap < need) cap *= 2;
    const auto& d = hp.dec;
    s->kv.release();
    if (!causal_lm::kv_init(&s->kv, m->placement.primary, cap, d.n_kv_heads, d.head_dim, d.n_layers,
                            s->kv_type == 1 ? 0 : 1)) {
      log_printf(VOCRIN_LOG_ERROR, "voxtral_realtime run: KV cache allocation failed — out of memory.");
      return VOCRIN_STATUS_OUT_OF_MEMORY;
    }
  }
  lap();
  ggml_backend_buffer_clear(s->kv.buffer, 0);
  int32_t first = 0;
  if (vocrin_status st = prefill(s, m, seq, &first); st != VOCRIN_STATUS_OK) return st;
  generated->assign(1, first);
  seq.push_back(first);
  const vocrin_status st =
      k >= 1 ? verify_loop(s, m, n_audio, k, &seq, generated) : step_loop(s, m, n_audio, P, first, generated);
  if (st != VOCRIN_STATUS_OK) return st;
  s->phase_us[2] = lap();
  (void)dump;
  *text = detokenize(m, *generated);
  s->raw_text = m->tok.decode(generated->data(), generated->size());
  return VOCRIN_STATUS_OK;
}

vocrin_status run(vocrin_session* session, const float* pcm, int32_t n_samples, const vocrin_run_params* params) {
  auto* s = dynamic_cast<Session*>(session);
  if (s == nullptr || pcm == nullptr || n_samples <= 0 || s->model == nullptr || s->model->placement.backends.empty())
    return VOCRIN_STATUS_INVALID_ARGUMENT;
  if (graph::abort_requested(s)) return VOCRIN_STATUS_ABORTED;
  debug::dump_dir_enabled();
  const bool dump = debug::dump_active();
  const Model* m = model_of(s);
  std::string text;
  std::vector<int32_t> generated;
  if (vocrin_status st = run_offline(s, m, pcm, n_samples, kOfflineDelay, dump, proposal_count(params), &text, &generated);
      st != VOCRIN_STATUS_OK)
    return st;
  s->text = text;
  s->timestamp_kind = 0;
  s->valid = true;
  ResultSegment seg;
  seg.text = text;
  seg.start_ms = 0;
  seg.end_ms = m->hparams.fe.sample_rate > 0 ? int64_t(n_samples) * 1000 / m->hparams.fe.sample_rate : 0;
  s->segments = {seg};
  return VOCRIN_STATUS_OK;
}

vocrin_status run_batch(vocrin_session* session, const float* const* pcm, const int32_t* n_samples,
                        int32_t n_utterances, const vocrin_run_params* params) {
  auto* s = dynamic_cast<Session*>(session);
  if (s == nullptr || pcm == nullptr || n_samples == nullptr || n_utterances < 1) return VOCRIN_STATUS_INVALID_ARGUMENT;
  return batch::run_each(s, run, pcm, n_samples, n_utterances, params);
}

}  // namespace vocrin::voxtral_realtime
