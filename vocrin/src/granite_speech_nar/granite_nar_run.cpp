// The Granite Speech NAR run: stacked features, the encoder, BPE CTC logits pooled by frame
// importance into a hypothesis, the projector's audio tokens, the hypothesis spread over text
// slots, one bidirectional decoder pass and the slots collapsed into the text.
#include <algorithm>
#include <string>
#include <vector>

#include "core/debug_dump.h"
#include "core/graph/compute.h"
#include "core/graph_common.h"
#include "core/logging.h"
#include "core/workers.h"
#include "granite_speech_nar/granite_nar.h"

namespace vocrin::granite_nar {
namespace {

// Takes PCM to text through a fixed chain: run() computes the features, then calls encode,
// bpe_ctc_decode, project, build_text_slots, decode and collapse_slots, and finish stores the
// result. The stages pass data through host vectors in the session (features, captured,
// bpe_logits, audio_embeds) and the counts T and n_audio, so a stage may run only after the one
// before it succeeded. The three graph stages share one pattern: a GraphStep whose build lambda
// makes the graph and whose inputs lambda fills its tensors, handed to run_step, after which the
// results are copied back to the host. A hypothesis without tokens ends the run early with empty
// text.
constexpr size_t kEncoderBytes = size_t(32) << 20, kProjectorBytes = size_t(16) << 20,
                 kDecoderBytes = size_t(128) << 20;

// The values of t into v, whose storage a later run of the same length reuses (the BPE logits of a
// run are hundreds of megabytes: fresh pages would cost more than the copy).
void read_f32(const ggml_tensor* t, std::vector<float>* v) {
  v->resize(size_t(ggml_nelements(t)));
  // The byte count is elements times four, so t has to be an F32 tensor.
  ggml_backend_tensor_get(t, v->data(), 0, v->size() * sizeof(float));
}

// A null tensor is skipped, so callers can pass a pad that the graph did not create without
// testing for it.
void zero_fill(ggml_tensor* t) {
  if (t == nullptr) return;
  const std::vector<float> z(size_t(ggml_nelements(t)), 0.0f);
  ggml_backend_tensor_set(t, z.data(), 0, z.size() * sizeof(float));
}

// The decoded text is the raw text; the full text drops the space a word-start token leads with
// (and any other surrounding whitespace).
void finish(GraniteNarSession* s, const std::string& decoded, int64_t n_samples, int sample_rate) {
  // Text of whitespace alone gives npos and so an empty string. Otherwise the cut is inclusive at
  // both ends: " hi \n" has first 1 and last 2, a length of 2.
  const size_t first = decoded.find_first_not_of(" \t\r\n");
  const std::string text =
      first == std::string::npos ? std::string() : decoded.substr(first, decoded.find_last_not_of(" \t\r\n") - first + 1);
  s->text = text;
  s->raw_text = decoded;
  s->timestamp_kind = VOCRIN_TIMESTAMPS_NONE;
  s->valid = true;
  vocrin::ResultSegment seg;
  seg.text = text;
  seg.start_ms = 0;
  // The product is taken in 64 bits, as n_samples * 1000 would leave the 32-bit range after about
  // two million samples. For 48000 samples at 16000 Hz the single segment ends at 3000 ms.
  seg.end_ms = sample_rate > 0 ? n_samples * 1000 / sample_rate : 0;
  s->segments.push_back(std::move(seg));
}

vocrin_status encode(GraniteNarSession* s, const GraniteNarModel& m, std::vector<float>* importance) {
  const Hparams& hp = m.hparams;
  const int32_t T = s->T;
  // Declared outside the lambdas because build fills it, inputs writes to its tensors and the
  // reads after run_step still need them.
  EncoderGraph eg;
  vocrin::graph::GraphStep step;
  step.ctx_bytes = kEncoderBytes;
  step.build = [&](ggml_context* ctx, const vocrin::graph::Tap&, ggml_cgraph*& graph) {
    eg = build_encoder_graph(ctx, m.weights, hp, T);
    if (eg.graph == nullptr || eg.cat_out == nullptr) return VOCRIN_STATUS_GGUF_LOAD_ERROR;
    graph = eg.graph;
    return VOCRIN_STATUS_OK;
  };
  // These writes are kept out of build because ggml_backend_tensor_set needs a tensor that already
  // has a buffer.
  step.inputs = [&] {
    ggml_backend_tensor_set(eg.mel_in, s->features.data(), 0, s->features.size() * sizeof(float));
    const std::vector<int32_t> rows = rel_pos_rows(hp.context_size, hp.max_pos_emb);
    ggml_backend_tensor_set(eg.pos_rows, rows.data(), 0, rows.size() * sizeof(int32_t));
    const std::vector<float> mask = block_mask_input(hp.context_size, T);
    ggml_backend_tensor_set(eg.block_mask, mask.data(), 0, mask.size() * sizeof(float));
    zero_fill(eg.zero_pad);
    vocrin::set_backend_threads(s->sched, s->n_threads);
  };
  step.messages = {"granite_nar run: compute context allocation failed — out of memory.",
                   "granite_nar run: sched_new failed",
                   "granite_nar run: encoder graph allocation failed — out of memory.",
                   "granite_nar run: encoder compute failed (%d)"};
  const int64_t t0 = ggml_time_us();
  if (vocrin_status st = vocrin::graph::run_step(s, step); st != VOCRIN_STATUS_OK) return st;
  // Covers building, allocating and computing the graph but not the copies below. Slot 0 holds the
  // feature time and slot 2 the decoder's; the projector's time is not recorded in them.
  s->phase_us[1] = ggml_time_us() - t0;
  if (vocrin::debug::dump_active())
    for (const auto& [name, t] : eg.dumps) vocrin::debug::dump_tensor(name.c_str(), t, "encoder");
  // The later stages work from these host copies and not from the graph's tensors: project uploads
  // captured again as its own input.
  read_f32(eg.cat_out, &s->captured);
  read_f32(eg.ctc_logits, &s->ctc_logits);
  // Cleared when the graph has no BPE output, so that logits from an earlier run of the session
  // are not taken for this one's.
  if (eg.bpe_logits != nullptr) read_f32(eg.bpe_logits, &s->bpe_logits);
  else s->bpe_logits.clear();
  // An empty importance tells run() that there is nothing to pool by, and the BPE decode is then
  // skipped.
  importance->clear();
  if (eg.mid_blank_probs != nullptr) {
    read_f32(eg.mid_blank_probs, importance);
    // A frame counts for as much as it is unlikely to be blank: a blank probability of 0.9 leaves
    // an importance of 0.1.
    for (float& p : *importance) p = 1.0f - p;
  }
  return VOCRIN_STATUS_OK;
}

// The audio tokens of the captured features into the session.
vocrin_status project(GraniteNarSession* s, const GraniteNarModel& m) {
  const Hparams& hp = m.hparams;
  ProjectorGraph pg;
  vocrin::graph::GraphStep step;
  step.ctx_bytes = kProjectorBytes;
  step.build = [&](ggml_context* ctx, const vocrin::graph::Tap&, ggml_cgraph*& graph) {
    pg = build_projector_graph(ctx, m.weights, hp, s->T);
    if (pg.graph == nullptr || pg.out == nullptr) return VOCRIN_STATUS_GGUF_LOAD_ERROR;
    graph = pg.graph;
    return VOCRIN_STATUS_OK;
  };
  step.inputs = [&] {
    ggml_backend_tensor_set(pg.enc_in, s->captured.data(), 0, s->captured.size() * sizeof(float));
    zero_fill(pg.t_pad_zero);
  };
  step.messages = {"granite_nar run: projector compute context allocation failed — out of memory.", nullptr,
                   "granite_nar run: projector graph allocation failed — out of memory.",
                   "granite_nar run: projector compute failed (%d)"};
  if (vocrin_status st = vocrin::graph::run_step(s, step); st != VOCRIN_STATUS_OK) return st;
  if (vocrin::debug::dump_active()) {
    vocrin::debug::dump_tensor("proj.qformer.out", pg.qformer_out, "projector");
    vocrin::debug::dump_tensor("proj.out", pg.out, "projector");
  }
  // The query tokens are cut to what the real frames cover: with T = 103 and a rate of 5, 21 query
  // tokens become 20. A rate of 0 leaves no audio tokens.
  const int32_t by_frames = hp.downsample_rate > 0 ? s->T / hp.downsample_rate : 0;
  s->n_audio = std::min(pg.n_query_tokens, by_frames);
  s->audio_embeds.resize(size_t(s->n_audio) * size_t(hp.llm_dim));
  // Reads just the first n_audio rows. The embedding is the inner dimension, so those rows are one
  // contiguous prefix of pg.out.
  ggml_backend_tensor_get(pg.out, s->audio_embeds.data(), 0, s->audio_embeds.size() * sizeof(float));
  return VOCRIN_STATUS_OK;
}

// One decoder pass over the audio tokens and the slots: the slots' logits.
vocrin_status decode(GraniteNarSession* s, const GraniteNarModel& m, const std::vector<int32_t>& slots,
                     std::vector<float>* logits) {
  const Hparams& hp = m.hparams;
  const int32_t n_text = int32_t(slots.size());
  DecoderGraph dg;
  vocrin::graph::GraphStep step;
  step.ctx_bytes = kDecoderBytes;
  step.build = [&](ggml_context* ctx, const vocrin::graph::Tap&, ggml_cgraph*& graph) {
    dg = build_decoder_graph(ctx, m.weights, hp, s->n_audio, n_text);
    if (dg.graph == nullptr || dg.text_logits == nullptr) return VOCRIN_STATUS_GGUF_LOAD_ERROR;
    graph = dg.graph;
    return VOCRIN_STATUS_OK;
  };
  step.inputs = [&] {
    ggml_backend_tensor_set(dg.audio_in, s->audio_embeds.data(), 0, s->audio_embeds.size() * sizeof(float));
    ggml_backend_tensor_set(dg.text_ids, slots.data(), 0, slots.size() * sizeof(int32_t));
    std::vector<int32_t> pos(size_t(dg.n_total));
    // One running index, 0 to n_total - 1, with no restart at any point of the sequence.
    for (size_t i = 0; i < pos.size(); ++i) pos[i] = int32_t(i);
    ggml_backend_tensor_set(dg.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
  };
  step.messages = {"granite_nar run: decoder compute context allocation failed — out of memory.", nullptr,
                   "granite_nar run: decoder graph allocation failed — out of memory.",
                   "granite_nar run: decoder compute failed (%d)"};
  const int64_t t0 = ggml_time_us();
  if (vocrin_status st = vocrin::graph::run_step(s, step); st != VOCRIN_STATUS_OK) return st;
  s->phase_us[2] = ggml_time_us() - t0;
  if (vocrin::debug::dump_active()) {
    vocrin::debug::dump_tensor("dec.flat_embeds", dg.flat_embeds, "decoder");
    vocrin::debug::dump_tensor("dec.text_logits", dg.text_logits, "decoder");
  }
  read_f32(dg.text_logits, logits);
  return VOCRIN_STATUS_OK;
}

}  // namespace

// Joins mel frames 2i and 2i + 1 into row i, so out holds T rows of 2 * mels values and T is half
// the even frame count. Neither out nor T is written when an error is returned.
vocrin_status compute_features(const vocrin::MelFrontend& fe, const float* pcm, int64_t n, int threads,
                               std::vector<float>* out, int32_t* T) {
  if (pcm == nullptr || n < 1) return VOCRIN_STATUS_INVALID_ARGUMENT;
  std::vector<float> mel;
  int32_t mels = 0, frames = 0;
  if (vocrin_status st = fe.compute(pcm, n, mel, &mels, &frames, threads); st != VOCRIN_STATUS_OK) return st;
  // An odd last frame has no partner and is dropped: 101 frames become 100, and a single frame
  // becomes 0, which the next line rejects.
  frames -= frames % 2;
  if (frames <= 1 || mels < 1) return VOCRIN_STATUS_INVALID_ARGUMENT;
  // The mel buffer is band-major, and the distance between bands comes from its real size, since
  // frames has just been rounded down and may be the smaller number. The check on mels above keeps
  // this from dividing by zero.
  const int32_t stride = int32_t(mel.size() / size_t(mels));
  if (stride < frames) {
    log_printf(VOCRIN_LOG_ERROR, "granite_nar: mel buffer stride (%d) < expected frames (%d)", stride, frames);
    return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  }
  const int32_t rows = frames / 2;
  // Transposes from band-major to frame-major. With 80 bands, i = 1, half = 1 and k = 2 write
  // element 3 * 80 + 2 = 242 from mel[2 * stride + 3].
  out->assign(size_t(rows) * 2 * size_t(mels), 0.0f);
  for (int32_t i = 0; i < rows; ++i)
    for (int32_t half = 0; half < 2; ++half)
      for (int32_t k = 0; k < mels; ++k)
        (*out)[(size_t(i) * 2 + size_t(half)) * size_t(mels) + size_t(k)] =
            mel[size_t(k) * size_t(stride) + size_t(2 * i + half)];
  *T = rows;
  return VOCRIN_STATUS_OK;
}

// Averages the logit rows of each window by importance, takes the best class and then applies the
// CTC collapse over windows instead of frames. logits holds T rows of V values. Unusable input
// leaves out empty, which run() treats as no speech.
void bpe_ctc_decode(const std::vector<float>& importance, const float* logits, int32_t V, int32_t T, int32_t window,
                    int32_t blank, std::vector<int32_t>* out, int32_t threads) {
  out->clear();
  if (V < 1 || T < 1 || window < 1 || logits == nullptr) return;
  if (importance.size() < size_t(T)) {
    log_printf(VOCRIN_LOG_ERROR, "granite_nar BPE CTC: importance has %zu entries, need >= %d", importance.size(), T);
    return;
  }
  if (V < 2) return;
  // Rounded up so that a short last window still counts: T = 10 with a window of 4 gives 3
  // windows, the last over frames 8 and 9.
  const int32_t n_win = (T + window - 1) / window;
  // Each window's class (the first maximum of its pooled row; -1: the window has no weight), the
  // windows shared by the threads; then the collapse in order.
  std::vector<int32_t> best(size_t(n_win), -1);
  // An index writes only its own entry of best, so the threads need no lock and the result does
  // not depend on their number.
  vocrin::parallel_for(n_win, std::max(threads, 1), [&](int32_t i) {
    const int32_t t0 = i * window, t1 = std::min((i + 1) * window, T);
    double total = 0.0;
    for (int32_t t = t0; t < t1; ++t) total += importance[size_t(t)];
    // The entry stays at -1, and the division below never meets a total near zero.
    if (total <= 1e-9) return true;
    std::vector<float> wgt(size_t(t1 - t0));
    // The weights of a window sum to 1: importances 0.1 and 0.3 become 0.25 and 0.75.
    for (int32_t t = t0; t < t1; ++t) wgt[size_t(t - t0)] = float(importance[size_t(t)] / total);
    // The pooled row is built 256 classes at a time, so it fits on the stack whatever V is, and
    // each thread has its own.
    constexpr int32_t kChunk = 256;
    float row[kChunk];
    // b and best_v live outside the chunk loop, which makes the maximum run over the whole row and
    // not over one chunk. The strict comparison keeps the earliest class on a tie.
    int32_t b = blank;
    float best_v = 0.0f;
    for (int32_t v0 = 0; v0 < V; v0 += kChunk) {
      const int32_t n = std::min(kChunk, V - v0);
      std::fill_n(row, n, 0.0f);
      for (int32_t t = t0; t < t1; ++t) {
        const float w = wgt[size_t(t - t0)];
        const float* r = logits + size_t(t) * size_t(V) + size_t(v0);
        for (int32_t j = 0; j < n; ++j) row[j] += w * r[j];
      }
      int32_t j = 0;
      if (v0 == 0) best_v = row[0], j = 1;  // the search starts at class 0 under the blank's id
      for (; j < n; ++j)
        if (row[j] > best_v) b = v0 + j, best_v = row[j];
    }
    best[size_t(i)] = b;
    return true;
  });
  int32_t prev = -1;
  for (int32_t i = 0; i < n_win; ++i) {
    const int32_t b = best[size_t(i)];
    // A window without weight acts as a blank, so a token seen on both sides of it is emitted
    // twice: 7, -1, 7 gives 7, 7, while 7, 7 gives one 7.
    if (b < 0) {
      prev = blank;
      continue;
    }
    // When the blank is class 0 the token ids sit one above their place in the vocabulary, so
    // class 5 is token 4. With any other blank the class is the token id.
    if (b != blank && b != prev) out->push_back(blank == 0 ? b - 1 : b);
    prev = b;
  }
}

// Puts the tokens at the odd slots with eos around them, which leaves the decoder room to insert
// text. Tokens 5 and 9 give eos, 5, eos, 9 and then four more eos, as the length is at least 8;
// four tokens give 9 slots.
void build_text_slots(const std::vector<int32_t>& hypothesis, int32_t eos, std::vector<int32_t>* out) {
  const size_t k = hypothesis.size();
  out->assign(std::max<size_t>(8, 2 * k + 1), eos);
  for (size_t j = 0; j < k; ++j) (*out)[2 * j + 1] = hypothesis[j];
}

// The CTC collapse with eos in the blank's role: best classes eos, 5, 5, eos, 5 become 5, 5.
// logits must hold n_slots rows of V values.
void collapse_slots(const float* logits, int32_t V, int32_t n_slots, int32_t eos, std::vector<int32_t>* out) {
  out->clear();
  int32_t prev = -1;
  for (int32_t i = 0; i < n_slots; ++i) {
    int32_t c = 0;
    if (V >= 2) {
      const float* r = logits + size_t(i) * size_t(V);
      for (int32_t v = 1; v < V; ++v)
        if (r[v] > r[c]) c = v;
    }
    if (c == eos) {
      prev = c;
      continue;
    }
    if (c != prev) out->push_back(c);
    prev = c;
  }
}

// Text, segments and the valid flag are set only in finish, so a run that returns an error has not
// set them here.
vocrin_status run(vocrin_session* session, const float* pcm, int32_t n_samples, const vocrin_run_params*) {
  auto* s = dynamic_cast<GraniteNarSession*>(session);
  if (s == nullptr || pcm == nullptr || n_samples < 1) return VOCRIN_STATUS_INVALID_ARGUMENT;
  const auto* m = dynamic_cast<const GraniteNarModel*>(s->model);
  if (m == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  vocrin::debug::dump_dir_enabled();
  if (!m->frontend) {
    log_printf(VOCRIN_LOG_ERROR, "granite_nar run: model has no MelFrontend");
    return VOCRIN_STATUS_INVALID_ARGUMENT;
  }
  const Hparams& hp = m->hparams;
  const int64_t t0 = ggml_time_us();
  int32_t T = 0;
  if (vocrin_status st = compute_features(*m->frontend, pcm, n_samples, s->n_threads, &s->features, &T);
      st != VOCRIN_STATUS_OK) {
    log_printf(VOCRIN_LOG_ERROR, "granite_nar run: mel/stack failed (%s)", vocrin_status_string(st));
    return st;
  }
  s->T = T;
  s->phase_us[0] = ggml_time_us() - t0;
  if (vocrin::debug::dump_active()) {
    const int64_t dims[2] = {T, hp.enc_input_dim};
    vocrin::debug::dump_host_f32("enc.mel.in", s->features.data(), int64_t(s->features.size()), dims, 2, "encoder");
  }
  std::vector<float> importance;
  if (vocrin_status st = encode(s, *m, &importance); st != VOCRIN_STATUS_OK) return st;
  // Without the BPE projection V is 0, the decode below is skipped and the run ends with empty
  // text.
  const int32_t V = m->weights.ctc_bpe_w != nullptr ? hp.bpe_output_dim : 0;
  std::vector<int32_t> hypothesis;
  if (V >= 1 && !importance.empty())
    bpe_ctc_decode(importance, s->bpe_logits.data(), V, T, hp.bpe_pool_window, hp.bpe_blank_id, &hypothesis,
                   s->n_threads >= 1 ? s->n_threads : vocrin::default_threads_now());
  // No tokens is a valid outcome, not an error: the projector and the decoder are skipped and the
  // status is OK.
  if (hypothesis.empty()) {
    finish(s, "", n_samples, hp.sample_rate);
    return VOCRIN_STATUS_OK;
  }
  if (vocrin_status st = project(s, *m); st != VOCRIN_STATUS_OK) return st;
  std::vector<int32_t> slots;
  build_text_slots(hypothesis, hp.eos_id, &slots);
  const int32_t P = hp.max_position_embeddings;
  // The session's context size can only lower the model's limit; 0, a negative value or a larger
  // one leaves P.
  const int32_t limit = s->n_ctx > 0 && s->n_ctx < P ? s->n_ctx : P;
  // The slots count, not the tokens: a hypothesis of 3 tokens takes 8 places. The sum is made in
  // 64 bits and tested before the decoder graph is built.
  if (int64_t(s->n_audio) + int64_t(slots.size()) > limit) {
    log_printf(VOCRIN_LOG_ERROR,
               "granite_nar run: input too long — %d audio + %d text tokens exceed the %d-token context. Shorten "
               "audio or see vocrin_capabilities.max_audio_ms.",
               s->n_audio, int(slots.size()), limit);
    return VOCRIN_STATUS_INPUT_TOO_LONG;
  }
  // Changes the session's embeddings in place, which is right just once per run; project() refills
  // them each time. It has to come before decode(), which uploads them.
  if (hp.embedding_multiplier > 0.0f)
    for (float& v : s->audio_embeds) v /= hp.embedding_multiplier;
  std::vector<float> logits;
  if (vocrin_status st = decode(s, *m, slots, &logits); st != VOCRIN_STATUS_OK) return st;
  std::vector<int32_t> tokens;
  collapse_slots(logits.data(), hp.vocab_size, int32_t(slots.size()), hp.eos_id, &tokens);
  finish(s, m->tok.decode(tokens.data(), tokens.size()), n_samples, hp.sample_rate);
  return VOCRIN_STATUS_OK;
}

}  // namespace vocrin::granite_nar
