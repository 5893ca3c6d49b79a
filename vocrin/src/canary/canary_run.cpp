// The Canary runs: task and languages from the run parameters, the "canary" and "canary2"
// prompts, the text without control tokens, around the shared encoder-decoder run.
#include "canary/canary.h"
#include "core/batched_decode.h"
#include "core/logging.h"

namespace vocrin::canary {

// Gives five ids: start, source, task, target, punctuation. The decoder reads them by position, so
// the order is part of the format.
std::vector<int32_t> build_prompt_canary(const CanaryHParams& hp, int32_t src, int32_t tgt, const char* task,
                                         bool pnc) {
  const SpecialTokens& t = hp.special;
  // Differing languages mean translation even when the task says "asr". A vocabulary with no
  // translate token (id below 0) falls back to the transcribe token, leaving the language pair to
  // carry the request.
  const bool translate = std::string(task) == "translate" || src != tgt;
  const int32_t task_id = translate && t.translate >= 0 ? t.translate : t.transcribe;
  const std::vector<int32_t> p{t.startoftranscript, src, task_id, tgt, pnc ? t.pnc : t.nopnc};
  // One missing token voids the whole prompt. The empty result is the failure signal that
  // prompt_of turns into an invalid-argument status.
  for (int32_t id : p)
    if (id < 0) return {};
  return p;
}

// Gives nine ids, or ten when single_sp adds a leading piece. This format has no task token:
// translation shows only in source and target being different. As in the older format, a single
// missing id empties the result.
std::vector<int32_t> build_prompt_canary2(const CanaryModel& m, int32_t src, int32_t tgt, bool pnc) {
  const CanaryHParams& hp = m.hparams;
  const SpecialTokens& t = hp.special;
  std::vector<int32_t> p;
  if (hp.single_sp) p.push_back(m.tok.token_id("\xE2\x96\x81"));
  const int32_t emotion = m.tok.token_id("<|emo:undefined|>");
  for (int32_t id : {t.startofcontext, t.startoftranscript, emotion, src, tgt, pnc ? t.pnc : t.nopnc, t.noitn,
                     t.notimestamp, t.nodiarize})
    p.push_back(id);
  for (int32_t id : p)
    if (id < 0) return {};
  return p;
}

namespace {

// The prompt of a run: 10 for a language without its token or a pair the model does not offer, 1
// for a prompt the format cannot build; messages only when `say`.
vocrin_status prompt_of(const CanaryModel* m, const vocrin_run_params* params, bool say, std::vector<int32_t>* out) {
  const CanaryHParams& hp = m->hparams;
  const bool translate = params != nullptr && params->task == VOCRIN_TASK_TRANSLATE;
  // Null parameters or a null language mean "en". The target language counts only for a translate
  // task; a transcribe run with language "de" and target "fr" ends up with "de" on both sides, and
  // so does a translate run that names no target.
  const char* source = params != nullptr && params->language != nullptr ? params->language : "en";
  const char* target = translate && params->target_language != nullptr ? params->target_language : source;
  const int32_t src = language_token(hp, source), tgt = language_token(hp, target);
  if (src < 0) {
    if (say)
      log_printf(VOCRIN_LOG_ERROR, "canary run: source language '%s' has no token id (model supports %zu langs)",
                 source, hp.lang_codes.size());
    return VOCRIN_STATUS_UNSUPPORTED_LANGUAGE;
  }
  if (tgt < 0) {
    if (say)
      log_printf(VOCRIN_LOG_ERROR, "canary run: target language '%s' has no token id (model supports %zu langs)",
                 target, hp.lang_codes.size());
    return VOCRIN_STATUS_UNSUPPORTED_LANGUAGE;
  }
  if (translate && !pair_advertised(hp, source, target)) {
    if (say) log_printf(VOCRIN_LOG_ERROR, "canary run: translation pair '%s>%s' is not advertised", source, target);
    return VOCRIN_STATUS_UNSUPPORTED_LANGUAGE;
  }
  const bool pnc = params == nullptr || params->pnc != 1;
  // Cleared first so that a prompt_format matching neither name below leaves it empty and is
  // refused by the same test as a missing token.
  out->clear();
  if (hp.prompt_format == "canary2") *out = build_prompt_canary2(*m, src, tgt, pnc);
  if (hp.prompt_format == "canary") *out = build_prompt_canary(hp, src, tgt, translate ? "translate" : "asr", pnc);
  if (out->empty()) {
    if (say) log_printf(VOCRIN_LOG_ERROR, "canary run: failed to build prompt for format='%s'", hp.prompt_format.c_str());
    return VOCRIN_STATUS_INVALID_ARGUMENT;
  }
  return VOCRIN_STATUS_OK;
}

// The closures hold the model and parameter pointers, not copies, so both must outlive the hooks.
// That holds here because the hooks are passed straight into the run call.
aed::RunHooks hooks(const CanaryModel* m, const vocrin_run_params* params, bool say) {
  aed::RunHooks h;
  const vocrin_run_params* p = params;
  h.prompt = [=](std::vector<int32_t>* ids) { return prompt_of(m, p, say, ids); };
  // Bit 0 of flags keeps control tokens in the output; otherwise the keep hook drops each token
  // the tokenizer marks as control.
  const bool keep_controls = params != nullptr && (params->flags & 1u) != 0;
  h.keep = [m, keep_controls](int32_t t) { return keep_controls || !m->tok.is_control(t); };
  h.warn_truncated = [](size_t n, int n_ctx) {
    log_printf(VOCRIN_LOG_WARN,
               "canary run: output truncated at %d tokens — decode reached the generation budget / decoder context "
               "(%d) before end-of-stream; the transcript may be incomplete.",
               int(n), n_ctx);
  };
  return h;
}

}  // namespace

vocrin_status run(vocrin_session* session, const float* pcm, int32_t n_samples, const vocrin_run_params* params) {
  // dynamic_cast gives null for a null session as well as for another family's session, so one
  // test covers both; the model gets the same treatment below.
  auto* s = dynamic_cast<CanarySession*>(session);
  if (s == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  const auto* m = dynamic_cast<const CanaryModel*>(s->model);
  if (m == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  return aed::run(s, m->view(), pcm, n_samples, hooks(m, params, true));
}

vocrin_status run_batch(vocrin_session* session, const float* const* pcm, const int32_t* n_samples,
                        int32_t n_utterances, const vocrin_run_params* params) {
  auto* s = dynamic_cast<CanarySession*>(session);
  if (s == nullptr || pcm == nullptr || n_samples == nullptr || n_utterances < 1) return VOCRIN_STATUS_INVALID_ARGUMENT;
  const auto* m = dynamic_cast<const CanaryModel*>(s->model);
  if (m == nullptr || m->placement.backends.empty() || !m->mel_frontend) return VOCRIN_STATUS_INVALID_ARGUMENT;
  // The shared batched run gets hooks with `say` off, so a refused prompt there is told by status
  // alone. Otherwise the utterances go one by one through run, whose hooks do log the reason.
  if (aed::batched_path(s, m->view(), n_utterances))
    return aed::run_batched(s, m->view(), pcm, n_samples, n_utterances, hooks(m, params, false));
  return vocrin::batch::run_each(s, run, pcm, n_samples, n_utterances, params);
}

}  // namespace vocrin::canary
