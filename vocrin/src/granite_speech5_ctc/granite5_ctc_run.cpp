// The Granite 5 CTC runs: stacked features, one encoder pass with per-level masks, greedy CTC
// with token probabilities and whitespace-normalised text; the batched run pads the clips.
#include <algorithm>
#include <bit>
#include <cmath>
#include <string>
#include <vector>

#include "core/batched_decode.h"
#include "core/debug_dump.h"
#include "core/graph/blocks/granite.h"
#include "core/graph/compute.h"
#include "core/graph_common.h"
#include "core/logging.h"
#include "core/workers.h"
#include "granite_speech5_ctc/granite5_ctc.h"

namespace vocrin::granite5_ctc {
namespace {

constexpr size_t kContextBytes = 0x1000000;
const char* kContextMessage =
    "granite5_ctc: compute context allocation failed — out of memory. Split long audio into shorter segments, or use "
    "a smaller batch.";
const char* kAllocMessage =
    "granite5_ctc: encoder graph allocation failed — out of memory. Split long audio into shorter segments, or use a "
    "smaller batch.";

// Null stands for every reason a run can't start: no session, a model of another family, no
// backend, or no front end. Callers turn it into an invalid-argument status, and past this check
// they dereference m->frontend freely.
const Granite5CtcModel* model_of(const vocrin_session* s) {
  const auto* m = s != nullptr ? dynamic_cast<const Granite5CtcModel*>(s->model) : nullptr;
  return m != nullptr && !m->placement.backends.empty() && m->frontend ? m : nullptr;
}

// Multiplies before dividing to keep the milliseconds: 24000 samples at 16000 Hz give 1500. A
// sample rate of zero yields 0 instead of a division by zero.
int64_t duration_ms(const HParams& hp, int64_t n) { return hp.sample_rate > 0 ? n * 1000 / hp.sample_rate : 0; }

// The encoder over the session's features (B clips of T_enc rows); the logits go to the session.
vocrin_status encode(Granite5CtcSession* s, const Granite5CtcModel& m, int32_t T_enc,
                     const std::vector<int32_t>& lengths, EncoderGraph* eg) {
  const HParams& hp = m.hparams;
  vocrin::graph::GraphStep step;
  step.ctx_bytes = kContextBytes;
  step.build = [&](ggml_context* ctx, const vocrin::graph::Tap&, ggml_cgraph*& graph) {
    // The graph is written through eg, which the caller owns, because the input step, the readback
    // and the caller's use of T_out and lengths all need its tensors and sizes after this callback
    // has returned.
    build_encoder_graph(eg, ctx, m.weights, hp, T_enc, lengths);
    if (eg->graph == nullptr || eg->out == nullptr || eg->logits == nullptr) return VOCRIN_STATUS_GGUF_LOAD_ERROR;
    graph = eg->graph;
    return VOCRIN_STATUS_OK;
  };
  step.inputs = [&] {
    // The copy length comes from the host vector, so s->features has to hold exactly the batch
    // that the mel tensor was built for, shorter clips already padded out.
    ggml_backend_tensor_set(eg->mel, s->features.data(), 0, s->features.size() * sizeof(float));
    const std::vector<int32_t> rows = vocrin::granite_conformer::position_rows(hp.context_size, hp.max_pos_emb);
    ggml_backend_tensor_set(eg->pos_rows, rows.data(), 0, rows.size() * sizeof(int32_t));
    // Masks are built per level because each level has its own frame count, block count and clip
    // lengths. zero_pad and frame_mask are null on levels that don't need them, so each is tested
    // before it is filled.
    for (const Level& l : eg->levels) {
      const std::vector<float> pad =
          vocrin::granite_conformer::block_pad_mask(hp.context_size, l.T, l.blocks, l.lengths, eg->batch);
      ggml_backend_tensor_set(l.pad_mask, pad.data(), 0, pad.size() * sizeof(float));
      if (l.zero_pad != nullptr) {
        // The pad tensor is a graph input, so its memory isn't zeroed by the graph and the zeros
        // have to be written explicitly.
        const std::vector<float> zeros(size_t(ggml_nelements(l.zero_pad)), 0.0f);
        ggml_backend_tensor_set(l.zero_pad, zeros.data(), 0, zeros.size() * sizeof(float));
      }
      if (l.frame_mask != nullptr) {
        const std::vector<float> f = vocrin::granite_conformer::frame_mask(l.T, l.lengths, eg->batch);
        ggml_backend_tensor_set(l.frame_mask, f.data(), 0, f.size() * sizeof(float));
      }
    }
    vocrin::set_backend_threads(s->sched, s->n_threads);
  };
  step.messages = {kContextMessage, "granite5_ctc: ggml_backend_sched_new failed", kAllocMessage,
                   "granite5_ctc: graph_compute failed"};
  const int64_t t0 = ggml_time_us();
  // phase_us[1] and s->logits change only after success, so a failed step leaves the values of the
  // previous run in place.
  if (vocrin_status st = vocrin::graph::run_step(s, step); st != VOCRIN_STATUS_OK) return st;
  s->phase_us[1] = ggml_time_us() - t0;
  if (vocrin::debug::dump_active())
    for (const auto& [name, t] : eg->stages) vocrin::debug::dump_tensor(name.c_str(), t, "encoder");
  // The logits are copied to session memory, sized from the tensor itself, so decoding reads plain
  // floats and no longer depends on the backend's buffer.
  s->logits.resize(size_t(ggml_nelements(eg->logits)));
  ggml_backend_tensor_get(eg->logits, s->logits.data(), 0, s->logits.size() * sizeof(float));
  return VOCRIN_STATUS_OK;
}

void decode_logits(vocrin_session* s, const Granite5CtcModel& m, const float* logits, int frames, int64_t ms,
                   int index) {
  const HParams& hp = m.hparams;
  const int64_t t0 = ggml_time_us();
  if (vocrin::debug::dump_active()) {
    // A negative index marks the single run, whose dump has no suffix; clip 2 of a batch is dumped
    // as dec.ctc_logits.b2.
    const std::string name = index < 0 ? "dec.ctc_logits" : "dec.ctc_logits.b" + std::to_string(index);
    const int64_t dims[2] = {frames, hp.output_dim};
    vocrin::debug::dump_host_f32(name.c_str(), logits, int64_t(frames) * hp.output_dim, dims, 2, "decoder.ctc_logits");
  }
  std::vector<CtcToken> tokens;
  ctc_greedy(logits, frames, hp.output_dim, hp.blank_id, &tokens);
  assemble_result(s, m.tok, tokens, ms);
  s->phase_us[2] = ggml_time_us() - t0;
}

}  // namespace

// Turns samples into stacked encoder rows in three steps: it rounds the frame count up to a whole
// stack, makes sure the clip is long enough for that many frames, then computes and stacks them.
// out and T_enc are written only on success.
vocrin_status compute_features(const vocrin::MelFrontend& fe, const HParams& hp, const float* pcm, int64_t n,
                               int threads, std::vector<float>* out, int* T_enc) {
  if (pcm == nullptr || n < 1 || hp.hop_length < 1) return VOCRIN_STATUS_INVALID_ARGUMENT;
  const int64_t F = n / hp.hop_length;
  if (F < 1) return VOCRIN_STATUS_INVALID_ARGUMENT;
  // Rounds F up to a multiple of stack_factor, so that stacking leaves no partial row. With 1700
  // samples, a hop of 160 and a factor of 4, F is 10 and T is 12.
  const int32_t T = int32_t((F + hp.stack_factor - 1) / hp.stack_factor * hp.stack_factor);
  std::vector<float> padded;
  const float* samples = pcm;
  int64_t count = n;
  // Frame T - 1 starts at hop x (T - 1), so the clip needs at least one sample beyond that point.
  // In the example above 1700 <= 160 x 11 = 1760, so the clip is zero-padded to 1761 samples;
  // longer clips are used in place without a copy.
  if (n <= int64_t(hp.hop_length) * (T - 1)) {
    padded.assign(size_t(hp.hop_length) * size_t(T - 1) + 1, 0.0f);
    std::copy(pcm, pcm + n, padded.begin());
    samples = padded.data(), count = int64_t(padded.size());
  }
  std::vector<float> mel;
  int32_t mels = 0, frames = 0;
  if (vocrin_status st = fe.compute(samples, count, mel, &mels, &frames, threads, T); st != VOCRIN_STATUS_OK) return st;
  // Stacking and the encoder input both rely on this exact shape, so a front end that disagrees
  // with the hyperparameters stops here.
  if (frames != T || mels != hp.num_mels) {
    log_printf(VOCRIN_LOG_ERROR, "granite5_ctc: frontend produced [%d, %d], expected [%d, %d]", mels, frames,
               hp.num_mels, T);
    return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  }
  // Deltas double the values per frame. With 80 mels, deltas and a factor of 2, a stacked row is 2
  // x 160 = 320 wide, and input_dim has to match it.
  const int width = hp.num_mels * (hp.deltas ? 2 : 1);
  if (hp.stack_factor * width != hp.input_dim) {
    log_printf(VOCRIN_LOG_ERROR, "granite5_ctc: stacked width %d != encoder input_dim %d", hp.stack_factor * width,
               hp.input_dim);
    return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  }
  *out = vocrin::granite_conformer::stack_frames(mel, mels, T, hp.stack_factor, hp.deltas);
  *T_enc = T / hp.stack_factor;
  return VOCRIN_STATUS_OK;
}

// Takes the best class of each frame, merges runs of the same class and drops blanks. Tokens come
// out in frame order, each with the frame where its run began and its probability in that frame
// alone. Empty input leaves out empty.
void ctc_greedy(const float* logits, int T, int V, int blank, std::vector<CtcToken>* out) {
  out->clear();
  if (logits == nullptr || V < 1 || T < 1) return;
  int prev = -1;
  for (int t = 0; t < T; ++t) {
    const float* row = logits + size_t(t) * size_t(V);
    int g = 0;
    // The strict comparison gives ties to the lowest class id.
    for (int v = 1; v < V; ++v)
      if (row[v] > row[g]) g = v;
    // prev also follows blanks, so a blank between two equal classes keeps both: the frames 5, 5,
    // blank, 5 yield two tokens, at t = 0 and t = 3.
    if (g != prev && g != blank) {
      double sum = 0.0;
      // This is the softmax probability of g, written as 1 / sum(exp(row[v] - row[g])). As row[g]
      // is the largest, no exponent is above 0 and nothing overflows. Logits {0, 2} give 1 /
      // (0.135 + 1) = 0.88. An infinite maximum makes the sum NaN, which fails the test below and
      // gives 0.
      for (int v = 0; v < V; ++v) sum += std::exp(double(row[v]) - double(row[g]));
      out->push_back({g, sum > 0.0 ? float(1.0 / sum) : 0.0f, t});
    }
    prev = g;
  }
}

std::string normalize_whitespace(const std::string& s) {
  std::string out;
  bool pending = false;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      // A space is only remembered here and written once another character follows. Leading and
      // trailing whitespace therefore vanish and inner runs shrink to one space: "  a \n b "
      // becomes "a b".
      pending = !out.empty();
      continue;
    }
    if (pending) out += ' ';
    pending = false;
    out += c;
  }
  return out;
}

