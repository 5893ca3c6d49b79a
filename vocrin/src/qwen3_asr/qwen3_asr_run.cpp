// Qwen3-ASR decoding: the optional forced-language suffix, the chat prompt with the audio rows in
// place of its placeholders, the batch's encoder in one graph, and the parsing of
// "language <name><asr_text><text>"; the decoder runs in the causal_lm harness.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/causal_lm/run.h"
#include "core/debug_dump.h"
#include "core/graph/compute.h"
#include "core/logging.h"
#include "qwen3_asr/qwen3_asr.h"

namespace vocrin::qwen3_asr {

// The names work in both directions: render_language_hint writes them into the prompt and
// parse_output matches them in the model's answer, so the spelling has to be exact. The size is
// fixed at 30; with fewer rows the remaining entries would hold null pointers, which strcmp must
// not be given.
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
// Used as a vocabulary entry when the hint is rendered and as plain text when the decoded answer
// is split.
constexpr char kMarker[] = "<asr_text>";

// The encoder of every usable utterance in one graph: valid flags, encoder rows and T_enc each.
vocrin_status encode_all_batched(QwenAsrSession* s, const QwenAsrModel* m, const float* const* pcm, const int32_t* n,
                                 int32_t B, std::vector<bool>* valid, std::vector<std::vector<float>>* enc,
                                 std::vector<int32_t>* T_enc, int64_t* mel_us, int64_t* enc_us) {
  const HParams& hp = m->hparams;
  // All three outputs get B entries up front, so an utterance skipped below keeps false, no rows
  // and a length of 0 at its own index.
  valid->assign(size_t(B), false);
  enc->assign(size_t(B), {});
  T_enc->assign(size_t(B), 0);
  std::vector<std::vector<float>> mels(static_cast<size_t>(B));
  std::vector<ChunkPlan> plans(static_cast<size_t>(B));
  graph::Lap lap;
  int32_t N = 1, n_mels = hp.fe.num_mels;
  for (int32_t b = 0; b < B; ++b) {
    // An unusable utterance is skipped rather than failing the batch; the same goes for a failed
    // mel computation and for a plan without chunks.
    if (pcm[b] == nullptr || n[b] <= 0) continue;
    int32_t rows = 0, frames = 0;
    if (m->mel->compute(pcm[b], n[b], mels[size_t(b)], &rows, &frames, s->n_threads) != VOCRIN_STATUS_OK) continue;
    plans[size_t(b)] = plan_chunks(frames, hp);
    if (plans[size_t(b)].n_chunks < 1) continue;
    (*valid)[size_t(b)] = true;
    (*T_enc)[size_t(b)] = plans[size_t(b)].n_tokens;
    // The graph has one chunk count for the whole batch, so it takes the largest; shorter
    // utterances are padded with zeros when the inputs are packed.
    N = std::max(N, plans[size_t(b)].n_chunks);
    n_mels = rows;
  }
  *mel_us += lap();
  // With nothing to encode no graph is built and the status is still OK; the caller learns of it
  // from the flags.
  if (std::none_of(valid->begin(), valid->end(), [](bool v) { return v; })) return VOCRIN_STATUS_OK;
  // Chosen once for both the graph's mask tensor and the upload below, so the bytes written match
  // the tensor's type.
  const ggml_type mask_type = s->encoder_use_flash ? GGML_TYPE_F16 : GGML_TYPE_F32;
  // Lives outside the lambdas because the build step fills it, and the input step and the
  // read-back after the run both use its tensors.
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
    // Utterance b owns N chunks starting at float chunk * N * b, whatever its own chunk count.
    // With N = 3, utterance 1 starts at 3 * chunk; if it has two chunks, its third stays zero.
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
    // One L x L block per utterance, closed everywhere at first; then each row opens the columns
    // of the real encoder rows. With L = 4, b = 1, r = 3 and T_enc = 2, the row starts at (4 + 3)
    // * 4 = 28, and entries 28 and 29 become 0.
    std::vector<float> mask(L * L * size_t(B), -INFINITY);
    for (int32_t b = 0; b < B; ++b) {
      // A skipped utterance has T_enc 0. Without the one open column its rows would be all
      // -infinity, and a softmax over such a row gives NaN.
      const size_t open = size_t(std::max((*T_enc)[size_t(b)], 1));
      for (size_t r = 0; r < L; ++r) std::fill_n(mask.begin() + long((size_t(b) * L + r) * L), open, 0.0f);
    }
    if (mask_type == GGML_TYPE_F16) {
      std::vector<ggml_fp16_t> h(mask.size());
      // Negative infinity survives the conversion to half precision, so closed entries stay
      // closed.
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
      // Each utterance takes up L rows of o floats in the output, of which only the first T_enc
      // are its own; the padding rows after them are dropped here.
      const auto from = out.begin() + long(size_t(o) * size_t(eg.L) * size_t(b));
      (*enc)[size_t(b)].assign(from, from + long(size_t(o) * size_t((*T_enc)[size_t(b)])));
    }
  return VOCRIN_STATUS_OK;
}

}  // namespace

