// Sessions, runs and streams: argument checks, the stream state machine and the calls into the
// family's operation table.
#include "core/run_entry.h"

#include <cstdio>
#include <cstring>

#include "core/entry_guard.h"
#include "core/logging.h"
#include "core/record_copy.h"
#include "core/stream_text.h"

namespace vocrin {
namespace {

// One comparison covers both ends: a negative value becomes a huge unsigned one, so -1 turns into
// 4294967295 and fails against any small max.
bool out_of_range(int32_t v, uint32_t max) { return static_cast<uint32_t>(v) > max; }

// Rank of a requested granularity and of a model's capability: none < segment < word < token.
int timestamp_rank(int32_t kind) {
  // A value without a case ranks -1, below none. The default request has no rank of its own, so
  // validate_run_params handles it before it compares.
  switch (kind) {
    case VOCRIN_TIMESTAMPS_NONE: return 0;
    case VOCRIN_TIMESTAMPS_SEGMENT: return 1;
    case VOCRIN_TIMESTAMPS_WORD: return 2;
    case VOCRIN_TIMESTAMPS_TOKEN: return 3;
    default: return -1;
  }
}

// Codes must match exactly, including case; null entries in the list are skipped.
bool listed(const char* code, int32_t n, const char* const* list) {
  if (n <= 0 || list == nullptr) return true;  // a model without a list accepts any code
  for (int32_t i = 0; i < n; ++i)
    if (list[i] != nullptr && std::strcmp(list[i], code) == 0) return true;
  return false;
}

bool read_ext_header(const void* ext, vocrin_status* st, uint32_t* tag) {
  const auto* h = static_cast<const vocrin_ext_header*>(ext);
  // Size before tag: a record shorter than the header may not contain the tag at all.
  if (h->struct_size < sizeof(vocrin_ext_header)) {
    *st = VOCRIN_STATUS_BAD_STRUCT_SIZE;
    return false;
  }
  *tag = h->tag;
  return true;
}

// An extension record for `kind`: 14 for a short header, 1 when the family refuses its tag.
vocrin_status check_extension(const vocrin_model* m, const void* ext, int32_t kind) {
  vocrin_status st = VOCRIN_STATUS_OK;
  uint32_t tag = 0;
  if (!read_ext_header(ext, &st, &tag)) return st;
  const vocrin_arch_ops* ops = m != nullptr ? m->ops : nullptr;
  // A model without a validator accepts no extension, since nothing could vouch for the tag.
  if (ops == nullptr || ops->ext_validate == nullptr || !ops->ext_validate(m, kind, tag))
    return VOCRIN_STATUS_INVALID_ARGUMENT;
  return VOCRIN_STATUS_OK;
}

// Gives later code a full-size record whatever the caller passed. The size check has to come
// first, because copy_in takes as many bytes as struct_size says.
vocrin_run_params run_params_or_default(const vocrin_run_params* params) {
  vocrin_run_params d;
  vocrin_run_params_init(&d);
  return params != nullptr ? copy_in(params, d) : d;
}

// Called only after the checks have passed, so a refused call leaves the previous result readable.
void clear_for_new_result(vocrin_session* s) {
  s->reset_result();
  s->aborted = 0;
  s->truncated = 0;
  std::memset(s->phase_us, 0, sizeof s->phase_us);
}

// Leaving the streaming state makes feed and finalize refuse further calls, while a new run or
// begin is accepted again.
void mark_failed(vocrin_session* s, vocrin_status st) {
  s->stream_state = kStreamFailed;
  s->stream_status = st;
}

// An update record of the caller: checked, cleared in the caller's memory, and worked on as a
// full-size local copy that goes back with copy_out.
struct UpdateRecord {
  vocrin_stream_update* caller = nullptr;
  vocrin_stream_update local{};

