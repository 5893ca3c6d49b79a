// The Whisper transcription run: features, windows, language detection, prompt, cross-attention
// cache, decoding attempts with the temperature fallback, segments and the session result.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "core/backend_select.h"
#include "core/debug_dump.h"
#include "core/logging.h"
#include "core/graph/compute.h"
#include "core/graph_common.h"
#include "whisper/whisper.h"

namespace vocrin::whisper {
namespace {

// Turns PCM into mel features, then walks them window by window with a seek position counted in
// frames. Each window is encoded into the session's encoder_out, which fills the cross-attention
// half of the key/value cache; a prompt pass and one-token steps then decode it, once per
// temperature until an attempt is accepted or judged silent. The graphs share the session's cache
// and counters, so the order encode, cross, prompt, steps is fixed. The kept tokens become
// segments, whose split sets the next seek, and finish_run writes the texts at a normal end or an
// abort.
constexpr size_t kMiB = 1024 * 1024;

bool aborted(WhisperSession* s) { return vocrin::graph::abort_requested(s); }

// Copies raw bytes without conversion, so t must be a 32-bit float tensor with room for all of v.
void set_f32(ggml_tensor* t, const std::vector<float>& v) { ggml_backend_tensor_set(t, v.data(), 0, v.size() * 4); }

// Additive mask of m columns and `rows` rows: 0 where visible(row, col).
template <typename F>
void fill_mask(ggml_tensor* t, F visible) {
  // A null mask is skipped, so callers need not test for it. Values are laid out row after row:
  // with m = 4, rows = 2 and visible as j <= i, row 0 is 0, -1e9, -1e9, -1e9 and row 1 opens one
  // column more.
  if (t == nullptr) return;
  const int64_t m = t->ne[0], rows = t->ne[1];
  std::vector<float> v(static_cast<size_t>(m * rows));
  for (int64_t i = 0; i < rows; ++i)
    for (int64_t j = 0; j < m; ++j) v[size_t(i * m + j)] = visible(i, j) ? 0.0f : -1e9f;
  set_f32(t, v);
}

// Placements where a one-token graph is rebuilt for every step.
bool rebuilds_per_token(int32_t kind) {
  return kind == vocrin::kBackendNone || kind == vocrin::kBackendCpu || kind == vocrin::kBackendAccel;
}

// The decode step graph an attempt allocates once and re-runs per token with new inputs.
struct ReusedStep {
  StepGraph g;
  // Host copy of the self-attention mask, one half float per cache row. It lives as long as the
  // attempt because reused_step opens one more entry per token and uploads the whole row again.
  std::vector<ggml_fp16_t> self_mask;
};

// Builds and allocates the step graph for max_n_kv cache rows, with positions 0 .. n_past - 1
// visible and the cross mask uploaded.
vocrin_status prepare_step_graph(WhisperSession* s, const WhisperModel* m, int max_n_kv, int n_past, int T_enc,
                                 ReusedStep* r) {
  vocrin::graph::Lap lap;
  if (!ensure_compute_ctx(s, 8 * kMiB)) return VOCRIN_STATUS_OUT_OF_MEMORY;
  build_step_graph(&r->g, s->compute_ctx, m->weights, m->hparams, s->kv, max_n_kv, T_enc, s->decoder_use_flash);
  if (r->g.graph == nullptr || r->g.logits == nullptr) {
    log_printf(VOCRIN_LOG_ERROR, "whisper run: build_step_graph failed");
    return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  }
  s->perf.step_build.add(lap());
  if (!vocrin::graph::ensure_scheduler(s)) {
    log_printf(VOCRIN_LOG_ERROR, "whisper run: ggml_backend_sched_new failed");
    return VOCRIN_STATUS_BACKEND_ERROR;
  }
  // The scheduler belongs to the session and serves other graphs too, so the earlier assignment is
  // dropped before this one is allocated. The allocation must then stay untouched until the
  // attempt's last reused_step.
  ggml_backend_sched_reset(s->sched);
  if (!ggml_backend_sched_alloc_graph(s->sched, r->g.graph)) {
    log_printf(VOCRIN_LOG_ERROR, "whisper run: sched_alloc_graph failed (step)");
    return VOCRIN_STATUS_OUT_OF_MEMORY;
  }
  // Starts with every row hidden, then opens the prompt's rows; the min keeps the fill inside the
  // vector. Half floats end at 65504, so the -1e9 used by fill_mask would not fit, while infinity
  // does.
  r->self_mask.assign(size_t(max_n_kv), ggml_fp32_to_fp16(-INFINITY));
  std::fill_n(r->self_mask.begin(), std::min(n_past, max_n_kv), ggml_fp32_to_fp16(0.0f));
  fill_mask(r->g.cross_mask, [&](int64_t, int64_t j) { return j < T_enc; });
  // Counted with the first step's upload.
  s->perf.step_alloc.us += lap();
  return VOCRIN_STATUS_OK;
}

// One token at position p through the reused graph; its logits row into `logits`.
vocrin_status reused_step(WhisperSession* s, ReusedStep* r, int32_t tok, int p, std::vector<float>* logits) {
  // Needs p below the max_n_kv given to prepare_step_graph, since self_mask is indexed unchecked;
  // the decoding loop tests this first. The same p is sent twice, as the 32-bit position and as
  // the 64-bit cache row to write.
  vocrin::graph::Lap lap;
  const int32_t pos = p;
  const int64_t row = p;
  ggml_backend_tensor_set(r->g.token_id, &tok, 0, sizeof tok);
  ggml_backend_tensor_set(r->g.pos_id, &pos, 0, sizeof pos);
  ggml_backend_tensor_set(r->g.kv_idx, &row, 0, sizeof row);
  // The token must see itself, so its row opens before the upload; rows opened by earlier tokens
  // stay open.
  r->self_mask[size_t(p)] = ggml_fp32_to_fp16(0.0f);
  ggml_backend_tensor_set(r->g.mask, r->self_mask.data(), 0, r->self_mask.size() * sizeof(ggml_fp16_t));
  s->perf.step_alloc.add(lap());
  const vocrin_status st = vocrin::graph::compute(s, r->g.graph);
  s->perf.step_compute.add(lap());
  if (st != VOCRIN_STATUS_OK) return st;
  // The cache length moves on only after the computation succeeded, so a failed or aborted step
  // does not count its row as filled.
  s->kv.n_past = s->kv.n_kv = p + 1;
  ggml_backend_tensor_get(r->g.logits, logits->data(), 0, logits->size() * sizeof(float));
  s->perf.step_tget.add(lap());
  return VOCRIN_STATUS_OK;
}

using vocrin::graph::Lap;

// A step's build, allocation and compute times into their counters.
void book(const vocrin::graph::GraphTimes& t, PerfPair& build, PerfPair& alloc, PerfPair& compute) {
  // Callers book before they test the status, so a step that fails is counted as well.
  build.add(t.build_us);
  alloc.add(t.alloc_us);
  compute.add(t.compute_us);
}


// Dump files of the tapped stages: the encoder's on the first window, the decoder's on the first
// window's first prompt pass.
const std::vector<vocrin::graph::DumpName> kEncoderDumps = {
    {"enc.mel.in", "encoder.mel"},       {"enc.conv1.out", "encoder.conv1"}, {"enc.conv2.out", "encoder.conv2"},
    {"enc.pos_emb", "encoder.pos_emb"}, {"enc.embed.out", "encoder.embed"}, {"enc.block.", "encoder.block"},
    {"enc.final", "encoder.final"},
};
const std::vector<vocrin::graph::DumpName> kDecoderDumps = {
    {"dec.token_emb", "decoder.embedding"},
    {"dec.pos_emb", "decoder.position_embedding"},
    {"dec.embed_sum", "decoder.embed_sum"},
    {"dec.block.", "decoder.block"},
    {"dec.out_before_head", "decoder.output_before_head"},
    {"dec.logits_raw", "decoder.logits_raw"},
    {"dec.logits", "decoder.logits"},
};
const std::vector<vocrin::graph::DumpName> kStep20Dumps = {{"dec.logits_raw", "decoder.logits_raw.gen20"}};

void finish_run(WhisperSession* s, bool decoding_started, int64_t decode_start, const std::vector<int32_t>& text_tokens,
                const WhisperModel* m, bool want_ts, const std::vector<int32_t>& all_tokens, int32_t T0) {
  // Without a started decoding decode_start is still 0 and the difference would be the raw clock
  // value, hence the explicit 0.
  s->phase_us[2] = decoding_started ? ggml_time_us() - decode_start : 0;
  write_texts(s, m, text_tokens, all_tokens, want_ts, T0);
  if (vocrin::env_flag("VOCRIN_PERF_DEBUG")) log_perf(s->perf, vocrin::env_str("VOCRIN_PERF_DEBUG"));
}

}  // namespace

vocrin_status encode_window(WhisperSession* s, const WhisperModel* m, const float* features, int n_mels, int frames,
                            bool first, int* out_T_enc) {
  // Filled by the build callback and read by the inputs callback, both of which hold it by
  // reference, so it must outlive run_step.
  EncoderGraph eg;
  vocrin::graph::GraphStep step;
  step.ctx_bytes = 8 * kMiB;
  step.build = [&](ggml_context* ctx, const vocrin::graph::Tap& tap, ggml_cgraph*& graph) {
    build_encoder_graph(&eg, ctx, m->weights, m->hparams, frames, s->encoder_use_flash, tap);
    if (eg.mel == nullptr || eg.out == nullptr || eg.graph == nullptr) return VOCRIN_STATUS_GGUF_LOAD_ERROR;
    const int width = int(eg.out->ne[0]), T_enc = int(eg.out->ne[1]);
    // The output tensor belongs to the session and is kept while its shape fits. Windows are
    // padded to the same frame count, so within one run it is normally created at most once.
    if (s->encoder_out.tensor == nullptr || s->encoder_out.width != width || s->encoder_out.frames != T_enc) {
      if (!enc_out_init(&s->encoder_out, m->placement.primary, width, T_enc)) {
        log_printf(VOCRIN_LOG_ERROR, "whisper run: enc_out_init failed");
        return VOCRIN_STATUS_OUT_OF_MEMORY;
      }
    }
    // The result is copied into the session's tensor as part of the graph, because the
    // cross-attention graph and language detection read it after this graph's own memory may be
    // reused. Nothing else depends on the copy, so it has to be added to the graph explicitly or
    // it would not run.
    ggml_tensor* dst = ggml_view_2d(ctx, s->encoder_out.tensor, width, T_enc, s->encoder_out.tensor->nb[1], 0);
    ggml_build_forward_expand(eg.graph, ggml_cpy(ctx, eg.out, dst));
    graph = eg.graph;
    return VOCRIN_STATUS_OK;
  };
  // Expects frame-major data, n_mels values per frame, and reads all `frames` of them; a shorter
  // window must be padded by the caller.
  step.inputs = [&] { ggml_backend_tensor_set(eg.mel, features, 0, size_t(n_mels) * size_t(frames) * sizeof(float)); };
  if (first) step.dumps = &kEncoderDumps;
  step.messages = {"whisper run: ensure_compute_ctx (encoder) failed", "whisper run: ggml_backend_sched_new failed",
                   "whisper run: ggml_backend_sched_alloc_graph failed (encoder)",
                   "whisper run: encoder graph compute failed (%d)"};
  vocrin::graph::GraphTimes t;
  const vocrin_status st = vocrin::graph::run_step(s, step, &t);
  book(t, s->perf.enc_build, s->perf.enc_alloc, s->perf.enc_compute);
  if (st != VOCRIN_STATUS_OK) return st;
  s->T_enc = int(eg.out->ne[1]);
  *out_T_enc = s->T_enc;
  return VOCRIN_STATUS_OK;
}

// Failures up to the task and language check leave the session's previous result in place; after
// that the result has been reset. Windows are decoded in order, and each can depend on the text
// and the sampling state left by the ones before it.
vocrin_status run(vocrin_session* session, const float* pcm, int32_t n_samples, const vocrin_run_params* params) {
  auto* s = dynamic_cast<WhisperSession*>(session);
  if (s == nullptr || pcm == nullptr || n_samples < 1) return VOCRIN_STATUS_INVALID_ARGUMENT;
  const auto* m = dynamic_cast<const WhisperModel*>(s->model);
  if (m == nullptr || m->placement.backends.empty()) return VOCRIN_STATUS_INVALID_ARGUMENT;
  if (aborted(s)) return VOCRIN_STATUS_ABORTED;
  vocrin::debug::dump_dir_enabled();
  s->perf = PerfCounters{};
  const WhisperHParams& hp = m->hparams;
  const int n_frames = hp.fe.nb_max_frames > 0 ? hp.fe.nb_max_frames : 3000;
  const int win_samples = hp.fe.n_samples > 0 ? hp.fe.n_samples : 480000;
  const int64_t t_start = ggml_time_us();
  if (!m->mel_frontend) {
    log_printf(VOCRIN_LOG_ERROR, "whisper run: model has no MelFrontend (load skipped?)");
    return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  }
  // Input that fits one window is padded with silence to exactly win_samples, which is why its
  // frame count can be checked against n_frames below. Longer input goes to the front end
  // unpadded.
  const bool short_form = n_samples <= win_samples;
  std::vector<float> padded;
  const float* in = pcm;
  int64_t n_in = n_samples;
  if (short_form) {
    padded.assign(size_t(win_samples), 0.0f);
    std::memcpy(padded.data(), pcm, size_t(n_samples) * sizeof(float));
    in = padded.data();
    n_in = win_samples;
  }
  std::vector<float> mel;
  int32_t got_mels = 0, got_frames = 0;
  if (vocrin_status st = m->mel_frontend->compute(in, n_in, mel, &got_mels, &got_frames, 0); st != 0) {
    log_printf(VOCRIN_LOG_ERROR, "whisper run: MelFrontend::compute failed (%d)", st);
    return st;
  }
  const int n_mels = hp.enc.num_mel_bins;
  if (got_mels != n_mels) {
    log_printf(VOCRIN_LOG_ERROR, "whisper run: mel n_mels %d != expected %d", got_mels, n_mels);
    return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  }
  if (short_form && got_frames != n_frames) {
    log_printf(VOCRIN_LOG_ERROR, "whisper run: short-form mel has %d frames, expected %d", got_frames, n_frames);
    return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  }
  const int total = got_frames;
  // Frames that hold real samples: no window starts in the padding after them.
  const int hop = m->mel_frontend->config().hop_length > 0 ? m->mel_frontend->config().hop_length : 160;
  // Rounds up, so a partly filled hop counts: with a hop of 160, 16000 samples give 100 frames and
  // 16001 give 101. The 64-bit sum cannot overflow for large n_samples.
  const int real_frames = int((int64_t(n_samples) + hop - 1) / hop);
  s->features.assign(size_t(total) * size_t(n_mels), 0.0f);
  // Transposes from one row per mel band to one row per frame. A window starting at seek is then a
  // single contiguous block at seek * n_mels.
  for (int b = 0; b < n_mels; ++b)
    for (int f = 0; f < total; ++f) s->features[size_t(f) * n_mels + b] = mel[size_t(b) * total + f];
  s->phase_us[0] = ggml_time_us() - t_start;
  if (total < 1) return VOCRIN_STATUS_GGUF_LOAD_ERROR;

  // Task, language and timestamps.
  const int32_t ts_kind = params != nullptr ? params->timestamps : 0;
  if (ts_kind == 3) return VOCRIN_STATUS_UNSUPPORTED_TIMESTAMPS;
  // Kinds 1 and 2 are treated alike from here on; null params count as kind 0, without timestamps.
  const bool want_ts = ts_kind == 1 || ts_kind == 2;
  const bool multilingual = m->caps.lang_detect != 0;
  int32_t task_token = -1, lang_token = -1;
  if (vocrin_status st = resolve_task_language(m, params, false, &task_token, &lang_token); st != 0) return st;
  s->reset_result();
  s->chunk_traces.clear();

  // Extension, prompt and seed.
  const void* ext_ptr = params != nullptr ? params->extension : nullptr;
  if (vocrin_status st = vocrin_ext_check(ext_ptr, VOCRIN_EXT_WHISPER_RUN, 80); st != 0) return st;
  vocrin_whisper_run_ext ext;
  vocrin_whisper_run_ext_init(&ext);
  if (ext_ptr != nullptr) std::memcpy(&ext, ext_ptr, sizeof ext);
  uint32_t seed = ext.seed;
  // Seed 0 asks for a random seed. The generator is created once per run, so its draws continue
  // across attempts and windows.
  if (seed == 0) seed = std::random_device("/dev/urandom")();
  std::mt19937 rng(seed);
  if (ext.prompt_condition == 1 && !ext.condition_on_prev_tokens) {
    log_printf(VOCRIN_LOG_ERROR,
               "whisper run: prompt_condition=ALL_SEGMENTS requires condition_on_prev_tokens=true (HF parity)");
    return VOCRIN_STATUS_INVALID_ARGUMENT;
  }
  const int32_t V = hp.dec.vocab_size;
  const int32_t EOT = m->tok.eos_id >= 0 ? m->tok.eos_id : 50257;
  const int32_t NO_TS = hp.no_timestamps_token_id;
  // Token ids from T0 up to V - 1 are treated as timestamps, and the id just below NO_TS is the
  // one read for the no-speech probability. With NO_TS = 50363, T0 is 50364.
  const int32_t T0 = NO_TS + 1;
  const int32_t prev = hp.prev_sot_token_id >= 0 ? hp.prev_sot_token_id : m->tok.token_id("<|startofprev|>");
  std::vector<int32_t> user;
  if (vocrin_status st = user_prompt(m, ext, prev, EOT, false, &user); st != 0) return st;
  const int n_text_ctx = hp.dec.max_target_positions;
  const int max_prompt = ext.max_prompt_tokens > 0 ? ext.max_prompt_tokens : n_text_ctx / 2 - 1;
  // Drops tokens from the front so that the end of the prompt survives. A text context of 448
  // gives a default limit of 223, so a prompt of 300 tokens loses its first 77.
  if (int(user.size()) > max_prompt) user.erase(user.begin(), user.end() - max_prompt);
  std::vector<std::vector<int32_t>> history;
  // In this mode the user prompt is simply the oldest history entry and gets pushed out as later
  // text fills max_prompt. In mode 1 it is put in front of every window's prompt instead.
  if (ext.prompt_condition == 0 && !user.empty()) history.push_back(user);
  bool condition = ext.condition_on_prev_tokens != 0;

  const int32_t max_initial_index = first_timestamp_limit(ext.max_initial_timestamp);
  const std::vector<float> temps = temperature_schedule(ext);
  const Thresholds th{ext.logprob_threshold, ext.compression_ratio_threshold, ext.no_speech_threshold};

  std::vector<int32_t> text_tokens, all_tokens;
  text_tokens.reserve(256);
  all_tokens.reserve(256);
  std::vector<float> logits(static_cast<size_t>(V));
  std::vector<float> window(static_cast<size_t>(n_frames) * static_cast<size_t>(n_mels));
  bool decoding_started = false;
  int64_t decode_start = 0;
  // An abort inside a computation ends the run like one between steps: the finished windows stay.
  auto stop = [&](vocrin_status st) {
    // Only an abort writes the texts here; any other status is passed back as it is.
    if (st == VOCRIN_STATUS_ABORTED) finish_run(s, decoding_started, decode_start, text_tokens, m, want_ts, all_tokens, T0);
    return st;
  };
  // Key/value length multiple of the cached decoder graphs.
  const int P = m->placement.primary_kind == vocrin::kBackendMetal && s->decoder_use_flash ? 32 : 1;
  const bool dumping = vocrin::debug::dump_dir_enabled() && vocrin::debug::dump_active();
  // Dumping forces the rebuilt step, since only that path hands a tap to its graph builder.
  const bool reuse_step = !rebuilds_per_token(m->placement.primary_kind) && !dumping;

  // The first test keeps a window inside the features, the second stops before padding: one second
  // padded to 3000 frames ends at frame 100. seek grows by at least 1 per pass, because w is at
  // least 1 here.
  for (int seek = 0; total - seek > 0 && seek < real_frames;) {
    if (aborted(s)) {
      finish_run(s, decoding_started, decode_start, text_tokens, m, want_ts, all_tokens, T0);
      return VOCRIN_STATUS_ABORTED;
    }
    ++s->perf.chunks;
    const int w = std::min(n_frames, total - seek);
    // Clearing first removes the previous window's frames when fewer than n_frames remain. With
    // 4500 frames in total, the window at 3000 copies 1500 and leaves the rest zero.
    std::fill(window.begin(), window.end(), 0.0f);
    std::memcpy(window.data(), s->features.data() + size_t(seek) * n_mels, size_t(w) * n_mels * sizeof(float));
    int T_enc = 0;
    const int64_t t_enc0 = ggml_time_us();
    if (vocrin_status st = encode_window(s, m, window.data(), n_mels, n_frames, seek == 0, &T_enc); st != 0)
      return stop(st);
    // Done once per run. The decoding clock starts after the first encoding, so the decoding phase
    // also includes the encoding of later windows. A detected language stays in lang_token and is
    // used for all following windows.
    if (seek == 0) {
      s->phase_us[1] = ggml_time_us() - t_enc0;
      decode_start = ggml_time_us();
      decoding_started = true;
      if (multilingual && lang_token < 0 && !m->language_tokens.empty()) {
        s->encoder_out_host.resize(size_t(T_enc) * size_t(s->encoder_out.width));
        ggml_backend_tensor_get(s->encoder_out.tensor, s->encoder_out_host.data(), 0,
                                s->encoder_out_host.size() * sizeof(float));
        int best_i = -1;
        if (vocrin_status st = detect_language(s, m, s->encoder_out_host, T_enc, logits, &best_i); st != 0)
          return stop(st);
        if (best_i >= 0 && size_t(best_i) < m->language_names.size()) {
          s->language = m->language_names[size_t(best_i)];
          lang_token = m->language_tokens[size_t(best_i)];
        }
      }
    }
    if (multilingual && lang_token < 0) {
      log_printf(VOCRIN_LOG_ERROR, "whisper run: could not resolve a decoder language token");
      return VOCRIN_STATUS_GGUF_LOAD_ERROR;
    }

    // Decoder prompt.
    std::vector<int32_t> D;
    // The order is the previous-text token, the user prompt in mode 1, the newest history, then
    // the task tokens. A negative prev means the vocabulary offers no such token, and no context
    // is added.
    if (condition && !history.empty() && prev >= 0) {
      D.push_back(prev);
      if (ext.prompt_condition == 1) D.insert(D.end(), user.begin(), user.end());
      std::vector<int32_t> ctx_tokens;
      for (const auto& e : history) {
        // When the second-to-last token is a timestamp, the last one is left out: T0, a, T0+50,
        // T0+50 contributes T0, a, T0+50.
        const bool drop_last = e.size() >= 3 && e[e.size() - 2] >= T0 && e[e.size() - 2] < V;
        ctx_tokens.insert(ctx_tokens.end(), e.begin(), drop_last ? e.end() - 1 : e.end());
      }
      const size_t keep = std::min(ctx_tokens.size(), size_t(max_prompt));
      D.insert(D.end(), ctx_tokens.end() - long(keep), ctx_tokens.end());
    } else if (!user.empty() && prev >= 0 && (seek == 0 || ext.prompt_condition == 1)) {
      // Reached when conditioning is off or history is empty. In mode 0 the prompt then goes to
      // the first window only.
      D.push_back(prev);
      D.insert(D.end(), user.begin(), user.end());
    }
    // Index of the first token append_prompt_tail adds, behind the context. The no-speech
    // probability is read from this row of the prompt logits.
    const int len_P = int(D.size());
    append_prompt_tail(&D, m, lang_token, task_token, want_ts);
    const int len_D = int(D.size());
    // max_prompt does not count the user tokens that mode 1 adds, so the full length is checked
    // here; at least one position must remain for decoding.
    if (len_D >= n_text_ctx) {
      log_printf(VOCRIN_LOG_ERROR, "whisper run: prefix length %d exceeds decoder context %lld", len_D,
                 static_cast<long long>(n_text_ctx));
      return VOCRIN_STATUS_INVALID_ARGUMENT;
    }

    // Key/value cache and cross-attention.
    KvCache& kv = s->kv;
    // The cache survives between windows and runs while its sizes match; otherwise it is released
    // before a new one is made.
    if (!(kv.ctx != nullptr && kv.n_batch == 1 && kv.n_ctx == n_text_ctx && kv.T_enc == T_enc)) {
      kv.release();
      if (!kv_cache_init(&kv, m->placement.primary, n_text_ctx, T_enc, hp.dec.d_model, hp.dec.n_layers,
                         kv_element_type(s, m))) {
        log_printf(VOCRIN_LOG_ERROR, "whisper run: KV cache init failed");
        return VOCRIN_STATUS_OUT_OF_MEMORY;
      }
    }
    {
      // Filled once per window, outside the attempt loop: all attempts read the same encoder
      // output, so only the self-attention part has to start over.
      CrossKvGraph cg;
      vocrin::graph::GraphStep step;
      step.ctx_bytes = 8 * kMiB;
      step.build = [&](ggml_context* ctx, const vocrin::graph::Tap&, ggml_cgraph*& graph) {
        build_cross_kv_graph(&cg, ctx, m->weights, hp, kv, s->encoder_out.tensor, T_enc);
        graph = cg.graph;
        return VOCRIN_STATUS_OK;
      };
      step.messages = {"whisper run: ggml_init for cross_kv failed", "whisper run: ggml_backend_sched_new failed",
                       "whisper run: alloc_graph failed (cross_kv)", "whisper run: cross_kv compute failed (%d)"};
      vocrin::graph::GraphTimes t;
      const vocrin_status cst = vocrin::graph::run_step(s, step, &t);
      book(t, s->perf.cross_build, s->perf.cross_alloc, s->perf.cross_compute);
      if (cst != VOCRIN_STATUS_OK) return stop(cst);
      kv.cross_filled = true;
    }

    // Attempts.
    float no_speech = 0.0f;
    std::vector<int32_t> kept_tokens, kept_text;
    // Reads the first temperature directly, so the schedule must hold at least one entry.
    float kept_temp = temps[0], kept_cr = 0.0f, kept_avg = 0.0f;
    int kept_index = 0;
    bool skipped = false;
    for (size_t k = 0; k < temps.size(); ++k) {
      const float T = temps[k];
      // Resetting the lengths is enough to start over; old self-attention rows are overwritten,
      // and the cross-attention rows stay valid.
      kv.n_past = kv.n_kv = 0;
      std::vector<int32_t> toks, texts;
      DecoderKvGraph pg;
      vocrin::graph::GraphStep prompt;
      prompt.ctx_bytes = 16 * kMiB;
      prompt.build = [&](ggml_context* ctx, const vocrin::graph::Tap& tap, ggml_cgraph*& graph) {
        build_decoder_kv_graph(&pg, ctx, m->weights, hp, kv, len_D, 0, T_enc, P, false, s->decoder_use_flash, tap);
        graph = pg.taps.logits_raw != nullptr ? pg.graph : nullptr;
        return VOCRIN_STATUS_OK;
      };
      prompt.inputs = [&] {
        ggml_backend_tensor_set(pg.token_ids, D.data(), 0, D.size() * sizeof(int32_t));
        std::vector<int32_t> pos(D.size());
        for (size_t i = 0; i < pos.size(); ++i) pos[i] = int32_t(i);
        ggml_backend_tensor_set(pg.pos_ids, pos.data(), 0, pos.size() * sizeof(int32_t));
        // Rows are prompt positions and columns are cache rows. The key length may be rounded up
        // to a multiple of P, and j < len_D keeps such padding columns hidden.
        fill_mask(pg.causal_mask, [&](int64_t i, int64_t j) { return j <= i && j < len_D; });
        fill_mask(pg.cross_mask, [&](int64_t, int64_t j) { return j < T_enc; });
      };
      if (seek == 0 && k == 0) prompt.dumps = &kDecoderDumps;
      prompt.messages.alloc = "whisper run: alloc_graph failed (prompt)";
      vocrin::graph::GraphTimes pt;
      const vocrin_status pst = vocrin::graph::run_step(s, prompt, &pt);
      book(pt, s->perf.prompt_build, s->perf.prompt_alloc, s->perf.prompt_compute);
      if (pst != 0) return stop(pst);
      kv.n_past = kv.n_kv = len_D;
      Lap lap;
      const size_t row = size_t(V) * sizeof(float);
      // The prompt is the same for every attempt, so the first one's value serves the whole
      // window. The range test keeps NO_TS - 1 a valid index into a row of V logits.
      if (k == 0 && NO_TS >= 1 && NO_TS <= V) {
        ggml_backend_tensor_get(pg.taps.logits_raw, logits.data(), row * size_t(len_P), row);
        no_speech = no_speech_prob(logits.data(), V, NO_TS - 1);
      }
      ggml_backend_tensor_get(pg.taps.logits_raw, logits.data(), row * size_t(len_D - 1), row);
      s->perf.prompt_tget.add(lap());
      // Holds a pointer to toks, so the timestamp rules see each token as soon as the loop appends
      // it.
      TimestampRuleInputs tri{&toks, want_ts, NO_TS, T0, V, EOT, max_initial_index};
      auto choose = [&](float* lp, bool first) {
        return choose_token(logits, hp, first, tri, T, rng, s->sample_scratch, lp, &s->perf);
      };
      float lp = 0.0f;
      int32_t tok = choose(&lp, true);
      int count = 1;
      double sum = lp;
      bool ended_by_eot = false;
      int p = len_D;
      ReusedStep reused;
      int max_n_kv = 0;
      if (reuse_step) {
        // Doubles from 256 until the prompt and 256 new tokens fit, then caps at the text context.
        // A prompt of 4 needs 260, which gives 512, cut to 448 when that is the context size.
        max_n_kv = 256;
        while (max_n_kv < len_D + 256) max_n_kv *= 2;
        max_n_kv = std::min(max_n_kv, n_text_ctx);
        if (vocrin_status st = prepare_step_graph(s, m, max_n_kv, len_D, T_enc, &reused); st != 0) return stop(st);
      }
      // A one-token graph built for position p, its logits row into `logits`.
      auto rebuilt_step = [&](int it) -> vocrin_status {
        DecoderKvGraph sg;
        vocrin::graph::GraphStep step;
        step.ctx_bytes = 4 * kMiB;
        step.decoder_step = true;
        step.build = [&](ggml_context* ctx, const vocrin::graph::Tap& tap, ggml_cgraph*& graph) {
          build_decoder_kv_graph(&sg, ctx, m->weights, hp, kv, 1, p, T_enc, P, true, s->decoder_use_flash, tap);
          graph = sg.out != nullptr ? sg.graph : nullptr;
          return VOCRIN_STATUS_OK;
        };
        step.inputs = [&] {
          ggml_backend_tensor_set(sg.token_ids, &tok, 0, sizeof tok);
          ggml_backend_tensor_set(sg.pos_ids, &p, 0, sizeof p);
          // The single row belongs to position p, so it sees the cache rows 0 to p, itself
          // included.
          fill_mask(sg.causal_mask, [&](int64_t, int64_t j) { return j <= p; });
          fill_mask(sg.cross_mask, [&](int64_t, int64_t j) { return j < T_enc; });
        };
        // Pass 0 feeds the first generated token, so pass 19 yields the logits of generated token
        // 20, counted from zero.
        if (it == 19 && seek == 0 && k == 0) step.dumps = &kStep20Dumps;
        vocrin::graph::GraphTimes st;
        const vocrin_status sst = vocrin::graph::run_step(s, step, &st);
        book(st, s->perf.step_build, s->perf.step_alloc, s->perf.step_compute);
        if (sst != 0) return sst;
        kv.n_past = kv.n_kv = p + 1;
        // Restarts the timing, so that step_tget covers only the read below and not the graph run
        // already booked.
        lap();
        ggml_backend_tensor_get(sg.out, logits.data(), 0, row);
        s->perf.step_tget.add(lap());
        return VOCRIN_STATUS_OK;
      };
      for (int it = 0; it < 256; ++it) {
        if (tok == EOT) {
          ended_by_eot = true;
          break;
        }
        if (aborted(s)) {
          finish_run(s, decoding_started, decode_start, text_tokens, m, want_ts, all_tokens, T0);
          return VOCRIN_STATUS_ABORTED;
        }
        // Stored before the length checks, so a token that no longer fits the cache is still part
        // of the result. The end token never gets here.
        toks.push_back(tok);
        if (is_text_token(tok, T0, V)) texts.push_back(tok);
        if (p >= n_text_ctx) break;
        if (reuse_step && p >= max_n_kv) {
          log_printf(VOCRIN_LOG_INFO, "whisper run: hit max_n_kv=%d at n_past=%d", max_n_kv, p);
          break;
        }
        const vocrin_status sst = reuse_step ? reused_step(s, &reused, tok, p, &logits) : rebuilt_step(it);
        if (sst != 0) return stop(sst);
        tok = choose(&lp, false);
        ++count;
        sum += lp;
        ++p;
      }
      // The compression ratio is taken with the end token included, while the kept tokens stay
      // without it.
      std::vector<int32_t> scored = toks;
      if (ended_by_eot) scored.push_back(EOT);
      const float cr = compression_ratio(scored, V);
      const float avg = static_cast<float>(sum / count);
      // Stored before the verdict, so if no temperature is accepted the last attempt is the one
      // used.
      kept_tokens = toks;
      kept_text = texts;
      kept_temp = T;
      kept_cr = cr;
      kept_avg = avg;
      kept_index = int(k);
      const Verdict v = attempt_verdict(avg, cr, no_speech, th);
      if (v == Verdict::no_speech) {
        skipped = true;
        break;
      }
      if (v == Verdict::accept) break;
    }

    // Window result.
    if (skipped) kept_tokens.clear(), kept_text.clear();
    vocrin_whisper_chunk_trace tr;
    vocrin_whisper_chunk_trace_init(&tr);
    // One frame counts as 10 ms, so seek = 3000 starts at 30000 ms.
    tr.start_ms = int64_t(seek) * 10;
    tr.end_ms = int64_t(seek + w) * 10;
    tr.temperature = kept_temp;
    tr.compression_ratio = kept_cr;
    tr.avg_logprob = kept_avg;
    tr.no_speech_prob = no_speech;
    tr.is_silence = skipped ? 1 : 0;
    tr.temperature_index = kept_index;
    s->chunk_traces.push_back(tr);
    // A window decoded at 0.5 or above turns conditioning off for the next one. The history stays,
    // so a later, cooler window can bring it back into use.
    condition = ext.condition_on_prev_tokens != 0 && kept_temp < 0.5f;
    SegmentSplit split = build_segments(kept_tokens, m->tok, int64_t(seek) * 10, w, want_ts, T0, V);
    for (auto& seg : split.segments) s->segments.push_back(std::move(seg));
    if (!skipped)
      for (auto& sl : split.slices) history.push_back(std::move(sl));
    all_tokens.insert(all_tokens.end(), kept_tokens.begin(), kept_tokens.end());
    text_tokens.insert(text_tokens.end(), kept_text.begin(), kept_text.end());
    // The next window starts where the split ended, so speech cut off at the edge can be decoded
    // again: an advance of 2600 out of 3000 frames moves seek by 2600. Silent windows, and splits
    // without an advance, skip all w frames.
    seek += (split.advance >= 1 && !skipped) ? split.advance : w;
  }
  finish_run(s, decoding_started, decode_start, text_tokens, m, want_ts, all_tokens, T0);
  return VOCRIN_STATUS_OK;
}

}  // namespace vocrin::whisper
