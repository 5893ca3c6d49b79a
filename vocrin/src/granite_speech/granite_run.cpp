// Granite Speech runs: the prompt by variant and task in the chat or plain layout, features,
// encoder and projector, one prefill with the audio embeddings spliced in, greedy steps over a
// cache rounded to 256 positions, and batches decoded together.
#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>

#include "core/backend_select.h"
#include "core/debug_dump.h"
#include "core/graph/compute.h"
#include "core/graph_common.h"
#include "core/logging.h"
#include "core/workers.h"
#include "granite_speech/granite.h"

namespace vocrin::granite {
namespace {

constexpr size_t kMiB = 1024 * 1024;
constexpr int32_t kOutputRoom = 256;
constexpr const char* kWho = "granite";

const GraniteModel* model_of(const vocrin_session* s) { return static_cast<const GraniteModel*>(s->model); }

bool usable(const GraniteSession* s) {
  return s != nullptr && s->model != nullptr && !s->model->placement.backends.empty() &&
         model_of(s)->frontend != nullptr;
}

void dump_graph(ggml_tensor* t, const char* name, const char* stage) {
  if (t != nullptr) debug::dump_tensor(name, t, stage);
}

const char* target_name(const std::string& target) {
  std::string t;
  for (unsigned char c : target) t += char(std::tolower(c));
  static const struct {
    const char* name;
    std::vector<const char*> codes;
  } table[] = {
      {"German", {"de", "ger", "deu", "german"}},
      {"French", {"fr", "fra", "fre", "french"}},
      {"Spanish", {"es", "spa", "spanish"}},
      {"Portuguese", {"pt", "por", "portuguese"}},
      {"Japanese", {"ja", "jpn", "japanese"}},
      {"Italian", {"it", "ita", "italian"}},
      {"Mandarin", {"zh", "zh-cn", "cmn", "mandarin", "chinese"}},
      {"English", {"en", "eng", "english"}},
  };
  for (const auto& row : table)
    for (const char* c : row.codes)
      if (t == c) return row.name;
  return nullptr;
}

struct Audio {
  std::vector<float> embeddings;  // n rows of the decoder width
  int32_t n = 0;
};

// Features (already in `features`, T rows) through the encoder and the projector into `out`.
vocrin_status encode(GraniteSession* s, const GraniteModel* m, const std::vector<float>& features, int32_t T,
                     Audio* out, int64_t* compute_us, bool quiet) {
  const Hparams& hp = m->hparams;
  const bool dumping = debug::dump_active();
  EncoderGraph eg;
  graph::GraphStep step;
  step.ctx_bytes = 32 * kMiB;
  step.build = [&](ggml_context* ctx, const graph::Tap&, ggml_cgraph*& gf) {
    eg = build_encoder_graph(ctx, m->weights, hp, T);
    if (eg.graph == nullptr || eg.out == nullptr) return VOCRIN_STATUS_GGUF_LOAD_ERROR;
    gf = eg.graph;
    return VOCRIN_STATUS_OK;
  };
  step.inputs = [&] {
    ggml_backend_tensor_set(eg.mel, features.data(), 0, ggml_nbytes(eg.mel));
    const std::vector<int32_t> rows = rel_pos_rows(hp.enc.context_size, hp.enc.max_pos_emb);
    ggml_backend_tensor_set(eg.pos_rows, rows.data(), 0, rows.size() * sizeof(int32_t));
    const size_t C2 = size_t(hp.enc.context_size) * size_t(hp.enc.context_size);
    std::vector<float> mask(C2 * size_t(eg.blocks), 0.0f);
    if (eg.last_valid > 0 && eg.last_valid < hp.enc.context_size) {
      const std::vector<float> last = last_block_mask(hp.enc.context_size, eg.last_valid);
      std::copy(last.begin(), last.end(), mask.begin() + long(C2 * size_t(eg.blocks - 1)));
    }
    ggml_backend_tensor_set(eg.mask, mask.data(), 0, mask.size() * sizeof(float));
    if (eg.zero_pad != nullptr) {
      const std::vector<float> zeros(size_t(ggml_nelements(eg.zero_pad)), 0.0f);
      ggml_backend_tensor_set(eg.zero_pad, zeros.data(), 0, zeros.size() * sizeof(float));
    }
  };
  if (!quiet)
    step.messages = {"granite run: compute context allocation failed — out of memory.",
                     "granite run: ggml_backend_sched_new failed",
                     "granite run: encoder graph allocation failed — out of memory.",
                     "granite run: encoder graph compute failed (%d)"};
  else
    step.messages = {"granite encode_one: compute context allocation failed — out of memory.", nullptr,
                     "granite encode_one: encoder graph allocation failed — out of memory.", nullptr};
  graph::GraphTimes t;
  if (vocrin_status st = graph::run_step(s, step, &t); st != VOCRIN_STATUS_OK) return st;
  *compute_us += t.compute_us;
  if (dumping)
    for (const auto& [name, tensor] : eg.dumps) dump_graph(tensor, name.c_str(), "encoder");
  std::vector<float> enc(size_t(ggml_nelements(eg.out)));
  ggml_backend_tensor_get(eg.out, enc.data(), 0, enc.size() * sizeof(float));
  if (dumping) dump_graph(eg.out, "enc.out", "encoder");

  ProjectorGraph pg;
  graph::GraphStep proj;
  proj.ctx_bytes = 16 * kMiB;
  proj.build = [&](ggml_context* ctx, const graph::Tap&, ggml_cgraph*& gf) {
    pg = build_projector_graph(ctx, m->weights, hp, T);
    if (pg.graph == nullptr || pg.out == nullptr) return VOCRIN_STATUS_GGUF_LOAD_ERROR;
    gf = pg.graph;
    return VOCRIN_STATUS_OK;
  };
  proj.inputs = [&] {
    ggml_backend_tensor_set(pg.enc, enc.data(), 0, enc.size() * sizeof(float));
    if (pg.pad != nullptr) {
      const std::vector<float> zeros(size_t(ggml_nelements(pg.pad)), 0.0f);
      ggml_backend_tensor_set(pg.pad, zeros.data(), 0, zeros.size() * sizeof(float));
    }
  };
  if (!quiet)
    proj.messages = {"granite run: projector compute context allocation failed — out of memory.",
                     "granite run: ggml_backend_sched_new failed",
                     "granite run: projector graph allocation failed — out of memory.",
                     "granite run: projector graph compute failed (%d)"};
  else
    proj.messages = {"granite encode_one: projector compute context allocation failed — out of memory.", nullptr,
                     "granite encode_one: projector graph allocation failed — out of memory.", nullptr};
  if (vocrin_status st = graph::run_step(s, proj, &t); st != VOCRIN_STATUS_OK) return st;
  *compute_us += t.compute_us;
  if (dumping) {
    dump_graph(pg.qformer_out, "proj.qformer.out", "projector");
    dump_graph(pg.out, "proj.out", "projector");
  }
  out->n = pg.n_audio;
  out->embeddings.resize(size_t(ggml_nelements(pg.out)));
  ggml_backend_tensor_get(pg.out, out->embeddings.data(), 0, out->embeddings.size() * sizeof(float));
  return VOCRIN_STATUS_OK;
}

std::vector<int32_t> decoder_input(const std::vector<int32_t>& prefix, int32_t n_audio,
                                   const std::vector<int32_t>& suffix) {
  std::vector<int32_t> ids = prefix;
  ids.insert(ids.end(), size_t(std::max(n_audio, 0)), 0);
  ids.insert(ids.end(), suffix.begin(), suffix.end());
  return ids;
}

int64_t audio_ms_of(const Hparams& hp, int32_t n_samples) {
  return hp.fe.sample_rate > 0 ? int64_t(n_samples) * 1000 / hp.fe.sample_rate : 0;
}

// L = min(K, need) rounded up to a multiple of 256.
int32_t cache_length(int32_t K, int32_t need) {
  const int64_t L = std::min<int64_t>(K, need);
  return int32_t((L + 255) / 256 * 256);
}

}  // namespace

int32_t context_limit(const vocrin_session* s, const Hparams& hp) {
  const int32_t P = hp.dec.max_position_embeddings;
  return s->n_ctx > 0 && s->n_ctx < P ? s->n_ctx : P;
}

vocrin_status build_prompt(const GraniteModel* m, const vocrin_run_params* params, std::vector<int32_t>* prefix,
                           std::vector<int32_t>* suffix) {
  if (m == nullptr || prefix == nullptr || suffix == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  prefix->clear();
  suffix->clear();
  const std::string& variant = m->hparams.variant;
  std::string instruction = variant == "granite-speech-4.1-2b"
                                ? "transcribe the speech with proper punctuation and capitalization."
                            : variant == "granite-speech-4.1-2b-plus"
                                ? " can you transcribe the speech into a written format?"
                                : "can you transcribe the speech into a written format?";
  if (params != nullptr) {
    if (params->task == VOCRIN_TASK_TRANSLATE) {
      if (params->target_language == nullptr || params->target_language[0] == '\0') {
        log_printf(VOCRIN_LOG_ERROR, "granite: translate task requires --target-language");
        return VOCRIN_STATUS_INVALID_ARGUMENT;
      }
      const char* name = target_name(params->target_language);
      if (name == nullptr) {
        log_printf(VOCRIN_LOG_ERROR, "granite: target_language '%s' is not advertised", params->target_language);
        return VOCRIN_STATUS_INVALID_ARGUMENT;
      }
      instruction = std::string("can you translate the speech into ") + name + "?";
    } else if (params->timestamps == VOCRIN_TIMESTAMPS_WORD) {
      if (diarize_requested(m, params)) {
        log_printf(VOCRIN_LOG_ERROR,
                   "granite: diarize=ON and timestamps=word are mutually exclusive tasks; request one or the other");
        return VOCRIN_STATUS_INVALID_ARGUMENT;
      }
      instruction =
          " Timestamps: Transcribe the speech. After each word, add a timestamp tag showing the end time in "
          "centiseconds, e.g. hello [T:45] world [T:82]";
    } else if (diarize_requested(m, params)) {
      instruction =
          " Speaker attribution: Transcribe and denote who is speaking by adding [Speaker 1]: and [Speaker 2]: tags "
          "before speaker turns.";
    }
  }
  const Tokenizer& tok = m->tok;
  const SpecialTokens& sp = m->special;
  auto add = [&](std::vector<int32_t>* to, const std::string& text) {
    std::vector<int32_t> ids;
    const vocrin_status st = tok.encode(text, ids);
    if (st == VOCRIN_STATUS_OK) to->insert(to->end(), ids.begin(), ids.end());
    return st;
  };
  const bool chat = m->chat_template.find("<|start_of_role|>") != std::string::npos && sp.start_of_role >= 0 &&
                    sp.end_of_role >= 0;
  if (chat) {
    const std::string system = variant == "granite-speech-4.1-2b-plus"
                                   ? "Knowledge Cutoff Date: April 2024.\nToday's Date: December 19, 2024.\nYou are "
                                     "Granite, developed by IBM. You are a helpful AI assistant"
                                   : "You are a helpful assistant. Please ensure responses are professional, accurate, "
                                     "and safe.";
    auto role = [&](std::vector<int32_t>* to, const char* name) {
      to->push_back(sp.start_of_role);
      const vocrin_status st = add(to, name);
      to->push_back(sp.end_of_role);
      return st;
    };
    vocrin_status st = role(prefix, "system");
    if (st == VOCRIN_STATUS_OK) st = add(prefix, system);
    if (st == VOCRIN_STATUS_OK) prefix->push_back(sp.end_of_text);
    if (st == VOCRIN_STATUS_OK) st = add(prefix, "\n");
    if (st == VOCRIN_STATUS_OK) st = role(prefix, "user");
    if (st == VOCRIN_STATUS_OK) st = add(suffix, instruction);
    if (st == VOCRIN_STATUS_OK) suffix->push_back(sp.end_of_text);
    if (st == VOCRIN_STATUS_OK) st = add(suffix, "\n");
    if (st == VOCRIN_STATUS_OK) st = role(suffix, "assistant");
    return st;
  }
  if (vocrin_status st = add(prefix, "USER: "); st != VOCRIN_STATUS_OK) {
    log_printf(VOCRIN_LOG_ERROR, "granite: tokenize(prefix) failed");
    return st;
  }
  if (vocrin_status st = add(suffix, instruction + "\n ASSISTANT:"); st != VOCRIN_STATUS_OK) {
    log_printf(VOCRIN_LOG_ERROR, "granite: tokenize(suffix) failed");
    return st;
  }
  return VOCRIN_STATUS_OK;
}

vocrin_status run(vocrin_session* session, const float* pcm, int32_t n_samples, const vocrin_run_params* params) {
  auto* s = dynamic_cast<GraniteSession*>(session);
  if (s == nullptr || pcm == nullptr || n_samples < 1 || s->model == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  debug::dump_dir_enabled();
  const GraniteModel* m = model_of(s);
  if (m->frontend == nullptr) {
    log_printf(VOCRIN_LOG_ERROR, "granite run: model has no MelFrontend");
    return VOCRIN_STATUS_INVALID_ARGUMENT;
  }
  if (!usable(s)) return VOCRIN_STATUS_INVALID_ARGUMENT;
  const Hparams& hp = m->hparams;
  graph::Lap lap;
  int32_t T = 0;
  if (vocrin_status st = compute_features(*m->frontend, pcm, n_samples, s->n_threads, &s->features, &T);
      st != VOCRIN_STATUS_OK) {
    log_printf(VOCRIN_LOG_ERROR, "granite run: mel/stack failed (%s)", vocrin_status_string(st));
    return st;
  }
  s->phase_us[0] = lap();
  const bool dumping = debug::dump_active();
  if (dumping) {
    const int64_t shape[2] = {T, hp.enc.input_dim};
    debug::dump_host_f32("enc.mel.in", s->features.data(), s->features.size(), shape, 2, "encoder");
  }
  if (graph::abort_requested(s)) return VOCRIN_STATUS_ABORTED;
  Audio audio;
  int64_t enc_us = 0;
  if (vocrin_status st = encode(s, m, s->features, T, &audio, &enc_us, false); st != VOCRIN_STATUS_OK) return st;
  s->phase_us[1] = enc_us;
  s->audio = std::move(audio.embeddings);
  s->n_audio = audio.n;
  lap();

  std::vector<int32_t> prefix, suffix;
  if (vocrin_status st = build_prompt(m, params, &prefix, &suffix); st != VOCRIN_STATUS_OK) return st;
  const std::vector<int32_t> ids = decoder_input(prefix, s->n_audio, suffix);
  const int32_t T_prompt = int32_t(ids.size()), K = context_limit(s, hp), N = s->n_audio;
  if (K < T_prompt + kOutputRoom) {
    log_printf(VOCRIN_LOG_ERROR,
               "granite run: input too long — %d audio + %d prompt tokens leave no room for output within the "
               "%d-token context (need %d). Shorten the audio (see vocrin_capabilities.max_audio_ms) or split it into "
               "segments.",
               N, T_prompt - N, K, T_prompt + kOutputRoom);
    return VOCRIN_STATUS_INPUT_TOO_LONG;
  }
  const int32_t budget = causal_lm::generation_budget(m->ms_per_audio_token, N, K - T_prompt);
  const int32_t L = cache_length(K, T_prompt + budget);
  const auto& d = hp.dec;
  if (s->kv.buffer == nullptr || s->kv.n_ctx < L) {
    s->kv.release();
    if (!causal_lm::kv_init(&s->kv, m->placement.primary, L, d.n_kv_heads, d.head_dim, d.n_layers,
                            s->kv_type == 1 ? 0 : 1)) {
      log_printf(VOCRIN_LOG_ERROR,
                 "granite run: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers) — out of "
                 "memory. Lower vocrin_session_params.n_ctx or shorten the audio.",
                 L, d.n_kv_heads, d.head_dim, d.n_layers);
      return VOCRIN_STATUS_OUT_OF_MEMORY;
    }
  }
  if (s->kv.n_ctx < T_prompt) {
    log_printf(VOCRIN_LOG_ERROR, "granite run: T_prompt=%d exceeds kv.n_ctx=%d", T_prompt, s->kv.n_ctx);
    return VOCRIN_STATUS_INPUT_TOO_LONG;
  }

  causal_lm::PrefillGraph pg;
  causal_lm::PrefillSpec spec;
  spec.T = T_prompt;
  spec.A = N;
  spec.prefix = int32_t(prefix.size());
  spec.suffix = int32_t(suffix.size());
  spec.flash = s->decoder_use_flash;
  spec.reduce_last = !dumping;
  graph::GraphStep pre;
  pre.ctx_bytes = 64 * kMiB;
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
  pre.messages = {"granite run: decoder compute context allocation failed — out of memory.",
                  "granite run: ggml_backend_sched_new failed",
                  "granite run: decoder prefill graph allocation failed — out of memory.",
                  "granite run: decoder prefill compute failed (%d)"};
  graph::GraphTimes pt;
  if (vocrin_status st = graph::run_step(s, pre, &pt); st != VOCRIN_STATUS_OK) return st;
  s->phase_us[2] = pt.compute_us;
  s->kv.n_used = s->kv.n_past = T_prompt;
  if (dumping) {
    char mid[48], last[48];
    std::snprintf(mid, sizeof mid, "dec.block.%d.out", d.n_layers / 2);
    std::snprintf(last, sizeof last, "dec.block.%d.out", d.n_layers - 1);
    dump_graph(pg.embedded, "dec.audio_injected", "decoder");
    dump_graph(pg.layer0, "dec.block.0.out", "decoder");
    if (d.n_layers / 2 >= 1) dump_graph(pg.layer_mid, mid, "decoder");
    if (d.n_layers > 1) dump_graph(pg.layer_last, last, "decoder");
    dump_graph(pg.before_head, "dec.out_before_head", "decoder");
    dump_graph(pg.logits, "dec.logits_raw", "decoder");
  }
  std::vector<float> logits(size_t(ggml_nelements(pg.logits)));
  ggml_backend_tensor_get(pg.logits, logits.data(), 0, logits.size() * sizeof(float));
  std::vector<int32_t> tokens{causal_lm::greedy_token(logits.data(), logits.size())};

  // G steps at most; the token of the last step is not kept, nor is the end id.
  const int32_t G = std::min({K - T_prompt, budget, s->kv.n_ctx - T_prompt});
  const int32_t eos = hp.eos_id;
  if (G > 0 && tokens.back() != eos) {
    if (!graph::reset_compute_ctx(s, 32 * kMiB)) return VOCRIN_STATUS_OUT_OF_MEMORY;
    const causal_lm::StepGraph sg =
        causal_lm::build_step_graph(s->compute_ctx, m->dec, s->kv, s->kv.n_ctx, s->decoder_use_flash);
    if (sg.graph == nullptr || sg.argmax == nullptr) return VOCRIN_STATUS_GGUF_LOAD_ERROR;
    if (!graph::ensure_scheduler(s)) {
      log_printf(VOCRIN_LOG_ERROR, "granite run: ggml_backend_sched_new failed");
      return VOCRIN_STATUS_BACKEND_ERROR;
    }
    ggml_backend_sched_reset(s->sched);
    if (!ggml_backend_sched_alloc_graph(s->sched, sg.graph)) {
      log_printf(VOCRIN_LOG_ERROR, "granite run: decode step graph allocation failed — out of memory.");
      return VOCRIN_STATUS_OUT_OF_MEMORY;
    }
    set_backend_threads(s->sched, s->n_threads);
    if (vocrin_status st = causal_lm::greedy_steps(s, sg, T_prompt, G + 1, eos, &tokens, kWho);
        st != VOCRIN_STATUS_OK)
      return st;
    s->kv.n_used = s->kv.n_past = T_prompt + int32_t(tokens.size()) - 1;
  }
  const bool ended = tokens.back() == eos;
  tokens.pop_back();  // the end id, or the token past the last step
  if (!ended) {
    s->truncated = 1;
    log_printf(VOCRIN_LOG_WARN,
               "granite run: output truncated at %d tokens — decode reached the generation budget before "
               "end-of-stream; the transcript may be incomplete.",
               int(tokens.size()));
  }
  const std::string text = m->tok.decode(tokens.data(), tokens.size());
  s->valid = true;
  finish_result(m, params, text, audio_ms_of(hp, n_samples), s);
  return s->truncated ? VOCRIN_STATUS_OUTPUT_TRUNCATED : VOCRIN_STATUS_OK;
}

namespace {

vocrin_status run_sequential(GraniteSession* s, const float* const* pcm, const int32_t* n, int32_t count,
                             const vocrin_run_params* params) {
  for (int32_t i = 0; i < count; ++i) {
    if (graph::abort_requested(s)) return VOCRIN_STATUS_ABORTED;
    RunResult r;
    r.status = VOCRIN_STATUS_INVALID_ARGUMENT;
    if (pcm[i] != nullptr && n[i] >= 1) {
      s->reset_result();
      s->aborted = s->truncated = 0;
      const vocrin_status st = run(s, pcm[i], n[i], params);
      // A truncated run keeps the text it made, as the batched way does.
      if (st == VOCRIN_STATUS_OK || st == VOCRIN_STATUS_OUTPUT_TRUNCATED) r = snapshot_result(s, st);
      else r.status = st;
    }
    s->batch_results.push_back(std::move(r));
  }
  return VOCRIN_STATUS_OK;
}

vocrin_status run_together(GraniteSession* s, const float* const* pcm, const int32_t* n, int32_t B,
                           const vocrin_run_params* params) {
  const GraniteModel* m = model_of(s);
  const Hparams& hp = m->hparams;
  const auto& d = hp.dec;
  std::vector<int32_t> prefix, suffix;
  if (build_prompt(m, params, &prefix, &suffix) != VOCRIN_STATUS_OK) return VOCRIN_STATUS_INVALID_ARGUMENT;
  const int32_t K = context_limit(s, hp), h = d.hidden_size;
  const size_t nb = size_t(B);
  std::vector<std::vector<float>> features(nb);
  std::vector<Audio> audio(nb);
  std::vector<int32_t> frames(nb, 0);
  std::vector<vocrin_status> status(nb, VOCRIN_STATUS_INVALID_ARGUMENT);
  std::vector<bool> active(nb, false);
  std::vector<std::vector<int32_t>> prompts(nb);
  graph::Lap lap;
  const int32_t threads = s->n_threads >= 1 ? s->n_threads : resolve_threads(8);
  parallel_for(B, threads, [&](int32_t b) {
    if (pcm[b] == nullptr || n[b] < 1) return true;
    int32_t T = 0;
    if (compute_features(*m->frontend, pcm[b], n[b], 1, &features[size_t(b)], &T) == VOCRIN_STATUS_OK)
      frames[size_t(b)] = T;
    return true;
  });
  const int64_t mel_us = lap();
  int64_t enc_us = 0;
  for (int32_t b = 0; b < B; ++b) {
    if (graph::abort_requested(s)) return VOCRIN_STATUS_ABORTED;
    const size_t i = size_t(b);
    if (frames[i] < 1) continue;
    if (encode(s, m, features[i], frames[i], &audio[i], &enc_us, true) != VOCRIN_STATUS_OK) continue;
    prompts[i] = decoder_input(prefix, audio[i].n, suffix);
    const int32_t T = int32_t(prompts[i].size());
    if (K < T + kOutputRoom) {
      log_printf(VOCRIN_LOG_ERROR,
                 "granite run_batch: utterance %d input too long — %d audio + %d prompt tokens leave no room for "
                 "output within the %d-token context (need %d). Shorten the audio (see vocrin_capabilities.max_audio_ms) "
                 "or split it.",
                 b, audio[i].n, T - audio[i].n, K, T + kOutputRoom);
      status[i] = VOCRIN_STATUS_INPUT_TOO_LONG;
      prompts[i].clear();
      continue;
    }
    active[i] = true;
  }
  const int32_t n_active = int32_t(std::count(active.begin(), active.end(), true));
  if (n_active == 0) {
    for (int32_t b = 0; b < B; ++b) {
      RunResult r;
      r.status = status[size_t(b)];
      s->batch_results.push_back(std::move(r));
    }
    return VOCRIN_STATUS_OK;
  }
  int32_t Tmax = 0, Nmax = 1;
  for (int32_t b = 0; b < B; ++b)
    if (active[size_t(b)]) {
      Tmax = std::max(Tmax, int32_t(prompts[size_t(b)].size()));
      Nmax = std::max(Nmax, audio[size_t(b)].n);
    }
  const int32_t budget = causal_lm::generation_budget(m->ms_per_audio_token, Nmax, K - Tmax);
  const int32_t cap = causal_lm::pow2_capacity(Tmax + budget, K);
  if (!causal_lm::ensure_batched_cache(&s->kv_batched, &s->batched_n, &s->batched_cap, m->placement.primary, B, cap,
                                       d.n_kv_heads, d.head_dim, d.n_layers, s->kv_type == 1 ? 0 : 1)) {
    log_printf(VOCRIN_LOG_ERROR,
               "granite run_batch: batched KV cache allocation failed (n_ctx=%d, batch=%d) — out of memory.", cap, B);
    return VOCRIN_STATUS_OUT_OF_MEMORY;
  }
  lap();

  causal_lm::BatchedPrefillGraph pg;
  graph::GraphStep pre;
  pre.ctx_bytes = 64 * kMiB;
  pre.build = [&](ggml_context* ctx, const graph::Tap&, ggml_cgraph*& gf) {
    pg = causal_lm::build_prefill_graph_batched(ctx, m->dec, s->kv_batched, Tmax, B, s->decoder_use_flash);
    if (pg.graph == nullptr || pg.argmax == nullptr) return VOCRIN_STATUS_GGUF_LOAD_ERROR;
    gf = pg.graph;
    return VOCRIN_STATUS_OK;
  };
  pre.inputs = [&] {
    std::vector<const float*> rows(nb, nullptr);
    std::vector<int32_t> at(nb, int32_t(prefix.size())), count(nb, 0);
    for (int32_t b = 0; b < B; ++b)
      if (active[size_t(b)]) {
        rows[size_t(b)] = audio[size_t(b)].embeddings.data();
        count[size_t(b)] = audio[size_t(b)].n;
      }
    causal_lm::set_prefill_batched_inputs(pg, h, Tmax, prompts, rows, at, count);
  };
  pre.messages = {"granite run_batch: prefill compute context allocation failed — out of memory.",
                  "granite run: ggml_backend_sched_new failed",
                  "granite run_batch: batched prefill graph allocation failed — out of memory.", nullptr};
  graph::GraphTimes pt;
  if (vocrin_status st = graph::run_step(s, pre, &pt); st != VOCRIN_STATUS_OK) return st;
  const int64_t prefill_us = lap();
  std::vector<int32_t> first(nb, 0);
  ggml_backend_tensor_get(pg.argmax, first.data(), 0, first.size() * sizeof(int32_t));

  if (!graph::reset_compute_ctx(s, 32 * kMiB)) {
    log_printf(VOCRIN_LOG_ERROR, "granite run_batch: step compute context allocation failed — out of memory.");
    return VOCRIN_STATUS_OUT_OF_MEMORY;
  }
  EncDecStepIO io;
  if (!causal_lm::build_step_graph_batched(s->compute_ctx, m->dec, s->kv_batched, cap, B, s->decoder_use_flash, &io))
    return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  if (!graph::ensure_scheduler(s)) return VOCRIN_STATUS_BACKEND_ERROR;
  ggml_backend_sched_reset(s->sched);
  if (!ggml_backend_sched_alloc_graph(s->sched, io.graph)) {
    log_printf(VOCRIN_LOG_ERROR, "granite run_batch: batched step graph allocation failed — out of memory.");
    return VOCRIN_STATUS_OUT_OF_MEMORY;
  }
  set_backend_threads(s->sched, s->n_threads);
  causal_lm::DecodeState state;
  state.active = active;
  state.token = first;
  state.position.assign(nb, 0);
  std::vector<std::vector<int32_t>> tokens(nb);
  for (int32_t b = 0; b < B; ++b)
    if (active[size_t(b)]) {
      state.position[size_t(b)] = int32_t(prompts[size_t(b)].size());
      tokens[size_t(b)] = {first[size_t(b)]};
    }
  causal_lm::DecodeStats stats;
  std::vector<bool> truncated;
  if (vocrin_status st = causal_lm::batched_greedy_decode(s, s->sched, io, B, cap, hp.eos_id, budget, &state, &tokens,
                                                           &stats, &truncated);
      st != VOCRIN_STATUS_OK)
    return st;
  const int64_t step_us = lap();
  if (env_flag("VOCRIN_PERF_DEBUG")) {
    size_t longest = 0;
    for (const auto& t : tokens) longest = std::max(longest, t.size());
    log_printf(VOCRIN_LOG_DEBUG,
               "granite run_batch: n=%d max_n_kv=%d steps=%d max_T_prompt=%d n_audio_max=%d\n  mel=%.1fms "
               "enc+proj=%.1fms (serial x%d)  prefill=%.1fms (batched)  step_loop=%.1fms (%.2fms/step, batched)",
               B, cap, int(longest), Tmax, Nmax, double(mel_us) / 1000.0, double(enc_us) / 1000.0, B,
               double(prefill_us) / 1000.0, double(step_us) / 1000.0,
               longest > 0 ? double(step_us) / 1000.0 / double(longest) : 0.0);
  }
  const int64_t share = std::max(n_active, 1);
  for (int32_t b = 0; b < B; ++b) {
    const size_t i = size_t(b);
    RunResult r;
    if (!active[i]) {
      r.status = status[i];
      s->batch_results.push_back(std::move(r));
      continue;
    }
    std::vector<int32_t>& t = tokens[i];
    if (!t.empty() && t.back() == hp.eos_id) t.pop_back();
    r.valid = true;
    finish_batch_result(m, params, m->tok.decode(t.data(), t.size()), audio_ms_of(hp, n[b]), &r);
    r.status = VOCRIN_STATUS_OK;
    if (i < truncated.size() && truncated[i]) {
      r.status = VOCRIN_STATUS_OUTPUT_TRUNCATED;
      s->truncated = 1;
    }
    r.phase_us[0] = mel_us / share;
    r.phase_us[1] = enc_us / share;
    r.phase_us[2] = step_us / share;
    s->batch_results.push_back(std::move(r));
  }
  return VOCRIN_STATUS_OK;
}

}  // namespace

vocrin_status run_batch(vocrin_session* session, const float* const* pcm, const int32_t* n_samples,
                        int32_t n_utterances, const vocrin_run_params* params) {
  auto* s = dynamic_cast<GraniteSession*>(session);
  if (s == nullptr || pcm == nullptr || n_samples == nullptr || n_utterances < 1 || !usable(s))
    return VOCRIN_STATUS_INVALID_ARGUMENT;
  debug::dump_dir_enabled();
  if (s->decoder_use_flash && n_utterances >= 2 && !debug::dump_active())
    return run_together(s, pcm, n_samples, n_utterances, params);
  return run_sequential(s, pcm, n_samples, n_utterances, params);
}

}  // namespace vocrin::granite
