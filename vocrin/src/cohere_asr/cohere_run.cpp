// The Cohere runs: the ten-piece prompt in the run's language around the shared encoder-decoder
// run, one by one or batched.
#include "cohere_asr/cohere.h"
#include "core/batched_decode.h"
#include "core/logging.h"

namespace vocrin::cohere {
namespace {

// The prompt ids; 1 for a piece missing from the vocabulary (named when `say`).
vocrin_status prompt_ids(const CohereModel* m, const char* language, bool say, std::vector<int32_t>* ids) {
  // The caller's vector is emptied first, so it can be reused. After a failure it holds the ids
  // found before the missing piece.
  ids->clear();
  for (const std::string& p : prompt_pieces(language)) {
    const int32_t id = m->tok.token_id(p);
    // An unsupported language ends here: "xx" becomes "<|xx|>", and if the vocabulary lacks it the
    // run is refused with no fall back to English.
    if (id < 0) {
      if (say) log_printf(VOCRIN_LOG_ERROR, "cohere run: unknown prompt token '%s'", p.c_str());
      return VOCRIN_STATUS_INVALID_ARGUMENT;
    }
    ids->push_back(id);
  }
  return VOCRIN_STATUS_OK;
}

// The prompt callback captures the model and language as plain pointers, so the model and the
// caller's language string must outlive the hooks. Null params, like a null language, select the
// default.
aed::RunHooks hooks(const CohereModel* m, const vocrin_run_params* params, bool say) {
  aed::RunHooks h;
  const char* language = params != nullptr ? params->language : nullptr;
  h.prompt = [=](std::vector<int32_t>* ids) { return prompt_ids(m, language, say, ids); };
  h.warn_truncated = [](size_t n, int) {
    log_printf(VOCRIN_LOG_WARN,
               "cohere run: output truncated at %d tokens — decode reached the context/budget before end-of-stream; "
               "transcript may be incomplete.",
               int(n));
  };
  return h;
}

}  // namespace

// The order is fixed and the count must stay equal to kPromptLength. The language fills the fifth
// and sixth places, so "de" puts "<|de|>" in twice.
std::vector<std::string> prompt_pieces(const char* language) {
  const std::string lang = std::string("<|") + (language != nullptr ? language : "en") + "|>";
  return {"\xE2\x96\x81",    "<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>", lang, lang,
          "<|pnc|>",         "<|noitn|>",          "<|notimestamp|>",       "<|nodiarize|>"};
}

vocrin_status run(vocrin_session* session, const float* pcm, int32_t n_samples, const vocrin_run_params* params) {
  // dynamic_cast yields null for a null session as well as for one of another family, so one test
  // covers both.
  auto* s = dynamic_cast<CohereSession*>(session);
  if (s == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  const auto* m = dynamic_cast<const CohereModel*>(s->model);
  if (m == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  return aed::run(s, m->view(), pcm, n_samples, hooks(m, params, true));
}

vocrin_status run_batch(vocrin_session* session, const float* const* pcm, const int32_t* n_samples,
                        int32_t n_utterances, const vocrin_run_params* params) {
  auto* s = dynamic_cast<CohereSession*>(session);
  if (s == nullptr || pcm == nullptr || n_samples == nullptr || n_utterances < 1) return VOCRIN_STATUS_INVALID_ARGUMENT;
  const auto* m = dynamic_cast<const CohereModel*>(s->model);
  // The frontend is checked here because view() would otherwise carry a null pointer for it.
  if (m == nullptr || m->placement.backends.empty() || !m->mel_frontend) return VOCRIN_STATUS_INVALID_ARGUMENT;
  // The batched run passes say as false, so a missing prompt piece gives a status but no log line.
  // The fallback below goes through run, which does log it.
  if (aed::batched_path(s, m->view(), n_utterances))
    return aed::run_batched(s, m->view(), pcm, n_samples, n_utterances, hooks(m, params, false));
  return vocrin::batch::run_each(s, run, pcm, n_samples, n_utterances, params);
}

}  // namespace vocrin::cohere