// The code is matched exactly, so "EN" or "en-US" is refused as unsupported. The list is cleared
// first, and a refusal before the encode call leaves it empty.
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
  // The marker is appended by id instead of being part of the encoded text, so it is one special
  // token whatever the encoder does with angle brackets. For "en" the result is the tokens of
  // "language English", then the marker.
  if (vocrin_status st = tok.encode(std::string("language ") + name, *out); st != VOCRIN_STATUS_OK) return st;
  out->push_back(marker);
  return VOCRIN_STATUS_OK;
}

// Nine ids precede the audio and six follow it. With T_enc = 3 the placeholders sit at 9, 10 and
// 11, and the prompt has 18 ids before any suffix.
void build_prompt(const HParams& hp, const ChatTokenIds& c, int32_t T_enc, const std::vector<int32_t>* suffix,
                  std::vector<int32_t>* ids, std::vector<int64_t>* audio_positions) {
  *ids = {c.im_start, c.system, c.newline, c.im_end, c.newline, c.im_start, c.user, c.newline, hp.audio_start_token_id};
  audio_positions->clear();
  for (int32_t i = 0; i < T_enc; ++i) {
    audio_positions->push_back(int64_t(ids->size()));
    ids->push_back(hp.audio_token_id);
  }
  ids->insert(ids->end(), {hp.audio_end_token_id, c.im_end, c.newline, c.im_start, c.assistant, c.newline});
  // The suffix goes after the assistant header, so generation continues from a language line that
  // is already complete.
  if (suffix != nullptr) ids->insert(ids->end(), suffix->begin(), suffix->end());
}

