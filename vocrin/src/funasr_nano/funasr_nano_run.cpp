// FunASR-Nano transcription: filterbank frames, the encoder and adaptor graphs, the chat prompt
// with the instruction and the audio rows, one prefill graph, greedy steps through one reused step
// graph; and the batch, encoded one by one and decoded together.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/debug_dump.h"
#include "core/graph/blocks/conv.h"
#include "core/graph/compute.h"
#include "core/graph_common.h"
#include "core/logging.h"
#include "core/workers.h"
#include "funasr_nano/funasr_nano.h"

namespace vocrin::funasr_nano {

namespace {

constexpr size_t kMiB = 1024 * 1024;
constexpr int32_t kGenerationReserve = 256;
constexpr char kImStart[] = "<|im_start|>";
constexpr char kImEnd[] = "<|im_end|>";

// A dump is written under its tensor's name with its stage label.
struct Stage {
  std::string name, stage;
};

// The first, middle (K / 2) and last layer outputs of a stack of K layers: one name a layer.
void stack_stages(std::vector<Stage>* out, const char* stack, const char* stage, size_t K) {
  for (size_t i = 0; i < K; ++i) {
    const char* which = i == 0 ? "0" : i == K / 2 ? "mid" : i + 1 == K ? "last" : nullptr;
    if (which == nullptr) continue;
    out->push_back({std::string(stack) + "." + std::to_string(i) + ".out", std::string(stage) + "." + which});
  }
}

std::vector<Stage> encoder_stages(const FunAsrNanoWeights& w) {
  std::vector<Stage> v = {{"enc.embed.out", "encoder.embed.pos_added"}, {"enc.encoders0.0.out", "encoder.encoders0.0"}};
  stack_stages(&v, "enc.encoders", "encoder.encoders", w.encoders.size());
  v.push_back({"enc.after_norm.out", "encoder.after_norm"});
  stack_stages(&v, "enc.tp_encoders", "encoder.tp_encoders", w.tp_encoders.size());
  v.push_back({"enc.tp_norm.out", "encoder.tp_norm"});
  return v;
}

const std::vector<Stage> kAdaptorStages = {
    {"adaptor.linear1.out", "adaptor.linear1"},
    {"adaptor.linear2.out", "adaptor.linear2"},
    {"adaptor.blocks.0.out", "adaptor.blocks.0"},
    {"adaptor.out", "adaptor.out"},
};

// The named tensors of a computed graph (kept for dumps while dumping) into the dump directory.
void dump_stages(ggml_cgraph* gf, const std::vector<Stage>& stages) {
  for (const Stage& st : stages)
    if (ggml_tensor* t = ggml_graph_get_tensor(gf, st.name.c_str()); t != nullptr)
      debug::dump_tensor(st.name.c_str(), t, st.stage.c_str());
}

bool dumping() { return debug::dump_dir_enabled() && debug::dump_active(); }

// The encoder and the adaptor over T_lfr rows of features; the adaptor's rows into s->adaptor_out.
// `quiet` leaves the failures unlogged (the batch skips such an utterance).
vocrin_status encode(FunAsrNanoSession* s, const FunAsrNanoModel* m, const std::vector<float>& features,
                     int32_t T_lfr, bool quiet, int64_t* enc_us) {
  const FunAsrNanoHparams& hp = m->hparams;
  EncoderGraph eg;
  graph::GraphStep step;
  step.ctx_bytes = 32 * kMiB;
  step.build = [&](ggml_context* ctx, const graph::Tap& tap, ggml_cgraph*& gf) {
    eg = build_encoder_graph(ctx, m->weights, hp, T_lfr, tap);
    if (eg.graph == nullptr || eg.out == nullptr) return VOCRIN_STATUS_GGUF_LOAD_ERROR;
    gf = eg.graph;
    return VOCRIN_STATUS_OK;
  };
  step.inputs = [&] {
    ggml_backend_tensor_set(eg.features, features.data(), 0, ggml_nbytes(eg.features));
    sinusoidal_positions(s->positions, hp.enc.d_input, T_lfr);
    ggml_backend_tensor_set(eg.positions, s->positions.data(), 0, ggml_nbytes(eg.positions));
  };
  if (!quiet)
    step.messages = {"funasr_nano run: ggml_init for compute_ctx failed", "funasr_nano run: ggml_backend_sched_new failed",
                     "funasr_nano run: encoder graph allocation failed — out of memory.",
                     "funasr_nano run: encoder graph compute failed (%d)"};
  graph::GraphTimes t;
  if (vocrin_status st = graph::run_step(s, step, &t); st != VOCRIN_STATUS_OK) return st;
  *enc_us += t.compute_us;
  if (dumping()) dump_stages(eg.graph, encoder_stages(m->weights));
  s->enc_out.resize(size_t(ggml_nelements(eg.out)));
  ggml_backend_tensor_get(eg.out, s->enc_out.data(), 0, s->enc_out.size() * sizeof(float));

  AdaptorGraph ag;
  graph::GraphStep astep;
  astep.ctx_bytes = 8 * kMiB;
  astep.build = [&](ggml_context* ctx, const graph::Tap& tap, ggml_cgraph*& gf) {
    ag = build_adaptor_graph(ctx, m->weights, hp, T_lfr, tap);
    if (ag.graph == nullptr || ag.out == nullptr) return VOCRIN_STATUS_GGUF_LOAD_ERROR;
    gf = ag.graph;
    return VOCRIN_STATUS_OK;
  };
  astep.inputs = [&] { ggml_backend_tensor_set(ag.in, s->enc_out.data(), 0, ggml_nbytes(ag.in)); };
  if (!quiet)
    astep.messages = {"funasr_nano run: ggml_init for compute_ctx failed",
                      "funasr_nano run: ggml_backend_sched_new failed",
                      "funasr_nano run: adaptor graph allocation failed — out of memory.",
                      "funasr_nano run: adaptor graph compute failed (%d)"};
  if (vocrin_status st = graph::run_step(s, astep, &t); st != VOCRIN_STATUS_OK) return st;
  *enc_us += t.compute_us;
  if (dumping()) dump_stages(ag.graph, kAdaptorStages);
  s->adaptor_out.resize(size_t(ggml_nelements(ag.out)));
  ggml_backend_tensor_get(ag.out, s->adaptor_out.data(), 0, s->adaptor_out.size() * sizeof(float));
  return VOCRIN_STATUS_OK;
}

// The whole prompt through the cache; *first the greedy first token.
vocrin_status prefill(FunAsrNanoSession* s, const FunAsrNanoModel* m, const std::vector<int32_t>& ids,
                      int32_t T_audio, int32_t prefix, int32_t* first) {
  const int32_t T = int32_t(ids.size());
  causal_lm::PrefillSpec spec;
  spec.T = T;
  spec.A = T_audio;
  spec.prefix = prefix;
  spec.suffix = T - prefix - T_audio;
  spec.flash = s->decoder_use_flash;
  spec.reduce_last = !dumping();
  spec.logits_name = "dec.logits_raw.prefill";
  causal_lm::PrefillGraph pg;
  graph::GraphStep step;
  step.ctx_bytes = 16 * kMiB;
  step.build = [&](ggml_context* ctx, const graph::Tap&, ggml_cgraph*& gf) {
    pg = causal_lm::build_prefill_graph(ctx, m->dec, s->kv, spec);
    if (pg.graph == nullptr || pg.logits == nullptr) return VOCRIN_STATUS_GGUF_LOAD_ERROR;
    gf = pg.graph;
    return VOCRIN_STATUS_OK;
  };
  step.inputs = [&] {
    ggml_backend_tensor_set(pg.ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    if (pg.audio != nullptr) ggml_backend_tensor_set(pg.audio, s->adaptor_out.data(), 0, ggml_nbytes(pg.audio));
    std::vector<int32_t> pos(static_cast<size_t>(T));
    for (int32_t i = 0; i < T; ++i) pos[size_t(i)] = i;
    ggml_backend_tensor_set(pg.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    std::vector<ggml_fp16_t> mask(size_t(T) * size_t(T));
    causal_lm::prefill_mask(mask.data(), T, T, 0);
    ggml_backend_tensor_set(pg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
  };
  char alloc[200];
  std::snprintf(alloc, sizeof alloc,
                "funasr_nano run: prefill graph allocation failed (T_prompt=%d) — out of memory. Lower "
                "vocrin_session_params.n_ctx or shorten the audio.",
                T);
  step.messages = {"funasr_nano run: ggml_init for compute_ctx failed",
                   "funasr_nano run: ggml_backend_sched_new failed", alloc,
                   "funasr_nano run: prefill graph compute failed (%d)"};
  if (vocrin_status st = graph::run_step(s, step); st != VOCRIN_STATUS_OK) return st;
  s->kv.n_used = s->kv.n_past = T;
  if (dumping()) {
    debug::dump_tensor("dec.token_emb", pg.token_rows, "dec.token_emb");
    debug::dump_tensor("dec.inputs_embeds.with_audio", pg.embedded, "dec.audio_injected");
    debug::dump_tensor("dec.block.0.out", pg.layer0, "dec.block.0");
    if (m->dec.layers.size() >= 2) {
      char last[40];
      std::snprintf(last, sizeof last, "dec.block.%d.out", int(m->dec.layers.size()) - 1);
      debug::dump_tensor(last, pg.layer_last, "dec.block.last");
    }
    debug::dump_tensor("dec.out_before_head", pg.before_head, "dec.out_before_head");
    debug::dump_tensor("dec.logits_raw.prefill", pg.logits, "decoder.logits.prefill");
  }
  std::vector<float> logits(size_t(ggml_nelements(pg.logits)));
  ggml_backend_tensor_get(pg.logits, logits.data(), 0, logits.size() * sizeof(float));
  *first = causal_lm::greedy_token(logits.data(), logits.size());
  return VOCRIN_STATUS_OK;
}

// Greedy steps after the prompt until the end token, the budget or the cache's end.
vocrin_status generate(FunAsrNanoSession* s, const FunAsrNanoModel* m, int32_t T_prompt, int32_t budget,
                       std::vector<int32_t>* tokens) {
  const int32_t eos = m->hparams.eos_id;
  if (tokens->back() == eos) return VOCRIN_STATUS_OK;
  const int32_t max_n_kv = std::min(causal_lm::pow2_capacity(T_prompt + budget, INT32_MAX), s->kv.n_ctx);
  if (!graph::reset_compute_ctx(s, 8 * kMiB)) {
    log_printf(VOCRIN_LOG_ERROR, "funasr_nano step: compute context allocation failed — out of memory.");
    return VOCRIN_STATUS_OUT_OF_MEMORY;
  }
  const causal_lm::StepGraph sg =
      causal_lm::build_step_graph(s->compute_ctx, m->dec, s->kv, max_n_kv, s->decoder_use_flash);
  if (sg.graph == nullptr || sg.argmax == nullptr) return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  if (!graph::ensure_scheduler(s)) {
    log_printf(VOCRIN_LOG_ERROR, "funasr_nano run: ggml_backend_sched_new failed");
    return VOCRIN_STATUS_BACKEND_ERROR;
  }
  ggml_backend_sched_reset(s->sched);
  if (!ggml_backend_sched_alloc_graph(s->sched, sg.graph)) {
    log_printf(VOCRIN_LOG_ERROR,
               "funasr_nano step: decode graph allocation failed — out of memory. Lower vocrin_session_params.n_ctx "
               "or shorten the audio.");
    return VOCRIN_STATUS_OUT_OF_MEMORY;
  }
  // Only the eighth step's logits are dumped.
  const bool dump = dumping();
  const vocrin_status st =
      causal_lm::greedy_steps(s, sg, T_prompt, budget, eos, tokens, "funasr_nano", nullptr, [&](int32_t j) {
        if (dump && j == 7) debug::dump_tensor("dec.logits_raw.gen8", sg.logits, "decoder.logits.gen8");
      });
  s->kv.n_used = s->kv.n_past = T_prompt + int32_t(tokens->size());
  return st;
}

const char* language_of(const vocrin_run_params* params) { return params != nullptr ? params->language : nullptr; }
bool itn_of(const vocrin_run_params* params) { return params != nullptr && params->itn == VOCRIN_CONTROL_ON; }

// The text of a token list: one trailing end id dropped.
std::string text_of(const FunAsrNanoModel* m, std::vector<int32_t> tokens) {
  if (!tokens.empty() && tokens.back() == m->hparams.eos_id) tokens.pop_back();
  return m->tok.decode(tokens.data(), tokens.size());
}

int64_t end_ms(const FunAsrNanoModel* m, int32_t n_samples) {
  return int64_t(n_samples) * 1000 / std::max(m->hparams.fe.sample_rate, 1);
}

}  // namespace

int32_t audio_token_count(int32_t T_lfr, bool low_frame_rate) {
  if (!low_frame_rate) return T_lfr;
  return T_lfr < 1 ? 0 : (T_lfr - 1) / 8 + 1;
}

std::string instruction_text(const char* language, bool itn) {
  std::string s = "语音转写";
  if (language != nullptr && language[0] != '\0') s += std::string("成") + language;
  if (!itn) s += "，不进行文本规整";
  return s + "：";
}

vocrin_status tokenize_chat_text(const Tokenizer& tok, int32_t im_start, int32_t im_end, const std::string& text,
                                 std::vector<int32_t>* ids) {
  size_t at = 0;
  while (at < text.size()) {
    const size_t a = text.find(kImStart, at), b = text.find(kImEnd, at);
    const size_t next = std::min(a, b);
    const size_t end = next == std::string::npos ? text.size() : next;
    if (end > at) {
      std::vector<int32_t> part;
      if (vocrin_status st = tok.encode(text.substr(at, end - at), part); st != VOCRIN_STATUS_OK) return st;
      ids->insert(ids->end(), part.begin(), part.end());
    }
    if (next == std::string::npos) break;
    const bool start = next == a;
    ids->push_back(start ? im_start : im_end);
    at = next + std::strlen(start ? kImStart : kImEnd);
  }
  return VOCRIN_STATUS_OK;
}

vocrin_status build_prompt(const Tokenizer& tok, int32_t im_start, int32_t im_end, const char* language, bool itn,
                           int32_t T_audio, std::vector<int32_t>* ids, int32_t* prefix) {
  ids->clear();
  *prefix = 0;
  const std::string head = std::string("<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n<|im_start|>user\n") +
                           instruction_text(language, itn);
  if (vocrin_status st = tokenize_chat_text(tok, im_start, im_end, head, ids); st != VOCRIN_STATUS_OK) return st;
  *prefix = int32_t(ids->size());
  ids->insert(ids->end(), size_t(std::max(T_audio, 0)), 0);
  return tokenize_chat_text(tok, im_start, im_end, "<|im_end|>\n<|im_start|>assistant\n", ids);
}

int32_t context_length(int32_t n_ctx, int32_t max_positions) {
  return n_ctx > 0 && n_ctx < max_positions ? n_ctx : max_positions;
}

vocrin_status run(vocrin_session* session, const float* pcm, int32_t n_samples, const vocrin_run_params* params) {
  auto* s = dynamic_cast<FunAsrNanoSession*>(session);
  if (s == nullptr || pcm == nullptr || n_samples < 1 || s->model == nullptr || s->model->placement.backends.empty())
    return VOCRIN_STATUS_INVALID_ARGUMENT;
  const auto* m = static_cast<const FunAsrNanoModel*>(s->model);
  if (m->fbank == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  const FunAsrNanoHparams& hp = m->hparams;
  if (graph::abort_requested(s)) return VOCRIN_STATUS_ABORTED;
  debug::dump_dir_enabled();
  s->reset_result();

  graph::Lap lap;
  const int32_t T_lfr = m->fbank->compute(pcm, n_samples, s->features);
  s->phase_us[0] = lap();
  if (T_lfr <= 0) {
    log_printf(VOCRIN_LOG_ERROR, "funasr_nano run: input too short (n_samples=%d -> T_lfr=0)", n_samples);
    return VOCRIN_STATUS_INVALID_ARGUMENT;
  }
  if (dumping()) {
    const int64_t shape[] = {T_lfr, hp.enc.d_input};
    debug::dump_host_f32("frontend.fbank.lfr.cmvn.out", s->features.data(), int64_t(s->features.size()), shape, 2,
                         "frontend.lfr.cmvn");
  }
  int64_t enc_us = 0;
  if (vocrin_status st = encode(s, m, s->features, T_lfr, false, &enc_us); st != VOCRIN_STATUS_OK) return st;
  s->phase_us[1] = enc_us;
  const int32_t T_audio = audio_token_count(T_lfr, hp.adaptor.use_low_frame_rate);

  std::vector<int32_t> ids;
  int32_t prefix = 0;
  if (vocrin_status st = build_prompt(m->tok, m->chat.im_start, m->chat.im_end, language_of(params), itn_of(params),
                                      T_audio, &ids, &prefix);
      st != VOCRIN_STATUS_OK)
    return st;
  const int32_t T_prompt = int32_t(ids.size());
  const int32_t C = context_length(s->n_ctx, hp.dec.max_position_embeddings);
  if (C < T_prompt + kGenerationReserve) {
    log_printf(VOCRIN_LOG_ERROR,
               "funasr_nano run: input too long — %d audio + %d prompt tokens leave no room for output within the "
               "%d-token context (need %d). Shorten the audio (see vocrin_capabilities.max_audio_ms) or split it "
               "into segments.",
               T_audio, T_prompt - T_audio, C, T_prompt + kGenerationReserve);
    return VOCRIN_STATUS_INPUT_TOO_LONG;
  }
  const int32_t budget = causal_lm::generation_budget(m->ms_per_audio_token, T_audio, C - T_prompt);
  const int32_t cap = causal_lm::pow2_capacity(T_prompt + budget, C);
  const auto& d = hp.dec;
  if (!causal_lm::ensure_cache(&s->kv, m->placement.primary, cap, d.n_kv_heads, d.head_dim, d.n_layers,
                               s->kv_type == 1 ? 0 : 1)) {
    log_printf(VOCRIN_LOG_ERROR,
               "funasr_nano run: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers) — out "
               "of memory. Lower vocrin_session_params.n_ctx or shorten the audio.",
               cap, d.n_kv_heads, d.head_dim, d.n_layers);
    return VOCRIN_STATUS_OUT_OF_MEMORY;
  }
  lap();
  int32_t first = 0;
  if (vocrin_status st = prefill(s, m, ids, T_audio, prefix, &first); st != VOCRIN_STATUS_OK) return st;
  std::vector<int32_t> tokens{first};
  if (vocrin_status st = generate(s, m, T_prompt, budget, &tokens); st != VOCRIN_STATUS_OK) return st;
  if (tokens.back() != hp.eos_id) {
    s->truncated = 1;
    log_printf(VOCRIN_LOG_WARN,
               "funasr_nano run: output truncated at %d tokens — decode reached the generation budget before "
               "end-of-stream; the transcript may be incomplete.",
               int(tokens.size()));
  }
  s->text = s->raw_text = text_of(m, tokens);
  s->phase_us[2] = lap();
  s->timestamp_kind = 0;
  s->valid = true;
  ResultSegment seg;
  seg.text = s->text;
  seg.end_ms = end_ms(m, n_samples);
  s->segments.push_back(std::move(seg));
  return s->truncated ? VOCRIN_STATUS_OUTPUT_TRUNCATED : VOCRIN_STATUS_OK;
}

namespace {

struct Utterance {
  vocrin_status status = VOCRIN_STATUS_INVALID_ARGUMENT;
  bool accepted = false;
  int32_t T_lfr = 0, T_audio = 0, prefix = 0;
  std::vector<float> features, audio;
  std::vector<int32_t> prompt;
};

// Every accepted utterance prefilled and decoded together in the batched cache.
vocrin_status run_batched(FunAsrNanoSession* s, const FunAsrNanoModel* m, const float* const* pcm, const int32_t* n,
                          int32_t B, const vocrin_run_params* params) {
  const FunAsrNanoHparams& hp = m->hparams;
  const int32_t C = context_length(s->n_ctx, hp.dec.max_position_embeddings);
  std::vector<Utterance> u(static_cast<size_t>(B));
  graph::Lap lap;
  parallel_for(B, s->n_threads >= 1 ? s->n_threads : resolve_threads(8), [&](int32_t b) {
    if (pcm[b] == nullptr || n[b] < 1) return true;
    const int32_t T = m->fbank->compute(pcm[b], n[b], u[size_t(b)].features);
    if (T >= 1) u[size_t(b)].T_lfr = T;
    return true;
  });
  const int64_t features_us = lap();
  int64_t enc_us = 0;
  for (int32_t b = 0; b < B; ++b) {
    if (graph::abort_requested(s)) return VOCRIN_STATUS_ABORTED;
    Utterance& x = u[size_t(b)];
    if (x.T_lfr < 1) continue;
    if (encode(s, m, x.features, x.T_lfr, true, &enc_us) != VOCRIN_STATUS_OK) continue;
    x.T_audio = audio_token_count(x.T_lfr, hp.adaptor.use_low_frame_rate);
    x.audio.assign(s->adaptor_out.begin(), s->adaptor_out.begin() + long(size_t(x.T_audio) * size_t(hp.dec.hidden_size)));
    if (build_prompt(m->tok, m->chat.im_start, m->chat.im_end, language_of(params), itn_of(params), x.T_audio,
                     &x.prompt, &x.prefix) != VOCRIN_STATUS_OK)
      continue;
    const int32_t T = int32_t(x.prompt.size());
    if (C < T + kGenerationReserve) {
      log_printf(VOCRIN_LOG_ERROR,
                 "funasr_nano run_batch: utterance %d input too long — %d audio + %d prompt tokens leave no room for "
                 "output within the %d-token context (need %d). Shorten the audio (see vocrin_capabilities.max_audio_ms) "
                 "or split it.",
                 b, x.T_audio, T - x.T_audio, C, T + kGenerationReserve);
      x.status = VOCRIN_STATUS_INPUT_TOO_LONG;
      continue;
    }
    x.accepted = true;
  }
  int32_t T = 0, A = 0, n_accepted = 0;
  for (const Utterance& x : u)
    if (x.accepted) {
      T = std::max(T, int32_t(x.prompt.size()));
      A = std::max(A, x.T_audio);
      ++n_accepted;
    }
  if (n_accepted == 0) {
    for (const Utterance& x : u) {
      RunResult r;
      r.status = x.status;
      s->batch_results.push_back(std::move(r));
    }
    return VOCRIN_STATUS_OK;
  }
  const int32_t budget = causal_lm::generation_budget(m->ms_per_audio_token, A, C - T);
  const int32_t W = causal_lm::pow2_capacity(T + budget, C);
  const auto& d = hp.dec;
  if (!causal_lm::ensure_batched_cache(&s->kv_batched, &s->batched_n, &s->batched_cap, m->placement.primary, B, W,
                                       d.n_kv_heads, d.head_dim, d.n_layers, s->kv_type == 1 ? 0 : 1)) {
    log_printf(VOCRIN_LOG_ERROR,
               "funasr_nano run_batch: batched KV cache allocation failed (n_ctx=%d x %d utterances) — out of memory. "
               "Lower vocrin_session_params.n_ctx or the batch size.",
               W, B);
    return VOCRIN_STATUS_OUT_OF_MEMORY;
  }

  causal_lm::BatchedPrefillGraph pg;
  graph::GraphStep step;
  step.ctx_bytes = 32 * kMiB;
  step.build = [&](ggml_context* ctx, const graph::Tap&, ggml_cgraph*& gf) {
    pg = causal_lm::build_prefill_graph_batched(ctx, m->dec, s->kv_batched, T, B, s->decoder_use_flash);
    if (pg.graph == nullptr || pg.argmax == nullptr) return VOCRIN_STATUS_GGUF_LOAD_ERROR;
    gf = pg.graph;
    return VOCRIN_STATUS_OK;
  };
  step.inputs = [&] {
    std::vector<std::vector<int32_t>> prompts(static_cast<size_t>(B));
    std::vector<const float*> rows(static_cast<size_t>(B), nullptr);
    std::vector<int32_t> at(static_cast<size_t>(B), 0), count(static_cast<size_t>(B), 0);
    for (int32_t b = 0; b < B; ++b) {
      const Utterance& x = u[size_t(b)];
      if (!x.accepted) continue;
      prompts[size_t(b)] = x.prompt;
      rows[size_t(b)] = x.audio.data();
      at[size_t(b)] = x.prefix;
      count[size_t(b)] = x.T_audio;
    }
    causal_lm::set_prefill_batched_inputs(pg, d.hidden_size, T, prompts, rows, at, count);
  };
  step.messages = {nullptr, "funasr_nano run: ggml_backend_sched_new failed", nullptr, nullptr};
  if (vocrin_status st = graph::run_step(s, step); st != VOCRIN_STATUS_OK) return st;
  std::vector<int32_t> first(static_cast<size_t>(B), 0);
  ggml_backend_tensor_get(pg.argmax, first.data(), 0, size_t(B) * sizeof(int32_t));

  causal_lm::DecodeState state;
  state.active.assign(size_t(B), false);
  state.token = first;
  state.position.assign(size_t(B), 0);
  std::vector<std::vector<int32_t>> tokens(static_cast<size_t>(B));
  for (int32_t b = 0; b < B; ++b)
    if (u[size_t(b)].accepted) {
      state.active[size_t(b)] = true;
      state.position[size_t(b)] = int32_t(u[size_t(b)].prompt.size());
      tokens[size_t(b)] = {first[size_t(b)]};
    }
  EncDecStepIO io;
  if (!graph::reset_compute_ctx(s, 16 * kMiB)) return VOCRIN_STATUS_OUT_OF_MEMORY;
  if (!causal_lm::build_step_graph_batched(s->compute_ctx, m->dec, s->kv_batched, W, B, s->decoder_use_flash, &io))
    return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  if (!graph::ensure_scheduler(s)) return VOCRIN_STATUS_BACKEND_ERROR;
  ggml_backend_sched_reset(s->sched);
  if (!ggml_backend_sched_alloc_graph(s->sched, io.graph)) return VOCRIN_STATUS_OUT_OF_MEMORY;
  causal_lm::DecodeStats stats;
  std::vector<bool> truncated;
  if (vocrin_status st = causal_lm::batched_greedy_decode(s, s->sched, io, B, W, hp.eos_id, budget, &state, &tokens,
                                                           &stats, &truncated);
      st != VOCRIN_STATUS_OK)
    return st;
  const int64_t share = std::max(n_accepted, 1);
  for (int32_t b = 0; b < B; ++b) {
    const Utterance& x = u[size_t(b)];
    RunResult r;
    if (!x.accepted) {
      r.status = x.status;
      s->batch_results.push_back(std::move(r));
      continue;
    }
    r.text = r.raw_text = text_of(m, tokens[size_t(b)]);
    r.timestamp_kind = 0;
    r.valid = true;
    ResultSegment seg;
    seg.text = r.text;
    seg.end_ms = end_ms(m, n[b]);
    r.segments.push_back(std::move(seg));
    r.status = truncated[size_t(b)] ? VOCRIN_STATUS_OUTPUT_TRUNCATED : VOCRIN_STATUS_OK;
    if (truncated[size_t(b)]) s->truncated = 1;
    r.phase_us[0] = features_us / share;
    r.phase_us[1] = enc_us / share;
    r.phase_us[2] = stats.elapsed_us / share;
    s->batch_results.push_back(std::move(r));
  }
  return VOCRIN_STATUS_OK;
}

}  // namespace

vocrin_status run_batch(vocrin_session* session, const float* const* pcm, const int32_t* n_samples,
                        int32_t n_utterances, const vocrin_run_params* params) {
  auto* s = dynamic_cast<FunAsrNanoSession*>(session);
  if (s == nullptr || pcm == nullptr || n_samples == nullptr || n_utterances < 1 || s->model == nullptr ||
      s->model->placement.backends.empty() || static_cast<const FunAsrNanoModel*>(s->model)->fbank == nullptr)
    return VOCRIN_STATUS_INVALID_ARGUMENT;
  debug::dump_dir_enabled();
  if (s->decoder_use_flash && n_utterances > 1 && !debug::dump_active())
    return run_batched(s, static_cast<const FunAsrNanoModel*>(s->model), pcm, n_samples, n_utterances, params);
  for (int32_t i = 0; i < n_utterances; ++i) {
    if (graph::abort_requested(s)) return VOCRIN_STATUS_ABORTED;
    if (pcm[i] == nullptr || n_samples[i] < 1) {
      RunResult r;
      r.status = VOCRIN_STATUS_INVALID_ARGUMENT;
      s->batch_results.push_back(std::move(r));
      continue;
    }
    s->reset_result();
    s->aborted = s->truncated = 0;
    const vocrin_status st = run(s, pcm[i], n_samples[i], params);
    if (st == VOCRIN_STATUS_ABORTED) return st;
    // A truncated run keeps the text it made, as in the batched path.
    if (st == VOCRIN_STATUS_OK || st == VOCRIN_STATUS_OUTPUT_TRUNCATED) {
      s->batch_results.push_back(snapshot_result(s, st));
    } else {
      RunResult r;
      r.status = st;
      s->batch_results.push_back(std::move(r));
    }
  }
  return VOCRIN_STATUS_OK;
}

}  // namespace vocrin::funasr_nano
