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

// Added to the attention scores before the softmax: 0 leaves a score alone, and minus infinity
// gives it no weight. They are half floats because the masks are uploaded as ggml_fp16_t.
const ggml_fp16_t kOpen = ggml_fp32_to_fp16(0.0f);
const ggml_fp16_t kShut = ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity());

void dump_graph_tensor(const ggml_tensor* t, const char* name, const char* stage) {
  if (t != nullptr) debug::dump_tensor(name, t, stage);
}

// Takes unsigned char so that bytes of 0x80 and above stay positive. None of them match, so
// trimming cannot cut into a multi-byte UTF-8 character.
bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

// The features of the padded clip into s->mel (mel-major); the frame count.
vocrin_status features(Session* s, const Model* m, const float* pcm, int32_t n_samples, int32_t n_delay,
                       int32_t* frames) {
  const Hparams& hp = m->hparams;
  // S is the sample count of one audio token, such as 8 frames x hop 160 = 1280. The clip is
  // copied in after kLeftPadTokens whole tokens of silence, and whatever padded_length adds behind
  // it stays zero.
  const int64_t S = int64_t(hp.proj.audio_length_per_tok) * hp.fe.hop_length;
  std::vector<float> padded(size_t(padded_length(hp, n_samples, n_delay)), 0.0f);
  std::copy_n(pcm, size_t(n_samples), padded.begin() + kLeftPadTokens * S);
  int32_t mels = 0;
  if (vocrin_status st = m->mel->compute(padded.data(), int64_t(padded.size()), s->mel, &mels, frames, s->n_threads);
      st != VOCRIN_STATUS_OK) {
    log_printf(VOCRIN_LOG_ERROR, "voxtral_realtime run: mel compute failed (%s)", vocrin_status_string(st));
    return st;
  }
  // encode indexes s->mel with the encoder's bin count, so a front end that disagrees with it is
  // stopped here instead of being read with the wrong layout.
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
  // Filled by the build callback, then read by the inputs callback and by the code after run_step,
  // so it must live outside both lambdas.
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
    // s->mel keeps each bin's frames together, while the graph takes each frame's bins together.
    // With 128 bins and 100 frames, bin 2 of frame 5 moves from 2 * 100 + 5 = 205 to 5 * 128 + 2 =
    // 642.
    std::vector<float> by_frame(size_t(M) * size_t(frames));
    for (int32_t f = 0; f < frames; ++f)
      for (int32_t b = 0; b < M; ++b) by_frame[size_t(f) * size_t(M) + size_t(b)] = s->mel[size_t(b) * size_t(frames) + size_t(f)];
    ggml_backend_tensor_set(eg.mel, by_frame.data(), 0, by_frame.size() * sizeof(float));
    std::vector<int32_t> pos(size_t(eg.T_enc));
    for (int32_t i = 0; i < eg.T_enc; ++i) pos[size_t(i)] = i;
    ggml_backend_tensor_set(eg.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    if (eg.mask != nullptr) {  // only where a layer takes the library's attention
      std::vector<ggml_fp16_t> mask(size_t(eg.T_enc) * size_t(eg.T_enc));
      sliding_window_mask(mask.data(), eg.T_enc, hp.enc.sliding_window);
      ggml_backend_tensor_set(eg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    }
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
  // Copied to the host now because the next graph resets the scheduler, and this tensor's memory
  // can then be reused. The decode steps index s->audio as position * hidden_size, one row per
  // audio token.
  s->audio.resize(size_t(ggml_nelements(eg.proj_out)));
  ggml_backend_tensor_get(eg.proj_out, s->audio.data(), 0, s->audio.size() * sizeof(float));
  return VOCRIN_STATUS_OK;
}

namespace {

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

// Clears the session's compute context for a new graph. Tensors of the graph built before must not
// be used after this, so callers copy results out first and build only once this has returned
// true.
bool fresh_context(Session* s, size_t bytes) {
  if (graph::reset_compute_ctx(s, bytes)) return true;
  log_printf(VOCRIN_LOG_ERROR, "voxtral_realtime: compute context allocation failed — out of memory.");
  return false;
}

// The prompt in one graph; the first generated token.
vocrin_status prefill(Session* s, const Model* m, const std::vector<int32_t>& prompt, int32_t* first) {
  // Prompt tokens and audio rows line up by position: token i is joined with audio row i. s->audio
  // must therefore hold at least P rows, which run_offline ensures by refusing a clip with P >=
  // n_audio.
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
  // seq already ends with the first generated token, so P is the prompt length and also the cache
  // slot where that token will be written. A step feeds T = k + 1 tokens: the last committed one
  // and k guesses.
  const int32_t eos = m->eos, T = k + 1, P = int32_t(seq->size()) - 1;
  // A step near the end still reads T rows from cur, so k rows of zeros are appended. With n_audio
  // 100 and k 4, a step at cur 99 reads rows 99 to 103.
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
  // At the top of each pass cur is seq->size() - 1, the slot of last. That token's key and value
  // are not in the cache yet; this step writes them.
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
      // Row i sees the slots up to its own, including the guesses before it. A row past the end of
      // the audio has no slot in the n_audio-wide mask, so it is opened only to n_audio - 1; its
      // prediction is never committed.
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
    // predicted[q] is the token that follows ids[q], so guess a holds when it equals ids[a + 1].
    // For ids A B C D and predictions B C X Y, a stops at 2 and B, C and X are committed: X is
    // valid because every token before it was right. The test on cur keeps accepted guesses within
    // the audio.
    int32_t a = 0;
    while (a < k && predicted[size_t(a)] == ids[size_t(a) + 1] && cur + 2 + a <= n_audio) ++a;
    int32_t committed = 0;
    bool at_end = false;
    // The loop includes q = a, so a step whose guesses all fail still yields one token, as
    // step_loop would. An eos found here ends the text and is stored neither in seq nor in
    // generated.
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
    // Slots after the accepted guesses still hold keys and values of refused ones. They need no
    // clean-up: the next step starts at the new cur and writes T slots from there, which covers
    // them all, and its mask opens nothing further on.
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
    // The first step opens slots 0 to P, which are the prompt and the token being fed. Each later
    // step adds just its own slot, so slots not yet written stay shut.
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
    // The token just stored would be fed at pos + 1, and without an audio row there decoding is
    // over. With n_audio 100 the last step is at pos 99.
    if (pos + 1 >= n_audio) break;
  }
  return VOCRIN_STATUS_OK;
}

}  // namespace

// family_option is read only when the caller's own struct_size says the struct is long enough; a
// missing or shorter struct gets one proposal. 0 selects step_loop, a negative value means 1, and
// large values are capped, so 20 becomes 8.
int32_t proposal_count(const vocrin_run_params* params) {
  if (params == nullptr || params->struct_size < 68) return 1;
  const int32_t k = params->family_option;
  if (k == 0) return 0;
  if (k < 0) return 1;
  return std::min(k, kMaxProposals);
}

// Counts in whole audio tokens, with the clip rounded up: for S = 1280, 16000 samples make (16000
// + 1279) / 1280 = 13 tokens, added to the left padding, the delay and 11 more. An S below 1
// returns 0 rather than being divided by.
int64_t padded_length(const Hparams& hp, int64_t n_samples, int32_t n_delay) {
  const int64_t S = int64_t(hp.proj.audio_length_per_tok) * hp.fe.hop_length;
  if (S < 1) return 0;
  return S * (kLeftPadTokens + (n_samples + S - 1) / S + n_delay + 11);
}

// Control tokens are dropped before decoding, whereas the raw_text of a run is decoded from the
// full token list. Text made of nothing but whitespace becomes an empty string, as b then meets e.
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
  // Must come before the first conditioned_decoder call of this run, since the decoder is
  // conditioned on these scales. They depend on the delay, so another delay needs them computed
  // again.
  if (vocrin_status st = compute_ada_scales(s, m, n_delay); st != VOCRIN_STATUS_OK) return st;

  // The prompt carries no text: bos, then one pad for each token of left padding and delay. The
  // first generated token therefore takes position P.
  std::vector<int32_t> seq(size_t(1 + kLeftPadTokens + n_delay), m->pad);
  seq[0] = m->bos;
  const int32_t P = int32_t(seq.size());
  // The loops start by reading audio row P, so at least one row must lie past the prompt.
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
  // A cache that is large enough is kept between runs; otherwise a new one is made with a doubled
  // capacity, so 3000 audio rows with k = 4 need 3004 slots and get 4096. The key table holds the
  // position limit just checked to 2^20, so cap cannot overflow as it doubles.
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
  // Called for its reset alone: the decode phase is timed from here and leaves out the ada scales
  // and the cache set-up.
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
  // The earlier returns leave these fields as they were, which is why run_sequential resets the
  // result before each clip.
  s->text = text;
  s->timestamp_kind = 0;
  s->valid = true;
  ResultSegment seg;
  seg.text = text;
  seg.start_ms = 0;
  // The product is taken in 64 bits: in 32 bits a 16 kHz clip longer than about 134 seconds would
  // overflow. The end time covers the caller's samples, without the padding.
  seg.end_ms = m->hparams.fe.sample_rate > 0 ? int64_t(n_samples) * 1000 / m->hparams.fe.sample_rate : 0;
  s->segments = {seg};
  return VOCRIN_STATUS_OK;
}