// Replaces the session's whole result. Without tokens the result is still marked valid, with empty
// text and no segment, so silence counts as success.
void assemble_result(vocrin_session* s, const vocrin::Tokenizer& tok, const std::vector<CtcToken>& tokens,
                     int64_t ms) {
  s->tokens.clear();
  s->words.clear();
  s->segments.clear();
  s->text.clear();
  s->raw_text.clear();
  std::vector<int32_t> ids;
  for (const CtcToken& c : tokens) {
    vocrin::ResultToken t;
    t.id = c.id;
    // Each token is decoded alone for its own text, while the full text below comes from decoding
    // all ids together; joining the token texts need not give the same string.
    t.text = tok.decode(&c.id, 1);
    // The float's bits are stored unchanged in an integer field, so a reader has to bit_cast back
    // and not convert the number.
    t.aux = std::bit_cast<int32_t>(c.p);  // the token's probability
    t.start_ms = t.end_ms = 0;
    t.aux2 = 0;
    t.word_index = -1;
    s->tokens.push_back(std::move(t));
    ids.push_back(c.id);
  }
  s->valid = true;
  s->timestamp_kind = VOCRIN_TIMESTAMPS_NONE;
  if (tokens.empty()) return;
  s->raw_text = tok.decode(ids.data(), ids.size());
  s->text = normalize_whitespace(s->raw_text);
  // One segment spans the whole clip, as this path derives no word or token times.
  vocrin::ResultSegment seg;
  seg.text = s->text;
  seg.start_ms = 0;
  seg.end_ms = std::max<int64_t>(ms, 0);
  seg.n_tokens = int32_t(tokens.size());
  s->segments.push_back(std::move(seg));
}

