// Voxtral runs: fixed windows through the encoder, the instruction prompt around the audio
// tokens, the single run in the causal_lm harness (a single-shot or chunked prefill, greedy
// steps), and batches of clips together.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "core/graph/tap.h"
#include "core/causal_lm/run.h"
#include "core/debug_dump.h"
#include "core/graph/blocks/linear.h"
#include "core/graph/blocks/norm.h"
#include "core/graph/compute.h"
#include "core/graph_common.h"
#include "core/logging.h"
#include "core/workers.h"
#include "voxtral/voxtral.h"

namespace vocrin::voxtral {
namespace {

// Turns PCM into text for one clip or a batch. A single run pads the clip to whole windows,
// encodes them one after another into s->audio, builds a prompt with one placeholder per audio
// token and hands both to the causal_lm harness. run_batch either repeats that for each clip or
// calls run_batched, which shares one encoder graph, one prefill and one step graph among the
// clips. There a bad clip fails only its own result, while a failing shared graph ends the batch.
constexpr size_t kMiB = 1024 * 1024;
// Serves twice: as the floor of the generation budget and as the room a batched prompt must leave
// free in the context.
constexpr int32_t kReserve = 448;

using graph::input;

// Final norm and vocabulary projection, used by the batched prefill and step graphs so that both
// score tokens the same way.
ggml_tensor* head(ggml_context* ctx, const VoxtralModel& m, ggml_tensor* x) {
  x = graph::rms_norm(ctx, x, m.weights.output_norm, m.hparams.dec.rms_norm_eps);
  return graph::linear(ctx, x, m.weights.output, nullptr);
}

std::string trim(const std::string& s) {
  const char* ws = " \t\n\v\f\r";
  const size_t a = s.find_first_not_of(ws);
  // Text of whitespace alone gives an empty string. Past this test a last non-space character must
  // exist, so the length below is well defined.
  if (a == std::string::npos) return {};
  return s.substr(a, s.find_last_not_of(ws) - a + 1);
}

// Every window of the clip through the encoder into s->audio.
vocrin_status encode_windows(VoxtralSession* s, const VoxtralModel* m, int32_t N, int32_t n_frames, const Windows& win) {
  const Hparams& hp = m->hparams;
  const int32_t F = win.frames, mels = hp.enc.num_mel_bins, h = hp.dec.hidden_size;
  // One row of h floats per audio token, windows back to back. With 375 tokens per window, window
  // 1 starts at row 375.
  s->audio.assign(size_t(h) * size_t(N) * size_t(win.tokens), 0.0f);
  for (int32_t i = 0; i < N; ++i) {
    // Abort is polled between windows; stopping here leaves the later windows' rows at zero.
    if (graph::abort_requested(s)) return VOCRIN_STATUS_ABORTED;
    // Filled by the build callback and then used by the input callback and the read below, which
    // is why the lambdas capture it by reference.
    EncoderGraph eg;
    graph::GraphStep step;
    step.ctx_bytes = 32 * kMiB;
    step.build = [&](ggml_context* ctx, const graph::Tap&, ggml_cgraph*& gf) {
      eg = build_encoder_graph(ctx, m->weights, hp, F, s->encoder_use_flash);
      if (eg.graph == nullptr || eg.mel == nullptr) return VOCRIN_STATUS_GGUF_LOAD_ERROR;
      gf = eg.graph;
      return VOCRIN_STATUS_OK;
    };
    step.inputs = [&] {
      std::vector<float> frames(size_t(mels) * size_t(F));
      // A transpose: s->mel keeps each bin's frames together, with a stride of n_frames, while the
      // graph wants each frame's bins together. Window i starts at column i * F, so with F = 3000
      // the first frame of window 1 is column 3000.
      for (int32_t t = 0; t < F; ++t)
        for (int32_t b = 0; b < mels; ++b)
          frames[size_t(t) * size_t(mels) + size_t(b)] = s->mel[size_t(b) * size_t(n_frames) + size_t(i * F + t)];
      ggml_backend_tensor_set(eg.mel, frames.data(), 0, frames.size() * sizeof(float));
    };
    step.messages = {"voxtral run: ggml_init (encoder) failed — out of memory.",
                     "voxtral run: ggml_backend_sched_new failed",
                     "voxtral run: encoder graph allocation failed — out of memory.",
                     "voxtral run: encoder compute failed (%d)"};
    graph::GraphTimes t;
    if (vocrin_status st = graph::run_step(s, step, &t); st != VOCRIN_STATUS_OK) return st;
    // Summed over the windows; encode sets it to zero before the loop.
    s->phase_us[1] += t.compute_us;
    if (i == 0 && debug::dump_active()) debug::dump_tensor("proj.out", eg.out, "proj");
    // Copied out before the next iteration builds and computes another graph.
    ggml_backend_tensor_get(eg.out, s->audio.data() + size_t(i) * size_t(h) * size_t(win.tokens), 0,
                            size_t(h) * size_t(win.tokens) * sizeof(float));
  }
  return VOCRIN_STATUS_OK;
}

void fill_result(RunResult* r, const VoxtralModel* m, std::vector<int32_t> tokens, int32_t n_samples) {
  // The end token is dropped before decoding so it cannot show up in raw_text. tokens is a copy,
  // so the caller's list is unchanged, and an empty list is accepted.
  if (!tokens.empty() && tokens.back() == m->ctl.eos) tokens.pop_back();
  r->raw_text = m->tok.decode(tokens.data(), tokens.size());
  r->text = trim(r->raw_text);
  r->timestamp_kind = 0;
  r->valid = true;
  ResultSegment seg;
  seg.text = r->text;
  // One segment spans the clip's real length, not the padded one: 80000 samples at 16000 Hz end at
  // 5000 ms. Widening comes first because n_samples * 1000 passes 32 bits after about 2.1 million
  // samples.
  seg.end_ms = int64_t(n_samples) * 1000 / std::max(m->hparams.fe.sample_rate, 1);
  r->segments = {seg};
}

// Null params mean transcription.
bool translating(const vocrin_run_params* params) { return params != nullptr && params->task == 1; }

// Reads params without a test, so call it only once translating has returned true. A target of
// "de" gives "Translate this to German.", and a null target gives English.
std::string instruction(const vocrin_run_params* params) {
  return std::string("Translate this to ") + language_name(params->target_language) + ".";
}

vocrin_status prompt_for(const VoxtralModel& m, const vocrin_run_params* params, int32_t A, std::vector<int32_t>* ids,
                         int32_t* P, int32_t* S) {
  if (translating(params)) return build_translate_prompt(m, instruction(params), A, ids, P, S);
  return build_transcribe_prompt(m, params != nullptr ? params->language : nullptr, A, ids, P, S);
}

// The session can only lower the model's limit: an n_ctx of 0, or one above the model's maximum,
// falls back to that maximum.
int32_t context_of(const vocrin_session* s, const Hparams& hp) {
  const int32_t P = hp.dec.max_position_embeddings;
  return s->n_ctx > 0 && s->n_ctx < P ? s->n_ctx : P;
}

}  // namespace

// Explicit front-end sizes win; otherwise they are derived. Without n_samples, a window is
// chunk_length seconds, or 30 if that is unset: 30 x 16000 = 480000 samples. A hop of 160 then
// gives 3000 frames, and 1500 positions with downsample 4 give 375 tokens. A missing hop or
// downsample yields 0 instead of a division by zero.
Windows windows_of(const Hparams& hp) {
  Windows w;
  const auto& fe = hp.fe;
  w.samples = fe.n_samples > 0 ? fe.n_samples : (fe.chunk_length > 0 ? fe.chunk_length : 30) * fe.sample_rate;
  w.frames = fe.nb_max_frames > 0 ? fe.nb_max_frames : (fe.hop_length > 0 ? w.samples / fe.hop_length : 0);
  w.tokens = hp.enc.max_source_positions >= 1 && hp.proj.downsample >= 1
                 ? hp.enc.max_source_positions / hp.proj.downsample
                 : 0;
  return w;
}

int32_t window_count(int32_t n_samples, const Windows& w) {
  // Rounds up, with one window as the minimum: 480000 samples fill one window of that size and
  // 480001 need two. The sum is 64-bit because adding a window to a long clip could overflow.
  return w.samples < 1 ? 1 : std::max(1, int32_t((int64_t(n_samples) + w.samples - 1) / w.samples));
}

const char* language_name(const char* code) {
  if (code == nullptr || *code == '\0') return "English";
  static const std::pair<const char*, const char*> names[] = {
      {"en", "English"}, {"fr", "French"},     {"de", "German"}, {"es", "Spanish"},
      {"it", "Italian"}, {"pt", "Portuguese"}, {"nl", "Dutch"},  {"hi", "Hindi"},
  };
  for (const auto& [c, n] : names)
    if (std::strcmp(c, code) == 0) return n;
  // An unlisted code is used as the name itself, so a caller may pass a full language name. The
  // pointer returned is then the caller's own and lives only as long as that string.
  return code;
}

vocrin_status build_transcribe_prompt(const VoxtralModel& m, const char* language, int32_t A,
                                      std::vector<int32_t>* out, int32_t* P, int32_t* S) {
  // Layout: bos, inst, begin_audio, A placeholders, inst_end, an optional "lang:" text,
  // transcribe. P counts the tokens before the audio and S those after it. With A = 375 and no
  // language the prompt has 380 tokens, so S = 380 - 375 - 3 = 2.
  const ControlTokens& c = m.ctl;
  *out = {c.bos, c.inst, c.begin_audio};
  *P = 3;
  // These ids only hold positions; the encoder's rows take the place of their embeddings during
  // prefill.
  out->insert(out->end(), size_t(std::max(A, 0)), m.hparams.audio_token_id);
  out->push_back(c.inst_end);
  if (language != nullptr && *language != '\0') {
    const std::string text = std::string("lang:") + language;
    std::vector<int32_t> ids;
    // On failure, out holds a partial prompt and S is not set, so neither may be used.
    if (vocrin_status st = m.tok.encode(text, ids); st != VOCRIN_STATUS_OK) {
      log_printf(VOCRIN_LOG_ERROR, "voxtral: failed to encode \"%s\"", text.c_str());
      return st;
    }
    out->insert(out->end(), ids.begin(), ids.end());
  }
  out->push_back(c.transcribe);
  *S = int32_t(out->size()) - A - *P;
  return VOCRIN_STATUS_OK;
}

vocrin_status build_translate_prompt(const VoxtralModel& m, const std::string& text, int32_t A,
                                     std::vector<int32_t>* out, int32_t* P, int32_t* S) {
  // Unlike the transcription prompt, the request text stands inside the instruction, before
  // inst_end, and no transcribe token follows. S is therefore the text's token count plus one.
  const ControlTokens& c = m.ctl;
  *out = {c.bos, c.inst, c.begin_audio};
  *P = 3;
  out->insert(out->end(), size_t(std::max(A, 0)), m.hparams.audio_token_id);
  std::vector<int32_t> ids;
  if (vocrin_status st = m.tok.encode(text, ids); st != VOCRIN_STATUS_OK) {
    log_printf(VOCRIN_LOG_ERROR, "voxtral: failed to encode instruction text");
    return st;
  }
  out->insert(out->end(), ids.begin(), ids.end());
  out->push_back(c.inst_end);
  *S = int32_t(out->size()) - A - *P;
  return VOCRIN_STATUS_OK;
}

int32_t generation_budget(int32_t A, int32_t n_ctx, int32_t T_prompt) {
  // The budget grows with the audio but never falls below 448 while the context has room. 375
  // audio tokens give 448 and 750 give 750; with only 100 positions left the result is 100, and an
  // overfull context gives 0.
  return std::max(0, std::min(std::max(A, kReserve), n_ctx - T_prompt));
}

vocrin_status encode(VoxtralSession* s, const VoxtralModel* m, const float* pcm, int32_t n_samples, int32_t* n_audio) {
  if (m->mel == nullptr) {
    log_printf(VOCRIN_LOG_ERROR, "voxtral run: model has no MelFrontend");
    return VOCRIN_STATUS_INVALID_ARGUMENT;
  }
  const Hparams& hp = m->hparams;
  const Windows win = windows_of(hp);
  const int32_t N = window_count(n_samples, win);
  // The encoder takes whole windows only, so the tail of the last one is filled with silence.
  std::vector<float> padded(size_t(N) * size_t(win.samples), 0.0f);
  std::copy_n(pcm, std::min<size_t>(size_t(n_samples), padded.size()), padded.begin());
  graph::Lap lap;
  int32_t mels = 0, frames = 0;
  // The padded clip goes through in one call, so s->mel is one matrix over all windows;
  // encode_windows later cuts it by frame offset.
  if (vocrin_status st = m->mel->compute(padded.data(), int64_t(padded.size()), s->mel, &mels, &frames, s->n_threads);
      st != VOCRIN_STATUS_OK) {
    log_printf(VOCRIN_LOG_ERROR, "voxtral run: MelFrontend::compute failed (%s)", vocrin_status_string(st));
    return st;
  }
  s->phase_us[0] = lap();
  if (debug::dump_active()) {
    const int64_t shape[2] = {mels, frames};
    debug::dump_host_f32("enc.mel.in", s->mel.data(), int64_t(s->mel.size()), shape, 2, "frontend.mel.norm");
  }
  // encode_windows indexes s->mel with the model's bin count, so a smaller matrix would be read
  // past its end.
  if (mels != hp.enc.num_mel_bins) {
    log_printf(VOCRIN_LOG_ERROR, "voxtral run: mel bins %d != %d", mels, hp.enc.num_mel_bins);
    return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  }
  // Extra frames are harmless, because the real frame count is passed on as the stride; too few
  // would make the last window read into the next bin's row.
  if (frames < N * win.frames) {
    log_printf(VOCRIN_LOG_ERROR, "voxtral run: mel frames %d < %d*%d", frames, N, win.frames);
    return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  }
  s->phase_us[1] = 0;
  if (vocrin_status st = encode_windows(s, m, N, frames, win); st != VOCRIN_STATUS_OK) return st;
  *n_audio = N * win.tokens;
  return VOCRIN_STATUS_OK;
}

namespace {

// The decoder as the single run drives it.
causal_lm::Family family(const VoxtralModel* m) {
  // The record holds pointers into the model, and its parse callback captures the model too, so
  // the model must outlive it.
  causal_lm::Family f;
  f.who = "voxtral";
  f.dec = &m->dec;
  f.tok = &m->tok;
  f.eos = m->ctl.eos;
  f.positions = m->hparams.dec.max_position_embeddings;
  f.reserve = kReserve;
  // The same clamp as generation_budget, but taking the remaining room as a single number.
  f.budget = [](int32_t A, int32_t room) { return std::max(0, std::min(std::max(A, kReserve), room)); };
  f.cache = causal_lm::CacheRule::coarse;
  f.chunked = true;
  f.parse = [m](const std::vector<int32_t>& tokens, int32_t n_samples, RunResult* r) {
    fill_result(r, m, tokens, n_samples);
  };
  causal_lm::RunTexts& t = f.texts = causal_lm::run_texts(f.who);
  t.too_long =
      "voxtral run: input too long — %d audio tokens + %d prompt exceed the %d-token context (need %d incl. "
      "generation reserve). Shorten the audio (see vocrin_capabilities.max_audio_ms) or split it into segments.";
  t.kv =
      "voxtral run: KV cache allocation failed (grow to n_ctx=%d) — out of memory. Lower "
      "vocrin_session_params.n_ctx or shorten the audio.";
  t.prefill_context = "voxtral run: ggml_init (prefill) failed — out of memory.";
  t.prefill_alloc =
      "voxtral run: prefill graph allocation failed — out of memory. Lower vocrin_session_params.n_ctx or shorten "
      "the audio.";
  t.prefill_compute = "voxtral run: prefill compute failed (%d)";
  t.chunk_context = "voxtral prefill: ggml_init failed — out of memory.";
  t.chunk_scheduler = "voxtral run: ggml_backend_sched_new failed";
  t.chunk_alloc = "voxtral prefill: chunk %d/%d graph alloc failed — out of memory.";
  // Formatted twice: the first pass fills in the chunk numbers and turns %%d into %d, which is
  // left for the status code.
  t.chunk_compute = "voxtral prefill: chunk %d/%d compute failed (%%d)";
  t.step_context = "voxtral run: ggml_init (step) failed — out of memory.";
  t.step_alloc =
      "voxtral run: step graph allocation failed — out of memory. Lower vocrin_session_params.n_ctx or shorten the "
      "audio.";
  t.chunk_dump =
      "voxtral run: T_prompt=%d exceeds the %d-token prefill chunk — only dec.logits_raw is dumped (per-chunk hidden "
      "states have no single-shot counterpart)";
  f.prefill_bytes = 64 * kMiB;
  f.step_bytes = 16 * kMiB;
  f.full_prefill_when_dumping = true;
  return f;
}

// The prefill's intermediates and the eighth step's logits while dumping.
causal_lm::Hooks hooks(const VoxtralModel* m) {
  causal_lm::Hooks h;
  // Without dumping, the hooks stay empty and the run does no extra work.
  if (!debug::dump_active()) return h;
  h.after_prefill = [m](const causal_lm::PrefillGraph& pg) {
    causal_lm::dump_prefill(pg, m->hparams.dec.n_layers, "dec.logits_raw",
                            {"dec.audio_injected", "dec.block.0", "dec.block.mid", "dec.block.last",
                             "dec.out_before_head", "dec.logits_raw", "dec.token_emb"});
  };
  h.after_step = [](const causal_lm::StepGraph& sg, int32_t j) {
    if (j == 7) debug::dump_tensor("dec.logits_raw.gen8", sg.logits, "dec.step");
  };
  return h;
}

}  // namespace

vocrin_status run(vocrin_session* session, const float* pcm, int32_t n_samples, const vocrin_run_params* params) {
  // The cast gives null for a null session as well as for one of another family, so the test below
  // covers both.
  auto* s = dynamic_cast<VoxtralSession*>(session);
  if (s == nullptr || pcm == nullptr || n_samples < 1 || s->model == nullptr || s->model->placement.backends.empty())
    return VOCRIN_STATUS_INVALID_ARGUMENT;
  const auto* m = static_cast<const VoxtralModel*>(s->model);
  if (graph::abort_requested(s)) return VOCRIN_STATUS_ABORTED;
  debug::dump_dir_enabled();
  int32_t A = 0;
  // Encoding comes before the prompt because the prompt needs the audio-token count for its
  // placeholders.
  if (vocrin_status st = encode(s, m, pcm, n_samples, &A); st != VOCRIN_STATUS_OK) return st;
  std::vector<int32_t> ids;
  int32_t P = 0, S = 0;
  if (vocrin_status st = prompt_for(*m, params, A, &ids, &P, &S); st != VOCRIN_STATUS_OK) return st;
  causal_lm::Prompt p;
  p.ids = std::move(ids);
  // Points into the session's buffer, so s->audio must not be resized until run_prompt returns.
  p.audio = s->audio.data();
  p.n_audio = A;
  // Position of the first placeholder, where the audio rows begin.
  p.at = P;
  return causal_lm::run_prompt(s, family(m), p, n_samples, hooks(m));
}

namespace {

vocrin_status run_batched(VoxtralSession* s, const VoxtralModel* m, const float* const* pcm, const int32_t* n,
                          int32_t B, const vocrin_run_params* params) {
  const Hparams& hp = m->hparams;
  const Windows win = windows_of(hp);
  const int32_t mels_wanted = hp.enc.num_mel_bins, F = win.frames, Q = win.tokens, h = hp.dec.hidden_size;
  std::vector<std::vector<float>> mel(static_cast<size_t>(B));
  // Workers write these at their own clip's index without a lock. Plain integers allow that; a
  // packed vector<bool> would make neighbouring clips share bytes.
  std::vector<int32_t> windows(static_cast<size_t>(B), 0), frames(static_cast<size_t>(B), 0);
  graph::Lap lap;
  const int32_t threads = s->n_threads >= 1 ? s->n_threads : resolve_threads(8);
  parallel_for(B, threads, [&](int32_t b) {
    // A null or empty clip keeps a window count of 0, which marks it invalid below without
    // disturbing the others.
    if (pcm[b] == nullptr || n[b] < 1) return true;
    const int32_t N = window_count(n[b], win);
    std::vector<float> padded(size_t(N) * size_t(win.samples), 0.0f);
    std::copy_n(pcm[b], std::min<size_t>(size_t(n[b]), padded.size()), padded.begin());
    int32_t mels = 0, fr = 0;
    // One thread per call, since the parallelism is already across clips. A failed or mismatched
    // result leaves the window count at 0 as well.
    if (m->mel->compute(padded.data(), int64_t(padded.size()), mel[size_t(b)], &mels, &fr, 1) == VOCRIN_STATUS_OK &&
        mels == mels_wanted && fr >= N * F) {
      windows[size_t(b)] = N;
      frames[size_t(b)] = fr;
    }
    return true;
  });
  const int64_t mel_us = lap();
  std::vector<std::pair<int32_t, int32_t>> list;  // (clip, window)
  std::vector<bool> valid(static_cast<size_t>(B), false), too_long(static_cast<size_t>(B), false);
  for (int32_t b = 0; b < B; ++b) {
    valid[size_t(b)] = windows[size_t(b)] > 0;
    // Flattens clips into one encoder batch. A clip of two windows followed by one of a single
    // window gives (0,0), (0,1), (1,0); the index in this list is the window's place in the graph.
    for (int32_t i = 0; i < windows[size_t(b)]; ++i) list.emplace_back(b, i);
  }
  // Used when no clip can run: each still gets a result with its own status, while the call itself
  // returns OK. too_long is captured by reference, so clips marked later are reported correctly.
  auto refuse_all = [&] {
    for (int32_t b = 0; b < B; ++b) {
      RunResult r;
      r.status = too_long[size_t(b)] ? VOCRIN_STATUS_INPUT_TOO_LONG : VOCRIN_STATUS_INVALID_ARGUMENT;
      s->batch_results.push_back(std::move(r));
    }
    return VOCRIN_STATUS_OK;
  };
  // The batched encoder builder rejects a batch of zero windows, so this case has to leave first.
  if (list.empty()) return refuse_all();

  // All windows of all clips in one encoder graph.
  std::vector<std::vector<float>> audio(static_cast<size_t>(B));
  // Invalid clips have zero windows and get an empty buffer.
  for (int32_t b = 0; b < B; ++b) audio[size_t(b)].assign(size_t(h) * size_t(windows[size_t(b)]) * size_t(Q), 0.0f);
  EncoderGraph eg;
  graph::GraphStep enc_step;
  enc_step.ctx_bytes = 64 * kMiB;
  enc_step.build = [&](ggml_context* ctx, const graph::Tap&, ggml_cgraph*& gf) {
    eg = build_encoder_graph_batched(ctx, m->weights, hp, F, int32_t(list.size()), s->encoder_use_flash);
    if (eg.graph == nullptr) return VOCRIN_STATUS_GGUF_LOAD_ERROR;
    gf = eg.graph;
    return VOCRIN_STATUS_OK;
  };
  enc_step.inputs = [&] {
    std::vector<float> packed(size_t(mels_wanted) * size_t(F) * list.size());
    for (size_t k = 0; k < list.size(); ++k) {
      const auto [b, i] = list[k];
      const size_t fr = size_t(frames[size_t(b)]);
      // The same transpose as in encode_windows, but the stride fr is looked up for each clip
      // because frame counts differ between them.
      for (int32_t t = 0; t < F; ++t)
        for (int32_t c = 0; c < mels_wanted; ++c)
          packed[(k * size_t(F) + size_t(t)) * size_t(mels_wanted) + size_t(c)] =
              mel[size_t(b)][size_t(c) * fr + size_t(i * F + t)];
    }
    ggml_backend_tensor_set(eg.mel, packed.data(), 0, packed.size() * sizeof(float));
  };
  enc_step.messages = {"voxtral run_batch: ggml_init (encoder) failed — out of memory.", nullptr,
                       "voxtral run_batch: encoder graph allocation failed — out of memory.", nullptr};
  graph::GraphTimes et;
  if (vocrin_status st = graph::run_step(s, enc_step, &et); st != VOCRIN_STATUS_OK) return st;
  {
    std::vector<float> out(size_t(ggml_nelements(eg.out)));
    ggml_backend_tensor_get(eg.out, out.data(), 0, out.size() * sizeof(float));
    const size_t per = size_t(h) * size_t(Q);
    for (size_t k = 0; k < list.size(); ++k) {
      const auto [b, i] = list[k];
      // Sorts the flat output back by clip: entry k goes to window i of clip b. In the
      // three-window example, entry 2 lands at the start of clip 1's buffer.
      std::copy_n(out.begin() + long(k * per), per, audio[size_t(b)].begin() + long(size_t(i) * per));
    }
  }
  const int64_t enc_us = et.compute_us;

  const int32_t n_ctx = context_of(s, hp);
  std::vector<std::vector<int32_t>> prompts(static_cast<size_t>(B));
  int32_t T = 0, A_max = 0;
  for (int32_t b = 0; b < B; ++b) {
    if (!valid[size_t(b)]) continue;
    const int32_t A = windows[size_t(b)] * Q;
    int32_t P = 0, S = 0;
    // A failed prompt drops this clip alone; its encoder output is simply not used.
    if (prompt_for(*m, params, A, &prompts[size_t(b)], &P, &S) != VOCRIN_STATUS_OK) {
      valid[size_t(b)] = false;
      continue;
    }
    const int32_t Tu = int32_t(prompts[size_t(b)].size());
    // With a context of 4096, the longest accepted prompt is 3648 tokens. A longer one is reported
    // as too long while the other clips go on.
    if (Tu + kReserve > n_ctx) {
      log_printf(VOCRIN_LOG_ERROR,
                 "voxtral run_batch: utterance %d input too long — %d audio tokens + %d prompt exceed the %d-token "
                 "context (need %d incl. generation reserve). Shorten the audio (see vocrin_capabilities.max_audio_ms) "
                 "or split it into segments.",
                 b, A, Tu - A, n_ctx, Tu + kReserve);
      valid[size_t(b)] = false;
      too_long[size_t(b)] = true;
      continue;
    }
    // All prompts share the longest length; shorter ones are padded on the right.
    T = std::max(T, Tu);
    A_max = std::max(A_max, A);
  }
  const int32_t n_valid = int32_t(std::count(valid.begin(), valid.end(), true));
  if (n_valid == 0) return refuse_all();
  // One budget for all, from the longest audio and the longest prompt, so T + budget stays within
  // n_ctx. Accepted prompts left at least 448 positions free, so it is at least that large.
  const int32_t budget = generation_budget(A_max, n_ctx, T);
  // Capacity grows by doubling, so batches of similar size can share one cache: T = 900 with a
  // budget of 750 needs 1650 and gets 2048. Cutting it to n_ctx still leaves enough, because the
  // budget already respects that limit.
  int64_t K = 1024;
  while (K < int64_t(T) + budget) K *= 2;
  const int32_t cap = int32_t(std::min<int64_t>(K, n_ctx));
  causal_lm::KvCache& kv = s->kv_batched;
  // The cache is kept when clip count and capacity match, and is zeroed so nothing of the previous
  // batch remains. B includes invalid clips, because rows are addressed by clip index.
  if (kv.buffer != nullptr && s->batched_n == B && s->batched_cap == cap) {
    ggml_backend_buffer_clear(kv.buffer, 0);
  } else {
    // The old cache is released before the new one is allocated, so both need not fit in memory
    // together.
    kv.release();
    const auto& d = hp.dec;
    if (!causal_lm::kv_init_batched(&kv, m->placement.primary, cap, d.n_kv_heads, d.head_dim, d.n_layers,
                                    s->kv_type == 1 ? 0 : 1, B)) {
      log_printf(VOCRIN_LOG_ERROR,
                 "voxtral run_batch: batched KV cache allocation failed — out of memory. Lower "
                 "vocrin_session_params.n_ctx or shorten the audio.");
      return VOCRIN_STATUS_OUT_OF_MEMORY;
    }
    s->batched_n = B;
    s->batched_cap = cap;
  }

  // All prompts in one prefill graph.
  constexpr int32_t P = 3;
  ggml_tensor *ids = nullptr, *dense = nullptr, *keep = nullptr, *pos = nullptr, *mask = nullptr, *rows = nullptr,
              *last = nullptr, *argmax = nullptr;
  graph::GraphStep pre;
  pre.ctx_bytes = 64 * kMiB;
  pre.build = [&](ggml_context* ctx, const graph::Tap&, ggml_cgraph*& gf) {
    // The cache must have one sequence per clip and room for the padded prompt, since the graph
    // writes T slots for each.
    if (!s->decoder_use_flash || kv.n_seq != B || T > kv.n_ctx) {
      log_printf(VOCRIN_LOG_ERROR, "voxtral prefill(batched): invalid arg");
      return VOCRIN_STATUS_GGUF_LOAD_ERROR;
    }
    const int64_t TB = int64_t(T) * B;
    ids = input(ctx, GGML_TYPE_I32, T, B, "prefill.input_ids");
    dense = input(ctx, GGML_TYPE_F32, h, TB, "prefill.audio_dense");
    keep = input(ctx, GGML_TYPE_F32, 1, TB, "prefill.keep_mask");
    pos = input(ctx, GGML_TYPE_I32, TB, 1, "prefill.positions");
    mask = input(ctx, GGML_TYPE_F16, T, T, "prefill.mask");
    rows = input(ctx, GGML_TYPE_I64, T, B, "prefill.kv_idx");
    last = input(ctx, GGML_TYPE_I32, 1, B, "prefill.last_idx");
    gf = graph::new_graph(ctx, 16384, "voxtral prefill(batched)");
    if (gf == nullptr) return VOCRIN_STATUS_GGUF_LOAD_ERROR;
    ggml_tensor* x = ggml_get_rows(ctx, m->weights.token_embd, ggml_reshape_1d(ctx, ids, TB));
    // Puts the audio in place: keep is 0 at placeholders and 1 elsewhere, dense holds encoder rows
    // at placeholders and zeros elsewhere. The product removes a placeholder's embedding and the
    // sum inserts the audio row; text embeddings pass through unchanged.
    x = ggml_reshape_3d(ctx, ggml_add(ctx, ggml_mul(ctx, x, keep), dense), h, T, B);
    const causal_lm::Hparams dh = m->dec.hp;
    for (size_t l = 0; l < m->weights.dec_blocks.size(); ++l) {
      x = causal_lm::block_prefill_batched(ctx, gf, x, m->weights.dec_blocks[l], dh, kv, int32_t(l), T,
                                           B, ggml_reshape_4d(ctx, mask, T, T, 1, 1), ggml_reshape_1d(ctx, pos, TB),
                                           rows, true);
      if (x == nullptr) return VOCRIN_STATUS_GGUF_LOAD_ERROR;
    }
    // Picks each clip's last real prompt row, so the head scores B rows instead of T * B.
    x = ggml_reshape_2d(ctx, ggml_get_rows(ctx, x, last), h, B);
    // Choosing the token inside the graph means only B integers are read back, not whole logit
    // rows.
    argmax = ggml_argmax(ctx, head(ctx, *m, x));
    ggml_set_output(argmax);
    ggml_build_forward_expand(gf, argmax);
    return VOCRIN_STATUS_OK;
  };
  pre.inputs = [&] {
    const size_t TB = size_t(T) * size_t(B);
    std::vector<int32_t> id(TB, 0), p(TB), li(static_cast<size_t>(B), 0);
    std::vector<float> d(TB * size_t(h), 0.0f), k(TB, 1.0f);
    std::vector<int64_t> r(TB);
    for (int32_t b = 0; b < B; ++b) {
      // Positions and cache slots restart at 0 for each clip. They are set before the validity
      // test, so rows of invalid clips also carry indexes within range.
      for (int32_t t = 0; t < T; ++t) p[size_t(b * T + t)] = t, r[size_t(b * T + t)] = t;
      if (!valid[size_t(b)]) continue;
      const auto& pr = prompts[size_t(b)];
      // Prompts are left-aligned, so padding follows the last real token. One causal mask can
      // therefore serve all clips: a real token never looks ahead into padding.
      std::copy(pr.begin(), pr.end(), id.begin() + long(b) * T);
      const int32_t A = windows[size_t(b)] * Q;
      for (int32_t t = 0; t < A; ++t) {
        // Row in the flattened batch: with T = 380, the first audio token of clip 1 is at 380 + 3
        // = 383.
        const size_t at = size_t(b) * size_t(T) + size_t(P + t);
        k[at] = 0.0f;
        std::copy_n(audio[size_t(b)].begin() + long(size_t(t) * size_t(h)), size_t(h), d.begin() + long(at * size_t(h)));
      }
      li[size_t(b)] = int32_t(pr.size()) - 1;
    }
    ggml_backend_tensor_set(ids, id.data(), 0, id.size() * sizeof(int32_t));
    ggml_backend_tensor_set(dense, d.data(), 0, d.size() * sizeof(float));
    ggml_backend_tensor_set(keep, k.data(), 0, k.size() * sizeof(float));
    ggml_backend_tensor_set(pos, p.data(), 0, p.size() * sizeof(int32_t));
    std::vector<ggml_fp16_t> mk(size_t(T) * size_t(T));
    causal_lm::prefill_mask(mk.data(), T, T, 0);
    ggml_backend_tensor_set(mask, mk.data(), 0, mk.size() * sizeof(ggml_fp16_t));
    ggml_backend_tensor_set(rows, r.data(), 0, r.size() * sizeof(int64_t));
    ggml_backend_tensor_set(last, li.data(), 0, li.size() * sizeof(int32_t));
  };
  pre.messages = {"voxtral run_batch: ggml_init (prefill) failed — out of memory.", nullptr,
                  "voxtral run_batch: prefill graph allocation failed — out of memory.", nullptr};
  graph::GraphTimes pt;
  if (vocrin_status st = graph::run_step(s, pre, &pt); st != VOCRIN_STATUS_OK) return st;
  std::vector<int32_t> first(static_cast<size_t>(B));
  // Holds a value for invalid clips too; those are ignored below.
  ggml_backend_tensor_get(argmax, first.data(), 0, first.size() * sizeof(int32_t));

  // All clips through one step graph per token.
  if (!graph::reset_compute_ctx(s, 32 * kMiB)) {
    log_printf(VOCRIN_LOG_ERROR, "voxtral run_batch: ggml_init (step) failed — out of memory.");
    return VOCRIN_STATUS_OUT_OF_MEMORY;
  }
  ggml_context* ctx = s->compute_ctx;
  EncDecStepIO io;
  io.tokens = input(ctx, GGML_TYPE_I32, B, 1, "step.input_ids");
  io.positions = input(ctx, GGML_TYPE_I32, B, 1, "step.position");
  io.kv_slots = input(ctx, GGML_TYPE_I64, 1, B, "step.kv_idx");
  // One mask per clip, unlike the prefill, because prompts of different lengths leave different
  // cache slots in use.
  io.kq_mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, cap, 1, 1, B);
  ggml_set_input(io.kq_mask);
  io.graph = graph::new_graph(ctx, 8192, "voxtral step(batched)");
  if (io.graph == nullptr) return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  ggml_tensor* x = ggml_get_rows(ctx, m->weights.token_embd, ggml_reshape_1d(ctx, io.tokens, B));
  const causal_lm::Hparams dh = m->dec.hp;
  for (size_t l = 0; l < m->weights.dec_blocks.size(); ++l) {
    x = causal_lm::block_step_batched(ctx, io.graph, x, m->weights.dec_blocks[l], dh, kv, int32_t(l),
                                      cap, B, io.kq_mask, ggml_reshape_1d(ctx, io.positions, B), io.kv_slots, true);
    if (x == nullptr) return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  }
  io.next_tokens = ggml_argmax(ctx, head(ctx, *m, ggml_reshape_2d(ctx, x, h, B)));
  ggml_set_output(io.next_tokens);
  ggml_build_forward_expand(io.graph, io.next_tokens);
  // Clears the scheduler's earlier allocation before it takes the new graph.
  ggml_backend_sched_reset(s->sched);
  if (!ggml_backend_sched_alloc_graph(s->sched, io.graph)) {
    log_printf(VOCRIN_LOG_ERROR, "voxtral run_batch: step graph allocation failed — out of memory.");
    return VOCRIN_STATUS_OUT_OF_MEMORY;
  }
  causal_lm::DecodeState state;
  // Invalid clips start inactive but keep their rows, so the graph's batch size stays B.
  state.active = valid;
  state.token = first;
  state.position.assign(static_cast<size_t>(B), 0);
  std::vector<std::vector<int32_t>> tokens(static_cast<size_t>(B));
  for (int32_t b = 0; b < B; ++b)
    if (valid[size_t(b)]) {
      // Decoding continues from the clip's own prompt length, not from the padded T. The token
      // chosen by the prefill is the first one of the output.
      state.position[size_t(b)] = int32_t(prompts[size_t(b)].size());
      tokens[size_t(b)] = {first[size_t(b)]};
    }
  causal_lm::DecodeStats stats;
  std::vector<bool> truncated;
  // No result has been stored yet, so an error here returns without leaving a partial list.
  if (vocrin_status st = causal_lm::batched_greedy_decode(s, s->sched, io, B, cap, m->ctl.eos, budget, &state, &tokens,
                                                           &stats, &truncated);
      st != VOCRIN_STATUS_OK)
    return st;
  // Shared times are split evenly over the clips that ran: 900 us over three clips is reported as
  // 300 each.
  const int64_t share = std::max(n_valid, 1);
  for (int32_t b = 0; b < B; ++b) {
    RunResult r;
    // Results keep the input order, and a failed clip still takes its place with only a status.
    if (!valid[size_t(b)]) {
      r.status = too_long[size_t(b)] ? VOCRIN_STATUS_INPUT_TOO_LONG : VOCRIN_STATUS_INVALID_ARGUMENT;
    } else {
      fill_result(&r, m, tokens[size_t(b)], n[b]);
      r.status = truncated[size_t(b)] ? VOCRIN_STATUS_OUTPUT_TRUNCATED : VOCRIN_STATUS_OK;
      // The session flag is raised if at least one clip was cut off, while each result carries its
      // own status.
      if (truncated[size_t(b)]) s->truncated = 1;
      r.phase_us[0] = mel_us / share;
      r.phase_us[1] = enc_us / share;
      r.phase_us[2] = (pt.compute_us + stats.elapsed_us) / share;
    }
    s->batch_results.push_back(std::move(r));
  }
  return VOCRIN_STATUS_OK;
}

}  // namespace

