// Qwen3-ASR decoding: the optional forced-language suffix, the chat prompt with the audio rows in
// place of its placeholders, one prefill graph, greedy steps through one reused step graph, and
// the parsing of "language <name><asr_text><text>".
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "core/graph/tap.h"
#include "core/debug_dump.h"
#include "core/graph/blocks/norm.h"
#include "core/graph/compute.h"
#include "core/graph_common.h"
#include "core/logging.h"
#include "qwen3_asr/qwen3_asr.h"

namespace vocrin::qwen3_asr {

const LanguageName canonical_language_names[30] = {
    {"zh", "Chinese"},   {"en", "English"},    {"yue", "Cantonese"}, {"ar", "Arabic"},    {"de", "German"},
    {"fr", "French"},    {"es", "Spanish"},    {"pt", "Portuguese"}, {"id", "Indonesian"}, {"it", "Italian"},
    {"ko", "Korean"},    {"ru", "Russian"},    {"th", "Thai"},       {"vi", "Vietnamese"}, {"ja", "Japanese"},
    {"tr", "Turkish"},   {"hi", "Hindi"},      {"ms", "Malay"},      {"nl", "Dutch"},     {"sv", "Swedish"},
    {"da", "Danish"},    {"fi", "Finnish"},    {"pl", "Polish"},     {"cs", "Czech"},     {"fil", "Filipino"},
    {"fa", "Persian"},   {"el", "Greek"},      {"ro", "Romanian"},   {"hu", "Hungarian"}, {"mk", "Macedonian"},
};

namespace {

constexpr size_t kMiB = 1024 * 1024;
constexpr int32_t kPrefix = 9;  // prompt tokens before the first placeholder
constexpr int32_t kGenerationReserve = 256;
constexpr char kMarker[] = "<asr_text>";

using graph::input;

// The whole prompt through the cache; *first the greedy first token.
vocrin_status prefill(QwenAsrSession* s, const QwenAsrModel* m, const std::vector<int32_t>& ids, int32_t T_enc,
                      int32_t prefix, int32_t* first) {
  const int32_t T = int32_t(ids.size());
  causal_lm::PrefillSpec spec;
  spec.T = T;
  spec.A = T_enc;
  spec.prefix = prefix;
  spec.suffix = T - prefix - T_enc;
  spec.flash = s->decoder_use_flash;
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
    if (pg.audio != nullptr) ggml_backend_tensor_set(pg.audio, s->enc_out.data(), 0, ggml_nbytes(pg.audio));
    std::vector<int32_t> pos(static_cast<size_t>(T));
    for (int32_t i = 0; i < T; ++i) pos[size_t(i)] = i;
    ggml_backend_tensor_set(pg.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    std::vector<ggml_fp16_t> mask(size_t(T) * size_t(T));
    causal_lm::prefill_mask(mask.data(), T, T, 0);
    ggml_backend_tensor_set(pg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
  };
  char alloc[200];
  std::snprintf(alloc, sizeof alloc,
                "qwen3_asr run: prefill graph allocation failed (T_prompt=%d) — out of memory. Lower "
                "vocrin_session_params.n_ctx or shorten the audio.",
                T);
  step.messages = {"qwen3_asr run: ggml_init for compute_ctx failed", "qwen3_asr run: ggml_backend_sched_new failed",
                   alloc, "qwen3_asr run: prefill graph compute failed (%d)"};
  if (vocrin_status st = graph::run_step(s, step); st != VOCRIN_STATUS_OK) return st;
  s->kv.n_used = s->kv.n_past = T;
  std::vector<float> logits(size_t(ggml_nelements(pg.logits)));
  ggml_backend_tensor_get(pg.logits, logits.data(), 0, logits.size() * sizeof(float));
  *first = causal_lm::greedy_token(logits.data(), logits.size());
  return VOCRIN_STATUS_OK;
}

// Greedy steps after the prompt until the end token, the budget or the cache's end.
vocrin_status generate(QwenAsrSession* s, const QwenAsrModel* m, int32_t T_prompt, int32_t budget,
                       std::vector<int32_t>* tokens) {
  if (tokens->back() == m->eos) return VOCRIN_STATUS_OK;
  const int32_t max_n_kv = std::min(kv_cap(T_prompt + budget, INT32_MAX), s->kv.n_ctx);
  if (!graph::reset_compute_ctx(s, 8 * kMiB)) {
    log_printf(VOCRIN_LOG_ERROR, "qwen3_asr step: compute context allocation failed — out of memory.");
    return VOCRIN_STATUS_OUT_OF_MEMORY;
  }
  const causal_lm::StepGraph sg =
      causal_lm::build_step_graph(s->compute_ctx, m->dec, s->kv, max_n_kv, s->decoder_use_flash);
  if (sg.graph == nullptr || sg.argmax == nullptr) return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  if (!graph::ensure_scheduler(s)) {
    log_printf(VOCRIN_LOG_ERROR, "qwen3_asr run: ggml_backend_sched_new failed");
    return VOCRIN_STATUS_BACKEND_ERROR;
  }
  ggml_backend_sched_reset(s->sched);
  if (!ggml_backend_sched_alloc_graph(s->sched, sg.graph)) {
    log_printf(VOCRIN_LOG_ERROR,
               "qwen3_asr step: decode graph allocation failed — out of memory. Lower vocrin_session_params.n_ctx or "
               "shorten the audio.");
    return VOCRIN_STATUS_OUT_OF_MEMORY;
  }
  const vocrin_status st = causal_lm::greedy_steps(s, sg, T_prompt, budget, m->eos, tokens, "qwen3_asr");
  s->kv.n_used = s->kv.n_past = T_prompt + int32_t(tokens->size());
  return st;
}

// The session's cache for `cap` positions: cleared when it holds them, else made again.
vocrin_status ensure_cache(QwenAsrSession* s, const QwenAsrModel* m, int32_t cap) {
  const auto& d = m->hparams.dec;
  if (causal_lm::ensure_cache(&s->kv, m->placement.primary, cap, d.n_kv_heads, d.head_dim, d.n_layers,
                              s->kv_type == 1 ? 0 : 1))
    return VOCRIN_STATUS_OK;
  log_printf(VOCRIN_LOG_ERROR,
             "qwen3_asr run: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers) — out of "
             "memory. Lower vocrin_session_params.n_ctx or shorten the audio.",
             cap, d.n_kv_heads, d.head_dim, d.n_layers);
  return VOCRIN_STATUS_OUT_OF_MEMORY;
}

// ---- the batched path ----

// The encoder of every usable utterance in one graph: valid flags, encoder rows and T_enc each.
vocrin_status encode_all_batched(QwenAsrSession* s, const QwenAsrModel* m, const float* const* pcm, const int32_t* n,
                                 int32_t B, std::vector<bool>* valid, std::vector<std::vector<float>>* enc,
                                 std::vector<int32_t>* T_enc, int64_t* mel_us, int64_t* enc_us) {
  const HParams& hp = m->hparams;
  valid->assign(size_t(B), false);
  enc->assign(size_t(B), {});
  T_enc->assign(size_t(B), 0);
  std::vector<std::vector<float>> mels(static_cast<size_t>(B));
  std::vector<ChunkPlan> plans(static_cast<size_t>(B));
  graph::Lap lap;
  int32_t N = 1, n_mels = hp.fe.num_mels;
  for (int32_t b = 0; b < B; ++b) {
    if (pcm[b] == nullptr || n[b] <= 0) continue;
    int32_t rows = 0, frames = 0;
    if (m->mel->compute(pcm[b], n[b], mels[size_t(b)], &rows, &frames, s->n_threads) != VOCRIN_STATUS_OK) continue;
    plans[size_t(b)] = plan_chunks(frames, hp);
    if (plans[size_t(b)].n_chunks < 1) continue;
    (*valid)[size_t(b)] = true;
    (*T_enc)[size_t(b)] = plans[size_t(b)].n_tokens;
    N = std::max(N, plans[size_t(b)].n_chunks);
    n_mels = rows;
  }
  *mel_us += lap();
  if (std::none_of(valid->begin(), valid->end(), [](bool v) { return v; })) return VOCRIN_STATUS_OK;
  const ggml_type mask_type = s->encoder_use_flash ? GGML_TYPE_F16 : GGML_TYPE_F32;
  EncoderGraph eg;
  graph::GraphStep step;
  step.ctx_bytes = 16 * kMiB;
  step.build = [&](ggml_context* ctx, const graph::Tap&, ggml_cgraph*& gf) {
    eg = build_encoder_graph_batched(ctx, m->weights, hp, N, B, mask_type);
    if (eg.out == nullptr || eg.graph == nullptr) return VOCRIN_STATUS_GGUF_LOAD_ERROR;
    gf = eg.graph;
    return VOCRIN_STATUS_OK;
  };
  step.inputs = [&] {
    const size_t chunk = size_t(2 * hp.enc.n_window) * size_t(n_mels);
    std::vector<float> all(chunk * size_t(N) * size_t(B), 0.0f), one;
    for (int32_t b = 0; b < B; ++b) {
      if (!(*valid)[size_t(b)]) continue;
      const ChunkPlan& p = plans[size_t(b)];
      pack_mel_chunks(mels[size_t(b)].data(), n_mels, p.n_frames, p, &one);
      std::copy(one.begin(), one.end(), all.begin() + long(chunk * size_t(N) * size_t(b)));
    }
    ggml_backend_tensor_set(eg.mel, all.data(), 0, all.size() * sizeof(float));
    const std::vector<float> pos = position_table(hp.enc.d_model, int32_t(eg.pos->ne[1]));
    ggml_backend_tensor_set(eg.pos, pos.data(), 0, pos.size() * sizeof(float));
    const size_t L = size_t(eg.L);
    std::vector<float> mask(L * L * size_t(B), -INFINITY);
    for (int32_t b = 0; b < B; ++b) {
      const size_t open = size_t(std::max((*T_enc)[size_t(b)], 1));
      for (size_t r = 0; r < L; ++r) std::fill_n(mask.begin() + long((size_t(b) * L + r) * L), open, 0.0f);
    }
    if (mask_type == GGML_TYPE_F16) {
      std::vector<ggml_fp16_t> h(mask.size());
      ggml_fp32_to_fp16_row(mask.data(), h.data(), int64_t(mask.size()));
      ggml_backend_tensor_set(eg.mask, h.data(), 0, h.size() * sizeof(ggml_fp16_t));
    } else {
      ggml_backend_tensor_set(eg.mask, mask.data(), 0, mask.size() * sizeof(float));
    }
  };
  step.messages = {nullptr, "qwen3_asr run: ggml_backend_sched_new failed", nullptr, nullptr};
  graph::GraphTimes t;
  if (vocrin_status st = graph::run_step(s, step, &t); st != VOCRIN_STATUS_OK) return st;
  *enc_us += t.compute_us;
  const int64_t o = eg.out->ne[0];
  std::vector<float> out(size_t(ggml_nelements(eg.out)));
  ggml_backend_tensor_get(eg.out, out.data(), 0, out.size() * sizeof(float));
  for (int32_t b = 0; b < B; ++b)
    if ((*valid)[size_t(b)]) {
      const auto from = out.begin() + long(size_t(o) * size_t(eg.L) * size_t(b));
      (*enc)[size_t(b)].assign(from, from + long(size_t(o) * size_t((*T_enc)[size_t(b)])));
    }
  return VOCRIN_STATUS_OK;
}

// The prompts of all valid utterances through the batched cache; the greedy first token of each.
vocrin_status prefill_batched(QwenAsrSession* s, const QwenAsrModel* m, const std::vector<bool>& valid,
                              const std::vector<std::vector<int32_t>>& prompts, int32_t prefix,
                              const std::vector<std::vector<float>>& enc, const std::vector<int32_t>& T_enc,
                              std::vector<int32_t>* first) {
  const int32_t B = int32_t(valid.size());
  int32_t T = 0;
  for (int32_t b = 0; b < B; ++b)
    if (valid[size_t(b)]) T = std::max(T, int32_t(prompts[size_t(b)].size()));
  first->assign(size_t(B), 0);
  if (T == 0) return VOCRIN_STATUS_OK;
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
    std::vector<std::vector<int32_t>> used(static_cast<size_t>(B));
    std::vector<const float*> rows(static_cast<size_t>(B), nullptr);
    std::vector<int32_t> at(static_cast<size_t>(B), prefix), count(static_cast<size_t>(B), 0);
    for (int32_t b = 0; b < B; ++b)
      if (valid[size_t(b)]) {
        used[size_t(b)] = prompts[size_t(b)];
        rows[size_t(b)] = enc[size_t(b)].data();
        count[size_t(b)] = T_enc[size_t(b)];
      }
    causal_lm::set_prefill_batched_inputs(pg, m->hparams.dec.hidden_size, T, used, rows, at, count);
  };
  step.messages = {nullptr, "qwen3_asr run: ggml_backend_sched_new failed", nullptr, nullptr};
  if (vocrin_status st = graph::run_step(s, step); st != VOCRIN_STATUS_OK) return st;
  ggml_backend_tensor_get(pg.argmax, first->data(), 0, size_t(B) * sizeof(int32_t));
  return VOCRIN_STATUS_OK;
}

// The one-token step graph of B utterances over `cap` cache rows each.
vocrin_status build_step_graph_batched(QwenAsrSession* s, const QwenAsrModel* m, int32_t cap, int32_t B,
                                       EncDecStepIO* io) {
  if (!graph::reset_compute_ctx(s, 16 * kMiB)) return VOCRIN_STATUS_OUT_OF_MEMORY;
  if (!causal_lm::build_step_graph_batched(s->compute_ctx, m->dec, s->kv_batched, cap, B, s->decoder_use_flash, io))
    return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  if (!graph::ensure_scheduler(s)) return VOCRIN_STATUS_BACKEND_ERROR;
  ggml_backend_sched_reset(s->sched);
  if (!ggml_backend_sched_alloc_graph(s->sched, io->graph)) return VOCRIN_STATUS_OUT_OF_MEMORY;
  return VOCRIN_STATUS_OK;
}

}  // namespace

vocrin_status render_language_hint(const Tokenizer& tok, const char* code, std::vector<int32_t>* out) {
  out->clear();
  if (code == nullptr || *code == '\0') return VOCRIN_STATUS_INVALID_ARGUMENT;
  const char* name = nullptr;
  for (const LanguageName& l : canonical_language_names)
    if (std::strcmp(l.code, code) == 0) name = l.name;
  if (name == nullptr) {
    log_printf(VOCRIN_LOG_ERROR, "qwen3_asr: no canonical publisher name for language=\"%s\"", code);
    return VOCRIN_STATUS_UNSUPPORTED_LANGUAGE;
  }
  if (!tok.can_encode()) {
    log_printf(VOCRIN_LOG_ERROR, "qwen3_asr: tokenizer missing encoder (merges unavailable); cannot render language hint");
    return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  }
  const int32_t marker = tok.token_id(kMarker);
  if (marker < 0) {
    log_printf(VOCRIN_LOG_ERROR, "qwen3_asr: tokenizer vocab missing <asr_text> special token");
    return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  }
  if (vocrin_status st = tok.encode(std::string("language ") + name, *out); st != VOCRIN_STATUS_OK) return st;
  out->push_back(marker);
  return VOCRIN_STATUS_OK;
}

void build_prompt(const HParams& hp, const ChatTokenIds& c, int32_t T_enc, const std::vector<int32_t>* suffix,
                  std::vector<int32_t>* ids, std::vector<int64_t>* audio_positions) {
  *ids = {c.im_start, c.system, c.newline, c.im_end, c.newline, c.im_start, c.user, c.newline, hp.audio_start_token_id};
  audio_positions->clear();
  for (int32_t i = 0; i < T_enc; ++i) {
    audio_positions->push_back(int64_t(ids->size()));
    ids->push_back(hp.audio_token_id);
  }
  ids->insert(ids->end(), {hp.audio_end_token_id, c.im_end, c.newline, c.im_start, c.assistant, c.newline});
  if (suffix != nullptr) ids->insert(ids->end(), suffix->begin(), suffix->end());
}

void parse_output(const std::string& raw, bool forced, std::string* text, std::string* language) {
  const size_t at = raw.find(kMarker);
  if (at == std::string::npos) {
    *text = raw;
    return;
  }
  if (!forced) {
    const size_t lang = raw.find("language ");
    if (lang != std::string::npos && lang < at) {
      std::string name = raw.substr(lang + 9, at - lang - 9);
      while (!name.empty() && (name.back() == ' ' || name.back() == '\t' || name.back() == '\n')) name.pop_back();
      for (const LanguageName& l : canonical_language_names)
        if (name == l.name) *language = l.code;
    }
  }
  *text = raw.substr(at + std::strlen(kMarker));
}

int32_t generation_budget(double ms_per_token, int32_t T_enc, int32_t room) {
  return causal_lm::generation_budget(ms_per_token, T_enc, room);
}

int32_t kv_cap(int32_t need, int32_t ctx) { return causal_lm::pow2_capacity(need, ctx); }

vocrin_status run(vocrin_session* session, const float* pcm, int32_t n_samples, const vocrin_run_params* params) {
  auto* s = dynamic_cast<QwenAsrSession*>(session);
  if (s == nullptr || pcm == nullptr || n_samples < 1 || s->model == nullptr || s->model->placement.backends.empty())
    return VOCRIN_STATUS_INVALID_ARGUMENT;
  const auto* m = static_cast<const QwenAsrModel*>(s->model);
  const HParams& hp = m->hparams;
  if (graph::abort_requested(s)) return VOCRIN_STATUS_ABORTED;
  std::vector<int32_t> suffix;
  const bool forced = params != nullptr && params->language != nullptr && params->language[0] != '\0';
  if (forced)
    if (vocrin_status st = render_language_hint(m->tok, params->language, &suffix); st != VOCRIN_STATUS_OK) return st;

  int32_t T_enc = 0;
  if (vocrin_status st = encode(s, m, pcm, n_samples, &T_enc); st != VOCRIN_STATUS_OK) return st;
  graph::Lap lap;
  std::vector<int32_t> ids;
  std::vector<int64_t> placeholders;
  build_prompt(hp, m->chat, T_enc, forced ? &suffix : nullptr, &ids, &placeholders);
  const int32_t T_prompt = int32_t(ids.size());
  const int32_t prefix = placeholders.empty() ? 0 : int32_t(placeholders.front());
  const int32_t P = hp.dec.max_position_embeddings;
  const int32_t ctx = s->n_ctx > 0 && s->n_ctx < P ? s->n_ctx : P;
  if (T_prompt + kGenerationReserve > ctx) {
    log_printf(VOCRIN_LOG_ERROR,
               "qwen3_asr run: input too long — %d audio + %d prompt tokens leave no room for output within the "
               "%d-token context (need %d). Shorten the audio (see vocrin_capabilities.max_audio_ms) or split it "
               "into segments.",
               T_enc, T_prompt - T_enc, ctx, T_prompt + kGenerationReserve);
    return VOCRIN_STATUS_INPUT_TOO_LONG;
  }
  const int32_t budget = generation_budget(m->ms_per_audio_token, T_enc, ctx - T_prompt);
  if (vocrin_status st = ensure_cache(s, m, kv_cap(T_prompt + budget, ctx)); st != VOCRIN_STATUS_OK) return st;
  int32_t first = 0;
  if (vocrin_status st = prefill(s, m, ids, T_enc, prefix, &first); st != VOCRIN_STATUS_OK) return st;
  std::vector<int32_t> tokens{first};
  if (vocrin_status st = generate(s, m, T_prompt, budget, &tokens); st != VOCRIN_STATUS_OK) return st;
  if (tokens.back() != m->eos) {
    s->truncated = 1;
    log_printf(VOCRIN_LOG_WARN,
               "qwen3_asr run: output truncated at %d tokens — decode reached the generation budget before "
               "end-of-stream; the transcript may be incomplete.",
               int(tokens.size()));
  } else {
    tokens.pop_back();
  }
  s->raw_text = m->tok.decode(tokens.data(), tokens.size());
  parse_output(s->raw_text, forced, &s->text, &s->language);
  s->phase_us[2] = lap();
  s->timestamp_kind = 0;
  s->valid = true;
  ResultSegment seg;
  seg.text = s->text;
  seg.end_ms = int64_t(n_samples) * 1000 / std::max(hp.fe.sample_rate, 1);
  s->segments.push_back(std::move(seg));
  return s->truncated ? VOCRIN_STATUS_OUTPUT_TRUNCATED : VOCRIN_STATUS_OK;
}

namespace {

// Every utterance encoded, prefilled and decoded together.
vocrin_status run_batched(QwenAsrSession* s, const QwenAsrModel* m, const float* const* pcm, const int32_t* n,
                          int32_t B, const vocrin_run_params* params) {
  const HParams& hp = m->hparams;
  std::vector<int32_t> suffix;
  const bool forced = params != nullptr && params->language != nullptr && params->language[0] != '\0';
  if (forced)
    if (vocrin_status st = render_language_hint(m->tok, params->language, &suffix); st != VOCRIN_STATUS_OK) return st;
  std::vector<vocrin_status> status(static_cast<size_t>(B), VOCRIN_STATUS_INVALID_ARGUMENT);
  std::vector<bool> valid;
  std::vector<std::vector<float>> enc;
  std::vector<int32_t> T_enc;
  int64_t mel_us = 0, enc_us = 0;
  if (vocrin_status st = encode_all_batched(s, m, pcm, n, B, &valid, &enc, &T_enc, &mel_us, &enc_us);
      st != VOCRIN_STATUS_OK)
    return st;
  const int32_t P = hp.dec.max_position_embeddings;
  const int32_t ctx = s->n_ctx > 0 && s->n_ctx < P ? s->n_ctx : P;
  std::vector<std::vector<int32_t>> prompts(static_cast<size_t>(B));
  int32_t T_max = 0, E = 0, prefix = 0;
  for (int32_t b = 0; b < B; ++b) {
    if (!valid[size_t(b)]) continue;
    std::vector<int64_t> at;
    build_prompt(hp, m->chat, T_enc[size_t(b)], forced ? &suffix : nullptr, &prompts[size_t(b)], &at);
    const int32_t T = int32_t(prompts[size_t(b)].size());
    if (T + kGenerationReserve > ctx) {
      log_printf(VOCRIN_LOG_ERROR,
                 "qwen3_asr run_batch: utterance %d input too long — %d audio + %d prompt tokens exceed the %d-token "
                 "context. See vocrin_capabilities.max_audio_ms.",
                 b, T_enc[size_t(b)], T - T_enc[size_t(b)], ctx);
      valid[size_t(b)] = false;
      status[size_t(b)] = VOCRIN_STATUS_INPUT_TOO_LONG;
      continue;
    }
    T_max = std::max(T_max, T);
    E = std::max(E, T_enc[size_t(b)]);
    prefix = at.empty() ? 0 : int32_t(at.front());
  }
  const int32_t n_valid = int32_t(std::count(valid.begin(), valid.end(), true));
  if (n_valid == 0) {
    for (int32_t b = 0; b < B; ++b) {
      RunResult r;
      r.status = status[size_t(b)];
      s->batch_results.push_back(std::move(r));
    }
    return VOCRIN_STATUS_OK;
  }
  const int32_t budget = generation_budget(m->ms_per_audio_token, E, ctx - T_max);
  const int32_t cap = kv_cap(T_max + budget, ctx);
  causal_lm::KvCache& kv = s->kv_batched;
  if (kv.buffer != nullptr && s->batched_n == B && s->batched_cap == cap) {
    ggml_backend_buffer_clear(kv.buffer, 0);
  } else {
    kv.release();
    const auto& d = hp.dec;
    if (!causal_lm::kv_init_batched(&kv, m->placement.primary, cap, d.n_kv_heads, d.head_dim, d.n_layers,
                                    s->kv_type == 1 ? 0 : 1, B)) {
      log_printf(VOCRIN_LOG_ERROR,
                 "qwen3_asr run_batch: batched KV cache allocation failed (n_ctx=%d x %d utterances) — out of memory. "
                 "Lower vocrin_session_params.n_ctx or the batch size.",
                 cap, B);
      return VOCRIN_STATUS_OUT_OF_MEMORY;
    }
    s->batched_n = B;
    s->batched_cap = cap;
  }
  std::vector<int32_t> first;
  if (vocrin_status st = prefill_batched(s, m, valid, prompts, prefix, enc, T_enc, &first); st != VOCRIN_STATUS_OK)
    return st;
  causal_lm::DecodeState state;
  state.active = valid;
  state.token = first;
  state.position.assign(size_t(B), 0);
  std::vector<std::vector<int32_t>> tokens(static_cast<size_t>(B));
  for (int32_t b = 0; b < B; ++b)
    if (valid[size_t(b)]) {
      state.position[size_t(b)] = int32_t(prompts[size_t(b)].size());
      tokens[size_t(b)] = {first[size_t(b)]};
    }
  EncDecStepIO io;
  if (vocrin_status st = build_step_graph_batched(s, m, cap, B, &io); st != VOCRIN_STATUS_OK) return st;
  causal_lm::DecodeStats stats;
  std::vector<bool> truncated;
  if (vocrin_status st = causal_lm::batched_greedy_decode(s, s->sched, io, B, cap, m->eos, budget, &state, &tokens,
                                                           &stats, &truncated);
      st != VOCRIN_STATUS_OK)
    return st;
  const int64_t share = std::max(n_valid, 1);
  for (int32_t b = 0; b < B; ++b) {
    RunResult r;
    if (!valid[size_t(b)]) {
      r.status = status[size_t(b)];
      s->batch_results.push_back(std::move(r));
      continue;
    }
    std::vector<int32_t>& t = tokens[size_t(b)];
    if (!t.empty() && t.back() == m->eos) t.pop_back();
    r.raw_text = m->tok.decode(t.data(), t.size());
    parse_output(r.raw_text, forced, &r.text, &r.language);
    r.timestamp_kind = 0;
    r.valid = true;
    ResultSegment seg;
    seg.text = r.text;
    seg.end_ms = int64_t(n[b]) * 1000 / std::max(hp.fe.sample_rate, 1);
    r.segments.push_back(std::move(seg));
    r.status = truncated[size_t(b)] ? VOCRIN_STATUS_OUTPUT_TRUNCATED : VOCRIN_STATUS_OK;
    if (truncated[size_t(b)]) s->truncated = 1;
    r.phase_us[0] = mel_us / share;
    r.phase_us[1] = enc_us / share;
    r.phase_us[2] = stats.elapsed_us / share;
    s->batch_results.push_back(std::move(r));
  }
  return VOCRIN_STATUS_OK;
}

}  // namespace

vocrin_status run_batch(vocrin_session* session, const float* const* pcm, const int32_t* n_samples,
                        int32_t n_utterances, const vocrin_run_params* params) {
  auto* s = dynamic_cast<QwenAsrSession*>(session);
  if (s == nullptr || pcm == nullptr || n_samples == nullptr || n_utterances < 1 || s->model == nullptr ||
      s->model->placement.backends.empty() || static_cast<const QwenAsrModel*>(s->model)->mel == nullptr)
    return VOCRIN_STATUS_INVALID_ARGUMENT;
  debug::dump_dir_enabled();
  if (s->decoder_use_flash && n_utterances > 1 && !debug::dump_active())
    return run_batched(s, static_cast<const QwenAsrModel*>(s->model), pcm, n_samples, n_utterances, params);
  for (int32_t i = 0; i < n_utterances; ++i) {
    if (graph::abort_requested(s)) return VOCRIN_STATUS_ABORTED;
    if (pcm[i] == nullptr || n_samples[i] <= 0) {
      RunResult r;
      r.status = VOCRIN_STATUS_INVALID_ARGUMENT;
      s->batch_results.push_back(std::move(r));
      continue;
    }
    s->reset_result();
    s->aborted = s->truncated = 0;
    const vocrin_status st = run(s, pcm[i], n_samples[i], params);
    if (st == VOCRIN_STATUS_ABORTED) return st;
    // A truncated run keeps the text it made.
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

}  // namespace vocrin::qwen3_asr