vocrin_status run(vocrin_session* session, const float* pcm, int32_t n_samples, const vocrin_run_params*) {
  auto* s = dynamic_cast<Granite5CtcSession*>(session);
  if (s == nullptr || pcm == nullptr || n_samples < 1) return VOCRIN_STATUS_INVALID_ARGUMENT;
  const Granite5CtcModel* m = model_of(s);
  if (m == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  // Checked before the front end, so a pending abort costs no feature work.
  if (vocrin::graph::abort_requested(s)) return VOCRIN_STATUS_ABORTED;
  vocrin::debug::dump_dir_enabled();
  const HParams& hp = m->hparams;
  const int64_t t0 = ggml_time_us();
  int T_enc = 0;
  if (vocrin_status st = compute_features(*m->frontend, hp, pcm, n_samples, s->n_threads, &s->features, &T_enc);
      st != VOCRIN_STATUS_OK) {
    log_printf(VOCRIN_LOG_ERROR,
               "granite5_ctc run: frontend failed on %d samples (%.2f s) — the clip is too short to produce an "
               "encoder frame.",
               n_samples, double(n_samples) / double(hp.sample_rate >= 2 ? hp.sample_rate : 1));
    return st;
  }
  s->phase_us[0] = ggml_time_us() - t0;
  EncoderGraph eg;
  // The empty length list marks a single clip without padding, so all T_out frames are decoded
  // afterwards.
  if (vocrin_status st = encode(s, *m, T_enc, {}, &eg); st != VOCRIN_STATUS_OK) return st;
  decode_logits(s, *m, s->logits.data(), eg.T_out, duration_ms(hp, n_samples), -1);
  return VOCRIN_STATUS_OK;
}

// Computes features in parallel, pads them into one batch and encodes them together. If any clip
// has no features or the batched encode fails, all clips go through run one by one instead, so one
// bad clip doesn't decide the outcome for the others.
vocrin_status run_batch(vocrin_session* session, const float* const* pcm, const int32_t* n_samples,
                        int32_t n_utterances, const vocrin_run_params* params) {
  auto* s = dynamic_cast<Granite5CtcSession*>(session);
  if (s == nullptr || pcm == nullptr || n_samples == nullptr || n_utterances < 1) return VOCRIN_STATUS_INVALID_ARGUMENT;
  const Granite5CtcModel* m = model_of(s);
  if (m == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  vocrin::debug::dump_dir_enabled();
  const HParams& hp = m->hparams;
  const int B = n_utterances;
  const int threads = s->n_threads >= 1 ? s->n_threads : vocrin::resolve_threads(8);
  // Threads are split between clips first, then within a clip: 8 threads and 3 clips give 3
  // workers with 2 threads each.
  const int workers = std::max(1, std::min(threads, B)), per = std::max(1, threads / workers);
  std::vector<std::vector<float>> feats(static_cast<size_t>(B));
  std::vector<int32_t> T_enc(static_cast<size_t>(B), 0);
  const int64_t t0 = ggml_time_us();
  // Each call writes only slot i of feats and T_enc, both sized beforehand, so the workers need no
  // lock.
  const bool all = vocrin::parallel_for(B, workers, [&](int32_t i) {
    if (pcm[i] == nullptr || n_samples[i] <= 0) return false;
    int T = 0;
    if (compute_features(*m->frontend, hp, pcm[i], n_samples[i], per, &feats[size_t(i)], &T) != VOCRIN_STATUS_OK ||
        T <= 0)
      return false;
    T_enc[size_t(i)] = T;
    return true;
  });
  const int64_t features_us = ggml_time_us() - t0;
  if (all) {
    const int32_t T_max = *std::max_element(T_enc.begin(), T_enc.end());
    const size_t block = size_t(T_max) * size_t(hp.input_dim);
    // All clips get the height of the longest. With clips of 50 and 80 rows, rows 50 to 79 of the
    // first stay zero, and T_enc tells the encoder where its real rows end.
    s->features.assign(size_t(B) * block, 0.0f);
    for (int i = 0; i < B; ++i) std::copy(feats[size_t(i)].begin(), feats[size_t(i)].end(), s->features.begin() + ptrdiff_t(size_t(i) * block));
    EncoderGraph eg;
    if (encode(s, *m, T_max, T_enc, &eg) == VOCRIN_STATUS_OK) {
      const size_t stride = size_t(eg.T_out) * size_t(hp.output_dim);
      return vocrin::batch::collect_results(s, B, s->logits.data(), stride, s->phase_us[1], features_us,
                                            [&](int32_t b, const float* rows) {
                                              // Frames past the clip's own length come from
                                              // padding and would decode into tokens that nobody
                                              // spoke, so they are cut off here.
                                              const int frames = std::min(eg.T_out, eg.lengths[size_t(b)]);
                                              decode_logits(s, *m, rows, frames, duration_ms(hp, n_samples[b]), b);
                                              return VOCRIN_STATUS_OK;
                                            });
    }
  }
  // Drops results of an earlier batch before the clips are run singly.
  s->batch_results.clear();
  return vocrin::batch::run_each(s, run, pcm, n_samples, B, params);
}

}  // namespace vocrin::granite5_ctc