vocrin_status run_batch(vocrin_session* session, const float* const* pcm, const int32_t* n_samples,
                        int32_t n_utterances, const vocrin_run_params* params) {
  auto* s = dynamic_cast<VoxtralSession*>(session);
  if (s == nullptr || pcm == nullptr || n_samples == nullptr || n_utterances < 1 || s->model == nullptr ||
      s->model->placement.backends.empty() || static_cast<const VoxtralModel*>(s->model)->mel == nullptr)
    return VOCRIN_STATUS_INVALID_ARGUMENT;
  const auto* m = static_cast<const VoxtralModel*>(s->model);
  debug::dump_dir_enabled();
  // The batched graph builders refuse to work without flash attention, so such sessions run clip
  // by clip, as do single clips and runs that dump tensors.
  bool serial = !s->decoder_use_flash || !s->encoder_use_flash || n_utterances == 1 || debug::dump_active();
  if (!serial) {
    // The batched prefill has no chunked form.
    const Windows win = windows_of(m->hparams);
    const int32_t C = causal_lm::prefill_chunk();
    for (int32_t b = 0; b < n_utterances && !serial; ++b) {
      // Unusable clips do not affect the choice; they get their error status later.
      if (pcm[b] == nullptr || n_samples[b] < 1 || win.samples < 1 || win.tokens < 1) continue;
      // Counts audio tokens alone, which is a lower bound on the prompt length.
      const int64_t tokens = int64_t(window_count(n_samples[b], win)) * win.tokens;
      if (tokens > C) {
        log_printf(VOCRIN_LOG_DEBUG,
                   "voxtral run_batch: utterance %d needs >= %lld prompt tokens (> %d) — running the batch serially so "
                   "prefill can chunk",
                   b, static_cast<long long>(tokens), C);
        // A single long clip moves the whole batch to the serial path.
        serial = true;
      }
    }
  }
  if (serial) return causal_lm::run_each(s, run, pcm, n_samples, n_utterances, params);
  // run_batched hands s->sched directly to ggml for its step graph, so the scheduler must exist
  // beforehand.
  if (!graph::ensure_scheduler(s)) return VOCRIN_STATUS_BACKEND_ERROR;
  return run_batched(s, m, pcm, n_samples, n_utterances, params);
}

}  // namespace vocrin::voxtral