  vocrin_status open(vocrin_stream_update* update) {
    caller = update;
    if (caller == nullptr) return VOCRIN_STATUS_OK;
    // 40 bytes are required, everything before the two flags at the end. On failure the caller's
    // memory is left untouched.
    if (caller->struct_size < offsetof(vocrin_stream_update, committed_changed)) return VOCRIN_STATUS_BAD_STRUCT_SIZE;
    std::memset(&local, 0, sizeof local);
    // The family sees `local` through get(), so it needs the size here too; copy_out sets it only
    // in its own by-value copy.
    local.struct_size = caller->struct_size;
    copy_out(caller, local);
    return VOCRIN_STATUS_OK;
  }
  // Null when the caller wants no update, so each use has to test for it.
  vocrin_stream_update* get() { return caller != nullptr ? &local : nullptr; }
  void close() {
    if (caller != nullptr) copy_out(caller, local);
  }
};

// Clears *out before the other checks, so that the caller finds null after a refusal and
// vocrin_session_init can tell whether the family left a session behind.
vocrin_status session_init_checked(vocrin_model* model, const vocrin_session_params* params, vocrin_session** out) {
  if (out == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  *out = nullptr;
  if (model == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  vocrin_session_params p;
  vocrin_session_params_init(&p);
  if (params != nullptr) {
    if (params->struct_size < 16) return VOCRIN_STATUS_BAD_STRUCT_SIZE;
    p = copy_in(params, p);
    // n_ctx covers bytes 16 to 19. With a struct_size of 18 only half of it was copied, so the
    // partial value is dropped for the default 0.
    if (params->struct_size < 20) p.n_ctx = 0;
  }
  if (p.n_threads < 0 || out_of_range(p.kv_type, 2) || p.n_ctx < 0) return VOCRIN_STATUS_INVALID_ARGUMENT;
  if (model->ops == nullptr || model->ops->session_init == nullptr) return VOCRIN_STATUS_NOT_IMPLEMENTED;
  return model->ops->session_init(model, &p, out);
}

// The order is the point: refusals come first and leave the old result in place; after that
// `started` is set and the session is cleared. The flag tells vocrin_run to release the run's
// resources, whatever the outcome.
vocrin_status run_checked(vocrin_session* s, const float* pcm, int32_t n, const vocrin_run_params* params,
                          bool* started) {
  if (s == nullptr || pcm == nullptr || n < 1) return VOCRIN_STATUS_INVALID_ARGUMENT;
  if (params != nullptr && params->struct_size < 68) return VOCRIN_STATUS_BAD_STRUCT_SIZE;
  vocrin_run_params p = run_params_or_default(params);
  // A running stream owns the session's result. After a finished or failed stream a run is
  // allowed.
  if (s->stream_state == kStreamStreaming) return VOCRIN_STATUS_INVALID_ARGUMENT;
  vocrin_model* m = s->model;
  const vocrin_arch_ops* ops = m != nullptr ? m->ops : nullptr;
  if (p.extension != nullptr && ops != nullptr) {
    if (vocrin_status st = check_extension(m, p.extension, VOCRIN_EXT_KIND_RUN); st != VOCRIN_STATUS_OK) return st;
  }
  // validate_run_params reads the model without a null check, so it may be called only inside this
  // branch.
  if (m != nullptr) {
    if (vocrin_status st = validate_run_params(s, &p); st != VOCRIN_STATUS_OK) return st;
    warn_unsupported_controls(m, &p);
    // Comes after validation, so an unlisted target language is reported before the missing
    // translate ability.
    if (p.task == VOCRIN_TASK_TRANSLATE && !m->caps.translate) return VOCRIN_STATUS_UNSUPPORTED_TASK;
    if (ops != nullptr && ops->run_prepare != nullptr) {
      if (vocrin_status st = ops->run_prepare(s, &p, n); st != VOCRIN_STATUS_OK) return st;
    }
  }
  *started = true;
  clear_for_new_result(s);
  s->stream_state = kStreamIdle;
  if (ops == nullptr || ops->run == nullptr) return VOCRIN_STATUS_NOT_IMPLEMENTED;
  return ops->run(s, pcm, n, &p);
}

// Refusals before `reached` is set leave the session as it was; from there on each failure marks
// the stream as failed.
vocrin_status stream_begin_checked(vocrin_session* s, const vocrin_run_params* run_params,
                                   const vocrin_stream_params* stream_params, bool* reached) {
  if (s == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  if (run_params != nullptr && run_params->struct_size < 68) return VOCRIN_STATUS_BAD_STRUCT_SIZE;
  if (stream_params != nullptr && stream_params->struct_size < 16) return VOCRIN_STATUS_BAD_STRUCT_SIZE;
  const vocrin_run_params rp = run_params_or_default(run_params);
  vocrin_stream_params sp;
  vocrin_stream_params_init(&sp);
  if (stream_params != nullptr) {
    sp = copy_in(stream_params, sp);
    // As with n_ctx at session start, a field the caller's record does not fully contain goes back
    // to 0 instead of keeping part of its bytes.
    if (stream_params->struct_size < 20) sp.commit_mode = 0;
    if (stream_params->struct_size < 24) sp.agreement_depth = 0;
  }
  if (out_of_range(sp.commit_mode, 2) || out_of_range(sp.agreement_depth, 32)) return VOCRIN_STATUS_INVALID_ARGUMENT;
  if (s->stream_state == kStreamStreaming) return VOCRIN_STATUS_INVALID_ARGUMENT;
  vocrin_model* m = s->model;
  const vocrin_arch_ops* ops = m != nullptr ? m->ops : nullptr;
  // All three operations are required up front, so that a stream which begins can also be fed and
  // finished.
  if (ops == nullptr || !m->caps.streaming || ops->stream_begin == nullptr || ops->stream_feed == nullptr ||
      ops->stream_finalize == nullptr)
    return VOCRIN_STATUS_NOT_IMPLEMENTED;
  if (vocrin_status st = validate_run_params(s, &rp); st != VOCRIN_STATUS_OK) return st;
  // Streams refuse translation outright, even when the model's capabilities include it for runs.
  if (rp.task == VOCRIN_TASK_TRANSLATE) return VOCRIN_STATUS_UNSUPPORTED_TASK;
  if (sp.extension != nullptr) {
    if (vocrin_status st = check_extension(m, sp.extension, VOCRIN_EXT_KIND_STREAM); st != VOCRIN_STATUS_OK)
      return st;
  }
  warn_unsupported_controls(m, &rp);
  if (ops->stream_prepare != nullptr) {
    if (vocrin_status st = ops->stream_prepare(s, &rp, &sp); st != VOCRIN_STATUS_OK) return st;
  }

  *reached = true;
  clear_for_new_result(s);
  s->stream_state = kStreamStreaming;
  s->commit_mode = sp.commit_mode;
  s->agreement_depth = sp.agreement_depth;
  // The caller's strings may be gone by the next feed, so the session keeps its own. They must not
  // be reassigned during the stream, because the pointers given to the family lead into them.
  s->stream_language = rp.language != nullptr ? rp.language : "";
  s->stream_target_language = rp.target_language != nullptr ? rp.target_language : "";
  // The family gets its own copy: language codes owned by the session, no run extension.
  vocrin_run_params copy = rp;
  // Null stays null, so the family can tell "no language given" from an empty code.
  copy.language = rp.language != nullptr ? s->stream_language.c_str() : nullptr;
  copy.target_language = rp.target_language != nullptr ? s->stream_target_language.c_str() : nullptr;
  copy.extension = nullptr;
  // `copy` and `sp` are locals; the records themselves end with this call, only the language
  // strings live on.
  vocrin_status st = ops->stream_begin(s, &copy, &sp);
  if (st != VOCRIN_STATUS_OK) mark_failed(s, st);
  return st;
}

vocrin_status stream_feed_checked(vocrin_session* s, const float* pcm, int32_t n, UpdateRecord* upd,
                                  bool* reached) {
  if (s == nullptr || pcm == nullptr || n < 1 || s->stream_state != kStreamStreaming)
    return VOCRIN_STATUS_INVALID_ARGUMENT;
  const vocrin_arch_ops* ops = s->model != nullptr ? s->model->ops : nullptr;
  if (ops == nullptr || ops->stream_feed == nullptr) return VOCRIN_STATUS_NOT_IMPLEMENTED;
  // The three snapshots are taken before the family call, which may change them, and are handed to
  // fill_stream_update as the state before this feed.
  const int32_t prev_revision = s->stream_revision;
  const std::string prev_text = s->text;
  const bool prev_valid = s->valid;
  *reached = true;
  if (vocrin_status st = ops->stream_feed(s, pcm, n, upd->get()); st != VOCRIN_STATUS_OK) {
    mark_failed(s, st);
    return st;
  }
  const StreamTextChange change = update_stream_text(s, false);
  // In this mode nothing counts as final before the stream ends, so the counters are zeroed after
  // the text update and before the caller's record is filled.
  if (s->commit_mode == VOCRIN_COMMIT_ON_FINALIZE) s->final_segments = s->final_words = s->final_tokens = 0;
  fill_stream_update(s, upd->get(), prev_revision, prev_text, prev_valid, change);
  // Has to follow fill_stream_update, so that the 0 is what the caller sees.
  if (s->commit_mode == VOCRIN_COMMIT_ON_FINALIZE && upd->get() != nullptr) upd->get()->audio_committed_ms = 0;
  return VOCRIN_STATUS_OK;
}

vocrin_status stream_finalize_checked(vocrin_session* s, UpdateRecord* upd, bool* reached) {
  if (s == nullptr || s->stream_state != kStreamStreaming) return VOCRIN_STATUS_INVALID_ARGUMENT;
  const vocrin_arch_ops* ops = s->model != nullptr ? s->model->ops : nullptr;
  if (ops == nullptr || ops->stream_finalize == nullptr) return VOCRIN_STATUS_NOT_IMPLEMENTED;
  const int32_t prev_revision = s->stream_revision;
  const std::string prev_text = s->text;
  const bool prev_valid = s->valid;
  *reached = true;
  vocrin_status st = ops->stream_finalize(s, upd->get());
  // Set before the status is looked at, so a failed finalize is reported as final too.
  if (upd->get() != nullptr) upd->get()->is_final = 1;
  if (st != VOCRIN_STATUS_OK) {
    mark_failed(s, st);
    return st;
  }
  const StreamTextChange change = update_stream_text(s, true);
  fill_stream_update(s, upd->get(), prev_revision, prev_text, prev_valid, change);
  // Reached only when everything above succeeded. If an exception comes earlier, the state is
  // still streaming and fail_stream_after_exception turns it into failed.
  s->stream_state = kStreamFinished;
  return VOCRIN_STATUS_OK;
}

// After an exception left by the family once the stream had started: the stream counts as failed,
// so the session takes a new run or begin instead of staying "streaming" for good.
void fail_stream_after_exception(vocrin_session* s, vocrin_status st, bool reached) {
  // `reached` implies a non-null session, so it is tested before s is used. A feed refused for bad
  // arguments has it false, and the stream goes on; an error already marked is no longer in the
  // streaming state and keeps its status.
  if (st != VOCRIN_STATUS_OK && reached && s->stream_state == kStreamStreaming) mark_failed(s, st);
}

const char* name_or_unknown(const char* s) { return (s != nullptr && s[0] != '\0') ? s : "(unknown)"; }

}  // namespace

// Needs a session with a model. Ranges come first, so the later steps work on known values, and
// the first failing check decides the status.
vocrin_status validate_run_params(const vocrin_session* session, const vocrin_run_params* p) {
  if (out_of_range(p->task, 1) || out_of_range(p->timestamps, 4) || out_of_range(p->pnc, 2) ||
      out_of_range(p->itn, 2) || out_of_range(p->diarize, 2))
    return VOCRIN_STATUS_INVALID_ARGUMENT;
  const vocrin_model* m = session->model;
  const vocrin_capabilities& caps = m->caps;
  // A word request (rank 2) on a model that offers segments (rank 1) is refused; a request for
  // less than the model offers passes.
  if (p->timestamps != VOCRIN_TIMESTAMPS_DEFAULT && timestamp_rank(p->timestamps) > timestamp_rank(caps.timestamps))
    return VOCRIN_STATUS_UNSUPPORTED_TIMESTAMPS;
  if (p->language != nullptr && !listed(p->language, caps.n_languages, caps.languages))
    return VOCRIN_STATUS_UNSUPPORTED_LANGUAGE;
  // target_language is ignored for other tasks, so a leftover value does no harm to a plain
  // transcription.
  if (p->task == VOCRIN_TASK_TRANSLATE && p->target_language != nullptr) {
    if (!listed(p->target_language, caps.n_target_languages, caps.target_languages))
      return VOCRIN_STATUS_UNSUPPORTED_LANGUAGE;
    // Both codes can be listed and still not form a supported pair; without a source language
    // there is no pair to test.
    if (p->language != nullptr && !m->supports_pair(p->language, p->target_language))
      return VOCRIN_STATUS_UNSUPPORTED_LANGUAGE;
  }
  return VOCRIN_STATUS_OK;
}

// An unsupported control never fails the call; it only logs one warning for each control that was
// set explicitly, ON or OFF.
void warn_unsupported_controls(const vocrin_model* m, const vocrin_run_params* p) {
  const struct {
    int32_t request;
    uint32_t feature;
    const char* key;
    const char* control;
    const char* feature_name;
  } controls[] = {
      {p->pnc, VOCRIN_FEATURE_PNC, "pnc", "pnc", "VOCRIN_FEATURE_PNC"},
      {p->itn, VOCRIN_FEATURE_ITN, "itn", "itn", "VOCRIN_FEATURE_ITN"},
      {p->diarize, VOCRIN_FEATURE_DIARIZATION, "diarize", "diarization", "VOCRIN_FEATURE_DIARIZATION"},
  };
  const char* arch = name_or_unknown(m->ops != nullptr ? m->ops->name : nullptr);
  const char* variant = name_or_unknown(m->variant.c_str());
  for (const auto& c : controls) {
    if (c.request == VOCRIN_CONTROL_DEFAULT || vocrin_model_supports(m, c.feature)) continue;
    char buf[512];
    // snprintf cuts the message at 511 characters, so very long model or variant names shorten the
    // text instead of overrunning the buffer.
    std::snprintf(buf, sizeof buf,
                  "vocrin_run: caller requested %s=%s but model '%s' (variant '%s') does not support %s control; "
                  "output will use the model's default behavior. Use vocrin_model_supports(model, %s) to pre-check.",
                  c.key, c.request == VOCRIN_CONTROL_ON ? "ON" : "OFF", arch, variant, c.control, c.feature_name);
    log_emit(VOCRIN_LOG_WARN, buf);
  }
}

}  // namespace vocrin

extern "C" {

vocrin_status vocrin_session_init(vocrin_model* model, const vocrin_session_params* params, vocrin_session** out) {
  vocrin_status st =
      vocrin::guarded("vocrin_session_init", [&] { return vocrin::session_init_checked(model, params, out); });
  // The family may have stored a session before it failed. It is freed here, so an error always
  // leaves the caller with null and nothing to release.
  if (st != VOCRIN_STATUS_OK && out != nullptr && *out != nullptr) {
    vocrin_session_free(*out);
    *out = nullptr;
  }
  return st;
}

vocrin_status vocrin_run(vocrin_session* session, const float* pcm, int32_t n_samples,
                         const vocrin_run_params* params) {
  // Happens ahead of the parameter checks, so the batch results are gone even when the run is then
  // refused, for example because a stream is active.
  if (session != nullptr && pcm != nullptr && n_samples > 0) session->batch_results.clear();
  bool started = false;
  vocrin_status st =
      vocrin::guarded("vocrin_run", [&] { return vocrin::run_checked(session, pcm, n_samples, params, &started); });
  // `started` is set only after the null check, so session is valid here. It is skipped for
  // refused calls, which used nothing.
  if (started) vocrin::release_after_run(session);
  return st;
}

vocrin_status vocrin_stream_begin(vocrin_session* session, const vocrin_run_params* run_params,
                                  const vocrin_stream_params* stream_params) {
  // Kept outside the lambda so that its value is still there when an exception cuts the lambda
  // short.
  bool reached = false;
  vocrin_status st = vocrin::guarded("vocrin_stream_begin", [&] {
    return vocrin::stream_begin_checked(session, run_params, stream_params, &reached);
  });
  vocrin::fail_stream_after_exception(session, st, reached);
  return st;
}

vocrin_status vocrin_stream_feed(vocrin_session* session, const float* pcm, int32_t n_samples,
                                 vocrin_stream_update* update) {
  vocrin::UpdateRecord upd;
  // A bad update record ends the call before the session is touched, so the stream can go on with
  // the same audio.
  if (vocrin_status st = upd.open(update); st != VOCRIN_STATUS_OK) return st;
  bool reached = false;
  vocrin_status st = vocrin::guarded("vocrin_stream_feed", [&] {
    return vocrin::stream_feed_checked(session, pcm, n_samples, &upd, &reached);
  });
  vocrin::fail_stream_after_exception(session, st, reached);
  // Runs on failure as well, so the caller gets a cleared or partly filled record, never its old
  // contents.
  upd.close();
  return st;
}

vocrin_status vocrin_stream_finalize(vocrin_session* session, vocrin_stream_update* update) {
  vocrin::UpdateRecord upd;
  if (vocrin_status st = upd.open(update); st != VOCRIN_STATUS_OK) return st;
  bool reached = false;
  vocrin_status st =
      vocrin::guarded("vocrin_stream_finalize", [&] { return vocrin::stream_finalize_checked(session, &upd, &reached); });
  // Repeats the step in stream_finalize_checked for the case where an exception skipped it.
  if (reached && upd.get() != nullptr) upd.get()->is_final = 1;
  vocrin::fail_stream_after_exception(session, st, reached);
  upd.close();
  return st;
}

void vocrin_stream_reset(vocrin_session* session) {
  if (session == nullptr) return;
  const vocrin_arch_ops* ops = session->model != nullptr ? session->model->ops : nullptr;
  const bool done = vocrin::contained_teardown("vocrin_stream_reset", [&] {
    if (ops != nullptr && ops->stream_reset != nullptr) ops->stream_reset(session);
    session->reset_result();
  });
  // If the teardown did not complete, the state stays as it was, and the session is not presented
  // as idle with the family's stream half undone.
  if (!done) return;
  session->stream_state = vocrin::kStreamIdle;
  session->aborted = 0;
}

}  // extern "C"
