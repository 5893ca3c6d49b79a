// Helpers that the single and the batched Whisper run share: task and language tokens,
// the user prompt, the temperature schedule, language detection, the choice of a token and the
// result texts.
#include <cmath>
#include <cstring>
#include <limits>

#include "core/graph/compute.h"
#include "core/logging.h"
#include "whisper/whisper.h"

namespace vocrin::whisper {

// On OK, both tokens stay -1 for a model without language detection. With it the task token is
// set, and a language token of -1 means that no language was given, so one has to be found before
// append_prompt_tail pushes it.
vocrin_status resolve_task_language(const WhisperModel* m, const vocrin_run_params* params, bool quiet,
                                    int32_t* task_token, int32_t* lang_token) {
  const WhisperHParams& hp = m->hparams;
  const int32_t task = params != nullptr ? params->task : 0;
  const char* language = params != nullptr ? params->language : nullptr;
  // An empty string counts as no language, the same as null.
  const bool has_language = language != nullptr && language[0] != '\0';
  *task_token = *lang_token = -1;
  if (m->caps.lang_detect != 0) {
    *task_token = task == 1 ? hp.translate_token_id : hp.transcribe_token_id;
    // A negative id means the model file lacks the token, so the status blames the model and not
    // the caller's arguments.
    if (*task_token < 0) return VOCRIN_STATUS_GGUF_LOAD_ERROR;
    if (has_language) {
      // Names and tokens are matched by index. The bound skips a name that has no token at its
      // index, which then ends in the error below like an unknown name.
      for (size_t i = 0; i < m->language_names.size(); ++i)
        if (m->language_names[i] == language && i < m->language_tokens.size()) *lang_token = m->language_tokens[i];
      if (*lang_token < 0) {
        if (!quiet)
          log_printf(VOCRIN_LOG_ERROR,
                     "whisper run: language '%s' not in model's language table — cannot build decoder prompt",
                     language);
        return VOCRIN_STATUS_INVALID_ARGUMENT;
      }
    }
    return VOCRIN_STATUS_OK;
  }
  if (task == 1) {
    if (!quiet)
      log_printf(VOCRIN_LOG_ERROR, "whisper run: this model does not support translate (non-multilingual variant)");
    return VOCRIN_STATUS_INVALID_ARGUMENT;
  }
  if (has_language && std::strcmp(language, "en") != 0) {
    if (!quiet)
      log_printf(VOCRIN_LOG_ERROR,
                 "whisper run: language '%s' is not supported by this non-multilingual model (only 'en')", language);
    return VOCRIN_STATUS_INVALID_ARGUMENT;
  }
  return VOCRIN_STATUS_OK;
}

// Token ids given by the caller win over initial_prompt, and the text is then not looked at. OK
// with an empty list means there is no user prompt. The list holds only the prompt itself, without
// prev, and a negative prev is an error as soon as a prompt or conditioning on earlier tokens is
// asked for.
vocrin_status user_prompt(const WhisperModel* m, const vocrin_whisper_run_ext& ext, int32_t prev, int32_t eot,
                          bool quiet, std::vector<int32_t>* user) {
  const char* no_prev_msg =
      "whisper run: model has no <|startofprev|> token; initial_prompt / condition_on_prev_tokens unavailable";
  user->clear();
  if (ext.prompt_tokens != nullptr && ext.n_prompt_tokens != 0) {
    if (prev < 0) {
      if (!quiet) log_printf(VOCRIN_LOG_ERROR, "%s", no_prev_msg);
      return VOCRIN_STATUS_GGUF_LOAD_ERROR;
    }
    if (ext.prompt_tokens[0] == prev) {
      if (!quiet)
        log_printf(VOCRIN_LOG_ERROR,
                   "whisper run: prompt_tokens must not include <|startofprev|> (id %d) at index 0; the library "
                   "prepends it. See vocrin_whisper_run_ext docs.",
                   prev);
      return VOCRIN_STATUS_INVALID_ARGUMENT;
    }
    user->assign(ext.prompt_tokens, ext.prompt_tokens + ext.n_prompt_tokens);
    return VOCRIN_STATUS_OK;
  }
  if (ext.initial_prompt != nullptr && ext.initial_prompt[0] != '\0') {
    if (prev < 0) {
      if (!quiet) log_printf(VOCRIN_LOG_ERROR, "%s", no_prev_msg);
      return VOCRIN_STATUS_GGUF_LOAD_ERROR;
    }
    // Trimming first and then adding one space gives the text exactly one leading space, however
    // the caller wrote it. A prompt of nothing but whitespace ends here as no prompt.
    const std::string trimmed = trim(ext.initial_prompt);
    if (trimmed.empty()) return VOCRIN_STATUS_OK;
    const std::string text = " " + trimmed;
    // Looks for special tokens spelled out in the text before it is encoded, so that the error can
    // quote the piece. In " a<|x|>b" the marks are at a = 2 and b = 5, the piece is the 5
    // characters "<|x|>" and the search goes on at 7. An opening mark that is never closed ends
    // the search and stays plain text.
    for (size_t pos = 0;;) {
      const size_t a = text.find("<|", pos);
      if (a == std::string::npos) break;
      const size_t b = text.find("|>", a + 2);
      if (b == std::string::npos) break;
      const std::string piece = text.substr(a, b + 2 - a);
      const int32_t id = m->tok.token_id(piece);
      if (id >= eot) {
        if (!quiet)
          log_printf(VOCRIN_LOG_ERROR, "whisper run: initial_prompt contains disallowed special token \"%s\" (id %d)",
                     piece.c_str(), id);
        return VOCRIN_STATUS_INVALID_ARGUMENT;
      }
      pos = b + 2;
    }
    // A prompt the tokenizer cannot encode only loses its conditioning, never the run.
    if (m->tok.encode(text, *user) != 0) {
      log_printf(VOCRIN_LOG_WARN, "whisper run: tokenizer.encode failed on initial_prompt; decoding without it");
      user->clear();
    }
    // Checks the encoded ids as well, since the scan above sees only the spelled-out form. Ids
    // from eot upwards count as special.
    for (int32_t id : *user)
      if (id >= eot) {
        if (!quiet) log_printf(VOCRIN_LOG_ERROR, "whisper run: initial_prompt contains disallowed special token id %d", id);
        return VOCRIN_STATUS_INVALID_ARGUMENT;
      }
    return VOCRIN_STATUS_OK;
  }
  if (prev < 0 && ext.condition_on_prev_tokens) {
    if (!quiet) log_printf(VOCRIN_LOG_ERROR, "%s", no_prev_msg);
    return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  }
  return VOCRIN_STATUS_OK;
}

// The first entry is the starting temperature, even if it is above 1. With 0 and an increment of
// 0.2 the result is 0, 0.2, 0.4, 0.6, 0.8 and 1.0; the limit of 1.0001 keeps the last one when the
// repeated float sums land slightly above 1. An increment of zero or less leaves a single entry.
std::vector<float> temperature_schedule(const vocrin_whisper_run_ext& ext) {
  std::vector<float> temps{ext.temperature};
  if (ext.temperature_increment > 0.0f)
    for (float t = ext.temperature + ext.temperature_increment; t <= 1.0001f; t = ext.temperature_increment + t)
      temps.push_back(t);
  return temps;
}

int32_t first_timestamp_limit(float max_initial_timestamp) {
  const float mit = max_initial_timestamp;
  // Counts in steps of 0.02 seconds, rounded down: 1.0 gives 50. A negative, infinite or NaN value
  // gives -1, which no valid limit can equal.
  return (std::isfinite(mit) && mit >= 0.0f) ? static_cast<int32_t>(std::floor(mit / 0.02f)) : -1;
}

// Appends to what D already holds, in the order start, language, task, no-timestamps. The language
// and task tokens must be resolved by now, as a -1 would be pushed unchecked.
void append_prompt_tail(std::vector<int32_t>* D, const WhisperModel* m, int32_t lang_token, int32_t task_token,
                        bool want_ts) {
  D->push_back(m->hparams.decoder_start_token_id);
  if (m->caps.lang_detect != 0) {
    D->push_back(lang_token);
    D->push_back(task_token);
  }
  if (!want_ts) D->push_back(m->hparams.no_timestamps_token_id);
}

// Runs the decoder on the start token alone and takes the language whose token has the highest raw
// logit. The result is an index into language_tokens, not a token id, and it stays -1 with an OK
// status if no language token could be compared.
vocrin_status detect_language(WhisperSession* s, const WhisperModel* m, const std::vector<float>& enc, int T_enc,
                              std::vector<float>& logits, int* index) {
  const WhisperHParams& hp = m->hparams;
  const int32_t SOT = hp.decoder_start_token_id;
  const int32_t V = hp.dec.vocab_size;
  *index = -1;
  DecoderGraph dg;
  vocrin::graph::GraphStep step;
  step.ctx_bytes = size_t(16) * 1024 * 1024;
  // Both lambdas hold dg by reference: this one fills it, the inputs are written to its tensors,
  // and the logits are read from it after the step.
  step.build = [&](ggml_context* ctx, const vocrin::graph::Tap& tap, ggml_cgraph*& graph) {
    build_decoder_graph(&dg, ctx, m->weights, hp, 1, T_enc, s->decoder_use_flash, tap);
    graph = dg.taps.logits_raw != nullptr ? dg.graph : nullptr;
    return VOCRIN_STATUS_OK;
  };
  step.inputs = [&] {
    ggml_backend_tensor_set(dg.token_ids, &SOT, 0, sizeof SOT);
    ggml_backend_tensor_set(dg.encoder_out, enc.data(), 0, enc.size() * sizeof(float));
  };
  if (vocrin_status st = vocrin::graph::run_step(s, step); st != 0) return st;
  logits.resize(size_t(V));
  ggml_backend_tensor_get(dg.taps.logits_raw, logits.data(), 0, size_t(V) * sizeof(float));
  float best = -std::numeric_limits<float>::infinity();
  for (size_t i = 0; i < m->language_tokens.size(); ++i) {
    const int32_t id = m->language_tokens[i];
    // An id outside the vocabulary would read past the end of logits.
    if (id < 0 || id >= V) continue;
    // The strict comparison keeps the earlier language on a tie and never picks a NaN.
    if (logits[size_t(id)] > best) best = logits[size_t(id)], *index = int(i);
  }
  return VOCRIN_STATUS_OK;
}

// Changes logits in place, so they can't be reused as raw scores afterwards. The choice is made
// only after both suppress steps and the timestamp rules have been applied.
int32_t choose_token(std::vector<float>& logits, const WhisperHParams& hp, bool first, const TimestampRuleInputs& tri,
                     float T, std::mt19937& rng, std::vector<double>& scratch, float* logprob, PerfCounters* perf) {
  using vocrin::graph::Lap;
  Lap cpu;
  Lap part;
  // Books the time since the last lap into the prompt's or the step's counter.
  auto book = [&](PerfPair PerfCounters::*prompt, PerfPair PerfCounters::*step) {
    const int64_t us = part();
    if (perf != nullptr) (perf->*(first ? prompt : step)).add(us);
  };
  suppress(logits, hp.suppress_tokens);
  if (first) suppress(logits, hp.begin_suppress_tokens);
  book(&PerfCounters::prompt_suppress, &PerfCounters::step_suppress);
  apply_timestamp_rules(logits, tri);
  book(&PerfCounters::prompt_ts, &PerfCounters::step_ts);
  int32_t id = 0;
  if (T > 0.0f) {
    id = sample_token(logits, rng, scratch, T);
    book(&PerfCounters::prompt_sample, &PerfCounters::step_sample);
    *logprob = token_logprob(logits, id, T);
  } else {
    // At temperature zero one call yields both the token and its log probability, so its whole
    // time is booked as sampling and next to nothing is left for the logprob counter.
    const auto [best, l] = argmax_logprob(logits);
    book(&PerfCounters::prompt_sample, &PerfCounters::step_sample);
    id = best;
    *logprob = l;
  }
  book(&PerfCounters::prompt_logprob, &PerfCounters::step_logprob);
  // This lap has run since the top of the function, so it covers all the parts booked above.
  if (perf != nullptr) (first ? perf->prompt_cpu : perf->step_cpu).add(cpu());
  return id;
}

void write_texts(vocrin_session* s, const WhisperModel* m, const std::vector<int32_t>& text_tokens,
                 const std::vector<int32_t>& all_tokens, bool want_ts, int32_t T0) {
  // The plain text comes from text_tokens, while the raw text below is built from all_tokens and
  // T0.
  std::string text = full_text(text_tokens, m->tok);
  if (!want_ts) {
    vocrin::ResultSegment seg;
    // A copy, because text is still needed for the session below. With timestamps no segment is
    // added here.
    seg.text = text;
    s->segments.push_back(std::move(seg));
  }
  s->raw_text = raw_text_with_timestamps(all_tokens, m->tok, T0);
  s->text = std::move(text);
  s->timestamp_kind = want_ts ? 2 : 0;
  s->valid = true;
}

}  // namespace vocrin::whisper