// For "language English<asr_text>Hello" the marker is at 16, the name is the 7 characters from 9,
// and the text starts at 16 + 10 = 26.
void parse_output(const std::string& raw, bool forced, std::string* text, std::string* language) {
  const size_t at = raw.find(kMarker);
  // Without a marker the whole answer is the text and the language is left alone.
  if (at == std::string::npos) {
    *text = raw;
    return;
  }
  if (!forced) {
    const size_t lang = raw.find("language ");
    // The phrase counts only ahead of the marker; the same words inside the transcript say nothing
    // about its language.
    if (lang != std::string::npos && lang < at) {
      // 9 is the length of "language ". That phrase has no '<' and so cannot overlap the marker,
      // which keeps at - lang - 9 from going below zero.
      std::string name = raw.substr(lang + 9, at - lang - 9);
      while (!name.empty() && (name.back() == ' ' || name.back() == '\t' || name.back() == '\n')) name.pop_back();
      // A name outside the table leaves *language as it was.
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


namespace {

// The decoder as the run drives it; `forced` leaves the language as the caller gave it.
causal_lm::Family family(const QwenAsrModel* m, bool forced) {
  causal_lm::Family f;
  f.who = "qwen3_asr";
  // The family points into the model instead of owning these parts, so the model has to outlive
  // the run.
  f.dec = &m->dec;
  f.tok = &m->tok;
  f.eos = m->eos;
  f.positions = m->hparams.dec.max_position_embeddings;
  f.ms_per_audio_token = m->ms_per_audio_token;
  f.sample_rate = std::max(m->hparams.fe.sample_rate, 1);
  // The raw answer is kept beside the parsed text. With `forced` set, parse_output does not touch
  // r->language, even if the model repeats a language line.
  f.parse = [m, forced](const std::vector<int32_t>& tokens, int32_t n_samples, RunResult* r) {
    r->raw_text = m->tok.decode(tokens.data(), tokens.size());
    parse_output(r->raw_text, forced, &r->text, &r->language);
    ResultSegment seg;
    seg.text = r->text;
    // One segment spans the whole input: 48000 samples at 16000 Hz end at 3000 ms. The 64-bit cast
    // matters because an int32 product would overflow past 2147483 samples, about 134 seconds at
    // that rate.
    seg.end_ms = int64_t(n_samples) * 1000 / std::max(m->hparams.fe.sample_rate, 1);
    r->segments = {std::move(seg)};
  };
  f.texts = causal_lm::run_texts(f.who);
  // Replaces one of the texts assigned just above, so it has to come after them. The four %d
  // conversions stand for the utterance, audio tokens, prompt tokens and context, in that order.
  f.texts.batch_too_long =
      "qwen3_asr run_batch: utterance %d input too long — %d audio + %d prompt tokens exceed the %d-token context. "
      "See vocrin_capabilities.max_audio_ms.";
  f.full_prefill_when_dumping = true;
  return f;
}

// The prefill's intermediates while dumping.
causal_lm::Hooks hooks(const QwenAsrModel* m) {
  causal_lm::Hooks h;
  // When no dump is active the hook stays unset.
  if (debug::dump_active())
    h.after_prefill = [m](const causal_lm::PrefillGraph& pg) {
      causal_lm::dump_prefill(pg, m->hparams.dec.n_layers, "dec.logits_raw",
                              {"dec.audio_injected", "dec.block.0", nullptr, "dec.block.last", "dec.out_before_head",
                               "dec.logits_raw", "dec.token_emb"});
    };
  return h;
}

// The chat prompt around T_enc audio rows, with the forced-language suffix when there is one.
causal_lm::Prompt prompt_of(const QwenAsrModel* m, int32_t T_enc, const std::vector<int32_t>* suffix,
                            const float* audio) {
  causal_lm::Prompt p;
  std::vector<int64_t> placeholders;
  build_prompt(m->hparams, m->chat, T_enc, suffix, &p.ids, &placeholders);
  // The placeholders are contiguous, so the first position and the count describe them all.
  p.at = placeholders.empty() ? 0 : int32_t(placeholders.front());
  p.n_audio = T_enc;
  // Only the pointer is kept; the encoder rows must stay in place until the decoder has run.
  p.audio = audio;
  return p;
}

bool forced_of(const vocrin_run_params* params) {
  return params != nullptr && params->language != nullptr && params->language[0] != '\0';
}

// Every utterance encoded in one graph, then decoded together.
vocrin_status run_batched(QwenAsrSession* s, const QwenAsrModel* m, const float* const* pcm, const int32_t* n,
                          int32_t B, const vocrin_run_params* params) {
  std::vector<int32_t> suffix;
  const bool forced = forced_of(params);
  // Rendered before any audio work, so an unsupported language fails without the cost of the
  // encoder.
  if (forced)
    if (vocrin_status st = render_language_hint(m->tok, params->language, &suffix); st != VOCRIN_STATUS_OK) return st;
  std::vector<bool> valid;
  std::vector<std::vector<float>> enc;
  std::vector<int32_t> T_enc;
  int64_t mel_us = 0, enc_us = 0;
  if (vocrin_status st = encode_all_batched(s, m, pcm, n, B, &valid, &enc, &T_enc, &mel_us, &enc_us);
      st != VOCRIN_STATUS_OK)
    return st;
  // One entry per input, usable or not, so indices match the caller's. A skipped utterance keeps a
  // default prompt.
  std::vector<causal_lm::Utterance> u(static_cast<size_t>(B));
  for (int32_t b = 0; b < B; ++b) {
    u[size_t(b)].n_samples = n[b];
    if (valid[size_t(b)])
      u[size_t(b)].prompt = prompt_of(m, T_enc[size_t(b)], forced ? &suffix : nullptr, enc[size_t(b)].data());
  }
  return causal_lm::run_together(s, family(m, forced), u, mel_us, enc_us);
}

}  // namespace

vocrin_status run(vocrin_session* session, const float* pcm, int32_t n_samples, const vocrin_run_params* params) {
  // The cast gives null for a null session and for one of another family, and both are turned away
  // below.
  auto* s = dynamic_cast<QwenAsrSession*>(session);
  if (s == nullptr || pcm == nullptr || n_samples < 1 || s->model == nullptr || s->model->placement.backends.empty())
    return VOCRIN_STATUS_INVALID_ARGUMENT;
  const auto* m = static_cast<const QwenAsrModel*>(s->model);
  if (graph::abort_requested(s)) return VOCRIN_STATUS_ABORTED;
  std::vector<int32_t> suffix;
  const bool forced = forced_of(params);
  if (forced)
    if (vocrin_status st = render_language_hint(m->tok, params->language, &suffix); st != VOCRIN_STATUS_OK) return st;
  debug::dump_dir_enabled();
  int32_t T_enc = 0;
  // The encoder comes first because the prompt needs T_enc for its placeholders and points into
  // s->enc_out.
  if (vocrin_status st = encode(s, m, pcm, n_samples, &T_enc); st != VOCRIN_STATUS_OK) return st;
  return causal_lm::run_prompt(s, family(m, forced), prompt_of(m, T_enc, forced ? &suffix : nullptr, s->enc_out.data()),
                               n_samples, hooks(m));
}

vocrin_status run_batch(vocrin_session* session, const float* const* pcm, const int32_t* n_samples,
                        int32_t n_utterances, const vocrin_run_params* params) {
  auto* s = dynamic_cast<QwenAsrSession*>(session);
  // The mel front end is checked here because encode_all_batched calls through it without a test
  // of its own.
  if (s == nullptr || pcm == nullptr || n_samples == nullptr || n_utterances < 1 || s->model == nullptr ||
      s->model->placement.backends.empty() || static_cast<const QwenAsrModel*>(s->model)->mel == nullptr)
    return VOCRIN_STATUS_INVALID_ARGUMENT;
  // Both routes are handed over: `run` for a single utterance and the lambda for the joint graph.
  // The lambda captures by reference, so it is valid only during this call.
  return causal_lm::run_batch(s, run, pcm, n_samples, n_utterances, params, [&] {
    return run_batched(s, static_cast<const QwenAsrModel*>(s->model), pcm, n_samples, n_utterances, params);
  });
}

}  // namespace vocrin::qwen3_asr