namespace {

void append_empty(Session* s, vocrin_status status) {
  RunResult r;
  r.status = status;
  s->batch_results.push_back(std::move(r));
}

// Appends one result per utterance, unusable ones included, so that results stay in input order.
// An abort is the exception: it ends the batch at once and leaves only the results gathered so
// far.
vocrin_status run_sequential(Session* s, const float* const* pcm, const int32_t* n, int32_t B,
                             const vocrin_run_params* params) {
  for (int32_t b = 0; b < B; ++b) {
    if (graph::abort_requested(s)) return VOCRIN_STATUS_ABORTED;
    if (pcm[b] == nullptr || n[b] < 1) {
      append_empty(s, VOCRIN_STATUS_INVALID_ARGUMENT);
      continue;
    }
    s->reset_result();
    const vocrin_status st = run(s, pcm[b], n[b], params);
    if (st == VOCRIN_STATUS_ABORTED) return st;
    if (st == VOCRIN_STATUS_OK) s->batch_results.push_back(snapshot_result(s, st));
    else append_empty(s, st);
  }
  return VOCRIN_STATUS_OK;
}

// The encoder once per utterance, the prompt and the one-token steps of all utterances together.
vocrin_status run_together(Session* s, const float* const* pcm, const int32_t* n, int32_t B) {
  const Model* m = model_of(s);
  const Hparams& hp = m->hparams;
  const auto& d = hp.dec;
  const int64_t H = d.hidden_size;
  const size_t nb = static_cast<size_t>(B);
  // Starts as INVALID_ARGUMENT so that the skips below need only a continue. An utterance that is
  // too long replaces it with its own status.
  std::vector<vocrin_status> status(nb, VOCRIN_STATUS_INVALID_ARGUMENT);
  std::vector<bool> active(nb, false);
  std::vector<int32_t> n_audio(nb, 0);
  std::vector<std::vector<float>> audio(nb);
  int64_t mel_us = 0, enc_us = 0;
  if (!graph::ensure_scheduler(s)) return VOCRIN_STATUS_BACKEND_ERROR;
  for (int32_t b = 0; b < B; ++b) {
    if (graph::abort_requested(s)) return VOCRIN_STATUS_ABORTED;
    if (pcm[b] == nullptr || n[b] < 1) continue;
    graph::Lap lap;
    int32_t frames = 0;
    // A front-end failure costs this utterance only, while an encoder failure below returns and
    // ends the whole batch.
    if (features(s, m, pcm[b], n[b], kOfflineDelay, &frames) != VOCRIN_STATUS_OK) continue;
    mel_us += lap();
    // Leaves out clips too short for one audio row. With factor 4, 8 frames give (8 - 2) / 2 + 1 =
    // 4 positions and 1 row, while 7 frames give 3 positions and 0 rows.
    if (frames <= 4 || ((frames - 2) / 2 + 1) / hp.proj.downsample_factor < 1) continue;
    if (vocrin_status st = encode(s, m, frames, &n_audio[size_t(b)]); st != VOCRIN_STATUS_OK) return st;
    enc_us += lap();
    audio[size_t(b)] = s->audio;
    active[size_t(b)] = true;
  }
  // One set of scales serves the whole batch because every utterance uses the same delay.
  if (vocrin_status st = compute_ada_scales(s, m, kOfflineDelay); st != VOCRIN_STATUS_OK) return st;
  const int32_t P = 1 + kLeftPadTokens + kOfflineDelay;
  int32_t u = 0, n_active = 0;
  for (int32_t b = 0; b < B; ++b) {
    if (!active[size_t(b)]) continue;
    const int32_t na = n_audio[size_t(b)];
    if (P >= na) {
      active[size_t(b)] = false;
      continue;
    }
    if (d.max_position_embeddings > 0 && na >= d.max_position_embeddings) {
      log_printf(VOCRIN_LOG_ERROR,
                 "voxtral_realtime run_batch: utterance %d input too long — %d audio tokens exceed the model's %d-token "
                 "absolute position cap (dec_max_position, ~2.9 h). Shorten the audio. See "
                 "vocrin_capabilities.max_audio_ms.",
                 b, na, d.max_position_embeddings);
      active[size_t(b)] = false;
      status[size_t(b)] = VOCRIN_STATUS_INPUT_TOO_LONG;
      continue;
    }
    u = std::max(u, na);
    ++n_active;
  }
  if (n_active == 0) {
    for (int32_t b = 0; b < B; ++b) append_empty(s, status[size_t(b)]);
    return VOCRIN_STATUS_OK;
  }
  graph::Lap lap;
  // The capacity must be more than u, not equal to it: a finished utterance can stand at position
  // u while later steps still write its slot. So u = 1024 gives 2048. The cap on the next lines
  // keeps this true, as every accepted length is below the position limit.
  int32_t capacity = 1024;
  while (capacity <= u) capacity *= 2;
  if (d.max_position_embeddings > 0) capacity = std::min(capacity, d.max_position_embeddings);
  const int32_t n_kv = std::min(capacity, u);
  // The batch size is part of the cache's shape, so B must match exactly, while a larger capacity
  // than needed will do.
  if (s->kv_batched.k == nullptr || s->batched_n != B || s->batched_cap < capacity) {
    s->kv_batched.release();
    // Zeroed before the allocation so that the sizes of the released cache cannot pass for those
    // of a new one if it fails.
    s->batched_n = s->batched_cap = 0;
    if (!causal_lm::kv_init_batched(&s->kv_batched, m->placement.primary, capacity, d.n_kv_heads, d.head_dim,
                                    d.n_layers, s->kv_type == 1 ? 0 : 1, B)) {
      log_printf(VOCRIN_LOG_ERROR, "voxtral_realtime run_batch: batched KV cache allocation failed — out of memory.");
      return VOCRIN_STATUS_OUT_OF_MEMORY;
    }
    s->batched_n = B;
    s->batched_cap = capacity;
  }
  ggml_backend_buffer_clear(s->kv_batched.buffer, 0);

  // The prompt of every utterance in one graph.
  if (!fresh_context(s, 64 * kMiB)) return VOCRIN_STATUS_OUT_OF_MEMORY;
  const causal_lm::BatchedPrefillGraph pg = causal_lm::build_prefill_graph_batched(
      s->compute_ctx, conditioned_decoder(s->compute_ctx, s, m), s->kv_batched, P, B, s->decoder_use_flash);
  if (pg.graph == nullptr) return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  if (vocrin_status st = allocate(s, pg.graph, "voxtral_realtime run_batch: prefill graph allocation failed — out of memory.");
      st != VOCRIN_STATUS_OK)
    return st;
  {
    const size_t TB = size_t(P) * nb;
    // Inactive utterances keep their place with an ordinary prompt and zero audio, so the batch
    // keeps its shape and indices. What the graph computes for them is ignored.
    std::vector<int32_t> ids(TB, m->pad), pos(TB), last(nb, P - 1);
    std::vector<int64_t> rows(TB);
    std::vector<float> overlay(TB * size_t(H), 0.0f), keep(TB, 1.0f);
    for (size_t b = 0; b < nb; ++b) {
      ids[b * size_t(P)] = m->bos;
      for (int32_t t = 0; t < P; ++t) pos[b * size_t(P) + size_t(t)] = t, rows[b * size_t(P) + size_t(t)] = t;
      if (active[b]) std::copy_n(audio[b].begin(), size_t(P) * size_t(H), overlay.begin() + long(b * size_t(P) * size_t(H)));
    }
    std::vector<ggml_fp16_t> mask(size_t(P) * size_t(P));
    causal_lm::prefill_mask(mask.data(), P, P, 0);
    ggml_backend_tensor_set(pg.ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    ggml_backend_tensor_set(pg.overlay, overlay.data(), 0, overlay.size() * sizeof(float));
    ggml_backend_tensor_set(pg.keep, keep.data(), 0, keep.size() * sizeof(float));
    ggml_backend_tensor_set(pg.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    ggml_backend_tensor_set(pg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    ggml_backend_tensor_set(pg.rows, rows.data(), 0, rows.size() * sizeof(int64_t));
    ggml_backend_tensor_set(pg.last, last.data(), 0, last.size() * sizeof(int32_t));
  }
  if (vocrin_status st = graph::compute(s, pg.graph); st != VOCRIN_STATUS_OK) {
    if (st == VOCRIN_STATUS_BACKEND_ERROR) log_printf(VOCRIN_LOG_ERROR, "voxtral_realtime run_batch: prefill compute failed");
    return st;
  }
  std::vector<int32_t> last(nb, 0), position(nb, P);
  ggml_backend_tensor_get(pg.argmax, last.data(), 0, last.size() * sizeof(int32_t));
  std::vector<std::vector<int32_t>> tokens(nb);
  // Starts as true, so inactive utterances neither hold the step loop open nor gain tokens.
  std::vector<bool> done(nb, true);
  for (size_t b = 0; b < nb; ++b)
    if (active[b]) {
      tokens[b] = {last[b]};
      done[b] = last[b] == m->eos || position[b] >= n_audio[b];
    }

  // One token of every utterance a step.
  if (!fresh_context(s, 32 * kMiB)) return VOCRIN_STATUS_OUT_OF_MEMORY;
  EncDecStepIO io;
  ggml_tensor* step_audio = nullptr;
  if (!causal_lm::build_step_graph_batched(s->compute_ctx, conditioned_decoder(s->compute_ctx, s, m), s->kv_batched,
                                           n_kv, B, s->decoder_use_flash, &io, &step_audio))
    return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  if (vocrin_status st = allocate(s, io.graph, "voxtral_realtime run_batch: step graph allocation failed — out of memory.");
      st != VOCRIN_STATUS_OK)
    return st;
  std::vector<ggml_fp16_t> mask(size_t(n_kv) * nb, kShut);
  // Each utterance has its own row of n_kv slots. Slots 0 to P are opened, the prompt and the
  // first generated token, which the first step writes.
  for (size_t b = 0; b < nb; ++b)
    std::fill_n(mask.begin() + long(b * size_t(n_kv)), std::min(position[b], n_kv - 1) + 1, kOpen);
  std::vector<float> rows_in(size_t(H) * nb);
  std::vector<int64_t> slots(nb);
  std::vector<int32_t> next(nb);
  while (std::find(done.begin(), done.end(), false) != done.end()) {
    if (graph::abort_requested(s)) return VOCRIN_STATUS_ABORTED;
    std::fill(rows_in.begin(), rows_in.end(), 0.0f);
    for (size_t b = 0; b < nb; ++b) {
      slots[b] = position[b];
      if (!active[b]) continue;
      // A finished utterance is still computed along with the others, and its position may equal
      // n_audio, so the row is held to the last valid one. Its prediction is passed over after the
      // step because done is set.
      const int32_t row = n_audio[b] < 2 ? 0 : std::min(position[b], n_audio[b] - 1);
      std::copy_n(audio[b].begin() + long(size_t(row) * size_t(H)), size_t(H), rows_in.begin() + long(b * size_t(H)));
    }
    ggml_backend_tensor_set(io.tokens, last.data(), 0, last.size() * sizeof(int32_t));
    ggml_backend_tensor_set(io.positions, position.data(), 0, position.size() * sizeof(int32_t));
    ggml_backend_tensor_set(io.kv_slots, slots.data(), 0, slots.size() * sizeof(int64_t));
    ggml_backend_tensor_set(io.kq_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    ggml_backend_tensor_set(step_audio, rows_in.data(), 0, rows_in.size() * sizeof(float));
    if (vocrin_status st = graph::compute(s, io.graph); st != VOCRIN_STATUS_OK) {
      if (st == VOCRIN_STATUS_BACKEND_ERROR) log_printf(VOCRIN_LOG_ERROR, "voxtral_realtime run_batch: step compute failed");
      return st;
    }
    ggml_backend_tensor_get(io.next_tokens, next.data(), 0, next.size() * sizeof(int32_t));
    for (size_t b = 0; b < nb; ++b) {
      if (done[b]) continue;
      last[b] = next[b];
      ++position[b];
      if (next[b] == m->eos) {
        done[b] = true;
        continue;
      }
      tokens[b].push_back(next[b]);
      // The token just stored is fed at its own position in the next step. If an audio row exists
      // there, its slot is opened now; if not, the utterance ends, at the same length step_loop
      // would reach.
      if (position[b] < n_audio[b]) {
        if (position[b] < n_kv) mask[b * size_t(n_kv) + size_t(position[b])] = kOpen;
      } else {
        done[b] = true;
      }
    }
  }
  // Times are measured for the batch, so each result gets an equal share and not its own cost: 900
  // us of decoding over three active utterances is reported as 300 each. The mel and encoder sums
  // also include clips that were dropped after encoding.
  const int64_t dec_us = lap(), share = std::max(n_active, 1);
  for (int32_t b = 0; b < B; ++b) {
    if (!active[size_t(b)]) {
      append_empty(s, status[size_t(b)]);
      continue;
    }
    RunResult r;
    r.text = detokenize(m, tokens[size_t(b)]);
    r.raw_text = m->tok.decode(tokens[size_t(b)].data(), tokens[size_t(b)].size());
    r.timestamp_kind = 0;
    r.valid = true;
    ResultSegment seg;
    seg.text = r.text;
    seg.end_ms = hp.fe.sample_rate > 0 ? int64_t(n[b]) * 1000 / hp.fe.sample_rate : 0;
    r.segments = {seg};
    r.status = VOCRIN_STATUS_OK;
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
  auto* s = dynamic_cast<Session*>(session);
  if (s == nullptr || pcm == nullptr || n_samples == nullptr || n_utterances < 1 || s->model == nullptr ||
      s->model->placement.backends.empty() || model_of(s)->mel == nullptr)
    return VOCRIN_STATUS_INVALID_ARGUMENT;
  debug::dump_dir_enabled();
  // Flash attention switched off, an active dump or a single utterance all lead to the sequential
  // path. Only that path receives params, so the proposal count has an effect there alone;
  // run_together takes one token per utterance a step.
  if (!s->decoder_use_flash || debug::dump_active() || n_utterances == 1)
    return run_sequential(s, pcm, n_samples, n_utterances, params);
  return run_together(s, pcm, n_samples, n_utterances);
}

}  // namespace vocrin::voxtral_realtime
