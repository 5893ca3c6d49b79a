// Status texts, the version, the record initialisers, extension checks, the model and result
// getters, and the device entry points.
#include <ggml-backend.h>

#include <cstring>

#include "core/backend_select.h"
#include "core/entry_guard.h"
#include "core/logging.h"
#include "core/model_loader.h"
#include "core/model_session_base.h"
#include "core/record_copy.h"
#include "core/record_layout_checks.h"

namespace {

// Writes all sizeof(T) bytes without reading struct_size first, so it works on uninitialised
// memory, but the caller's buffer must hold the whole record as this library declares it. Null is
// ignored.
template <class T>
void init_record(T* p) {
  if (p == nullptr) return;
  std::memset(p, 0, sizeof(T));
  // Has to follow the memset, which would wipe it; the size checks of the getters read this value.
  p->struct_size = sizeof(T);
}

// Gate of the result getters: a null session and a session without a valid result look the same to
// their callers.
bool result_valid(const vocrin_session* s) { return s != nullptr && s->valid; }

// For a valid result the pointer leads into the session's own string, so it lasts only until that
// string changes or the session is freed. The literal "" keeps callers from getting null.
const char* text_or_empty(const vocrin_session* s, const std::string vocrin_session::*field) {
  return result_valid(s) ? (s->*field).c_str() : "";
}

// Works for the vector-like members named by a member pointer; without a valid result it gives 0,
// so a loop over the entries takes no step.
template <class V>
int32_t count_of(const vocrin_session* s, const V vocrin_session::*field) {
  return result_valid(s) ? static_cast<int32_t>((s->*field).size()) : 0;
}

// The common frame of the four entry getters: checks, a cleared record, then `fill` when the
// index names an entry.
template <class Rec, class V, class Fill>
vocrin_status get_entry(const vocrin_session* s, int32_t index, Rec* out, uint64_t min_size,
                        const V vocrin_session::*field, Fill fill) {
  if (out == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  // min_size may be below sizeof(Rec): vocrin_segment has 56 bytes, yet 48 are enough, and
  // copy_out then leaves out the tail.
  if (out->struct_size < min_size) return VOCRIN_STATUS_BAD_STRUCT_SIZE;
  Rec rec;
  std::memset(&rec, 0, sizeof rec);
  // result_valid comes first because s may be null and the size is read through it. With three
  // entries, index -1 or 3 skips fill, and the call still returns OK with a zeroed record, whose
  // text pointer is then null rather than "".
  if (result_valid(s) && index >= 0 && static_cast<size_t>(index) < (s->*field).size())
    fill(&rec, (s->*field)[static_cast<size_t>(index)]);
  vocrin::copy_out(out, rec);
  return VOCRIN_STATUS_OK;
}

// Refuses a bad record or an unknown handle before it asks ggml anything, then gathers the fields
// in a local record. The strings are handed out as pointers, not copied.
vocrin_status device_info(const vocrin_device* device, vocrin_device_info* info) {
  if (info == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  // 32 is the end of backend (offset 24 plus an 8-byte pointer); device_id and the fields after it
  // reach only callers with a larger record.
  if (info->struct_size < 32) return VOCRIN_STATUS_BAD_STRUCT_SIZE;
  // vocrin_device_get hands out the ggml device pointer under the public type, and this cast turns
  // it back.
  auto dev = reinterpret_cast<ggml_backend_dev_t>(const_cast<vocrin_device*>(device));
  // A pointer that the registry lookup does not find stops here and never reaches the ggml calls
  // below.
  if (vocrin::registry_index_of(dev) < 0) return VOCRIN_STATUS_INVALID_ARGUMENT;
  ggml_backend_dev_props props{};
  ggml_backend_dev_get_props(dev, &props);
  const char* kind = vocrin::backend_kind_name(vocrin::device_backend_kind(dev));
  vocrin_device_info rec;
  std::memset(&rec, 0, sizeof rec);
  // The name falls back in steps when it is null or empty: the device's name, then the one in the
  // properties, then the backend kind.
  const char* name = ggml_backend_dev_name(dev);
  if (name == nullptr || name[0] == '\0') name = props.name;
  if (name == nullptr || name[0] == '\0') name = kind;
  // Unlike the name, only null falls back here; an empty description is kept as it is.
  const char* description = ggml_backend_dev_description(dev);
  if (description == nullptr) description = props.description;
  rec.name = name;
  rec.description = description != nullptr ? description : "";
  rec.backend = kind;
  rec.device_id = props.device_id;
  rec.memory_total = props.memory_total;
  rec.memory_free = props.memory_free;
  const int t = static_cast<int>(props.type);
  // Types 0 to 3 pass through unchanged. Any other number, such as 4 or -1, is reported as a GPU,
  // so callers see no value outside the known ones.
  rec.type = (t >= 0 && t <= 3) ? t : VOCRIN_DEVICE_TYPE_GPU;
  vocrin::copy_out(info, rec);
  return VOCRIN_STATUS_OK;
}

// A null `what` marks an exception that is not a std::exception and so carries no message.
void log_device_exception(const char* entry, const char* what) {
  if (what != nullptr)
    vocrin::log_printf(VOCRIN_LOG_ERROR, "%s: caught backend exception: %s", entry, what);
  else
    vocrin::log_printf(VOCRIN_LOG_ERROR, "%s: caught unknown backend exception", entry);
}

}  // namespace

extern "C" {

// Returns string literals, which the caller must not free. A number without a case gives "unknown
// status", so the result is never null; a new status needs its own case here.
const char* vocrin_status_string(vocrin_status status) {
  switch (status) {
    case VOCRIN_STATUS_OK: return "ok";
    case VOCRIN_STATUS_INVALID_ARGUMENT: return "invalid argument";
    case VOCRIN_STATUS_NOT_IMPLEMENTED: return "not implemented";
    case VOCRIN_STATUS_FILE_NOT_FOUND: return "file not found";
    case VOCRIN_STATUS_GGUF_LOAD_ERROR: return "gguf load error";
    case VOCRIN_STATUS_UNSUPPORTED_ARCHITECTURE: return "unsupported architecture";
    case VOCRIN_STATUS_UNSUPPORTED_VARIANT: return "unsupported variant";
    case VOCRIN_STATUS_OUT_OF_MEMORY: return "out of memory";
    case VOCRIN_STATUS_BACKEND_ERROR: return "backend error";
    case VOCRIN_STATUS_SAMPLE_RATE_MISMATCH: return "sample rate mismatch";
    case VOCRIN_STATUS_UNSUPPORTED_LANGUAGE: return "unsupported language";
    case VOCRIN_STATUS_UNSUPPORTED_TASK: return "unsupported task";
    case VOCRIN_STATUS_UNSUPPORTED_TIMESTAMPS: return "unsupported timestamp granularity";
    case VOCRIN_STATUS_ABORTED: return "aborted by callback";
    case VOCRIN_STATUS_BAD_STRUCT_SIZE: return "caller-owned struct missing or has bad struct_size";
    case VOCRIN_STATUS_PNC_UNSUPPORTED:
      return "model does not support runtime PNC control (reserved; not currently returned)";
    case VOCRIN_STATUS_ITN_UNSUPPORTED:
      return "model does not support runtime ITN control (reserved; not currently returned)";
    case VOCRIN_STATUS_INPUT_TOO_LONG: return "input audio too long for model context";
    case VOCRIN_STATUS_OUTPUT_TRUNCATED:
      return "output truncated: decode hit the context/generation cap before end-of-stream";
    default: return "unknown status";
  }
}

const char* vocrin_version(void) { return VOCRIN_VERSION_STRING; }

void vocrin_model_load_params_init(vocrin_model_load_params* p) { init_record(p); }
void vocrin_session_params_init(vocrin_session_params* p) { init_record(p); }
void vocrin_run_params_init(vocrin_run_params* p) {
  init_record(p);
  // Needed although init_record checks too: that one just returns on null, and the two writes
  // below would go through the pointer.
  if (p == nullptr) return;
  p->timestamps = VOCRIN_TIMESTAMPS_DEFAULT;
  // The default is -1, not 0, so a record that was merely zeroed differs from an initialised one.
  p->family_option = -1;
}
void vocrin_stream_params_init(vocrin_stream_params* p) { init_record(p); }
void vocrin_capabilities_init(vocrin_capabilities* p) { init_record(p); }
void vocrin_timings_init(vocrin_timings* p) { init_record(p); }
void vocrin_stream_update_init(vocrin_stream_update* p) { init_record(p); }
void vocrin_stream_text_init(vocrin_stream_text* p) { init_record(p); }
void vocrin_segment_init(vocrin_segment* p) { init_record(p); }
void vocrin_device_info_init(vocrin_device_info* p) { init_record(p); }
void vocrin_word_init(vocrin_word* p) { init_record(p); }
void vocrin_token_init(vocrin_token* p) { init_record(p); }
void vocrin_speaker_segment_init(vocrin_speaker_segment* p) { init_record(p); }

// An absent extension is fine and gives OK. Otherwise the checks go from header size to tag to
// full size, and the order decides the status: a 16-byte record with the wrong tag gives invalid
// argument, while the right tag with min_size 80 gives a bad struct size.
vocrin_status vocrin_ext_check(const void* ext, uint32_t tag, uint64_t min_size) {
  if (ext == nullptr) return VOCRIN_STATUS_OK;
  const auto* h = static_cast<const vocrin_ext_header*>(ext);
  // The tag lies at offset 8, so it may be read only once the record is known to hold the whole
  // header.
  if (h->struct_size < sizeof(vocrin_ext_header)) return VOCRIN_STATUS_BAD_STRUCT_SIZE;
  if (h->tag != tag) return VOCRIN_STATUS_INVALID_ARGUMENT;
  if (h->struct_size < min_size) return VOCRIN_STATUS_BAD_STRUCT_SIZE;
  return VOCRIN_STATUS_OK;
}

// `feature` is a bit number, not a mask: with features 0b101, feature 2 gives 1 and feature 1
// gives 0. The bound of 64 comes before the shift because shifting by the full width or more is
// undefined.
int32_t vocrin_model_supports(const vocrin_model* model, uint32_t feature) {
  return (model != nullptr && feature < 64 && ((model->features >> feature) & 1u)) ? 1 : 0;
}

vocrin_status vocrin_model_get_capabilities(const vocrin_model* model, vocrin_capabilities* caps) {
  if (model == nullptr || caps == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  // 31 is one byte past `streaming`, which sits at offset 30. A caller with that size gets
  // everything up to this flag, but no max_audio_ms or target languages.
  if (caps->struct_size < 31) return VOCRIN_STATUS_BAD_STRUCT_SIZE;
  // The language lists go out as pointers to the same arrays the model's record names; the strings
  // are not duplicated.
  vocrin::copy_out(caps, model->caps);
  return VOCRIN_STATUS_OK;
}

const char* vocrin_model_arch_string(const vocrin_model* model) {
  return (model != nullptr && model->ops != nullptr && model->ops->name != nullptr) ? model->ops->name : "";
}
const char* vocrin_model_variant_string(const vocrin_model* model) {
  return model != nullptr ? model->variant.c_str() : "";
}
const char* vocrin_model_backend(const vocrin_model* model) {
  return model != nullptr ? model->backend_name.c_str() : "";
}

// Does not ask for a valid result, so the timings can also be read after a failed run. The record
// must have its full size here; shorter ones are refused.
vocrin_status vocrin_get_timings(const vocrin_session* session, vocrin_timings* timings) {
  if (session == nullptr || timings == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  if (timings->struct_size < sizeof(vocrin_timings)) return VOCRIN_STATUS_BAD_STRUCT_SIZE;
  vocrin_timings t;
  vocrin_timings_init(&t);
  // The stored times are microseconds: 2500 becomes 2.5 ms. The load time comes from the model,
  // the three phases from the session.
  t.load_ms = session->model != nullptr ? static_cast<float>(session->model->load_time_us) / 1000.0f : 0.0f;
  t.t1_ms = static_cast<float>(session->phase_us[0]) / 1000.0f;
  t.t2_ms = static_cast<float>(session->phase_us[1]) / 1000.0f;
  t.t3_ms = static_cast<float>(session->phase_us[2]) / 1000.0f;
  vocrin::copy_out(timings, t);
  return VOCRIN_STATUS_OK;
}

const char* vocrin_full_text(const vocrin_session* s) { return text_or_empty(s, &vocrin_session::text); }
const char* vocrin_raw_text(const vocrin_session* s) { return text_or_empty(s, &vocrin_session::raw_text); }
const char* vocrin_detected_language(const vocrin_session* s) { return text_or_empty(s, &vocrin_session::language); }
int32_t vocrin_returned_timestamp_kind(const vocrin_session* s) { return result_valid(s) ? s->timestamp_kind : 0; }

int32_t vocrin_n_segments(const vocrin_session* s) { return count_of(s, &vocrin_session::segments); }
int32_t vocrin_n_words(const vocrin_session* s) { return count_of(s, &vocrin_session::words); }
int32_t vocrin_n_tokens(const vocrin_session* s) { return count_of(s, &vocrin_session::tokens); }
int32_t vocrin_n_speaker_segments(const vocrin_session* s) { return count_of(s, &vocrin_session::speaker_segments); }

// 48 bytes reach to the end of text; aux, at offset 48, is filled only for callers whose record
// includes it.
vocrin_status vocrin_get_segment(const vocrin_session* s, int32_t index, vocrin_segment* out) {
  return get_entry(s, index, out, 48, &vocrin_session::segments, [](vocrin_segment* r, const vocrin::ResultSegment& e) {
    r->start_ms = e.start_ms;
    r->end_ms = e.end_ms;
    r->first_word = e.first_word;
    r->n_words = e.n_words;
    r->first_token = e.first_token;
    r->n_tokens = e.n_tokens;
    // Borrowed from the session's entry, so the caller must copy the text to keep it past the next
    // result.
    r->text = e.text.c_str();
    r->aux = e.aux;
  });
}

vocrin_status vocrin_get_word(const vocrin_session* s, int32_t index, vocrin_word* out) {
  return get_entry(s, index, out, 48, &vocrin_session::words, [](vocrin_word* r, const vocrin::ResultWord& e) {
    r->start_ms = e.start_ms;
    r->end_ms = e.end_ms;
    r->aux = e.aux;
    r->first_token = e.first_token;
    r->n_tokens = e.n_tokens;
    r->text = e.text.c_str();
  });
}

vocrin_status vocrin_get_token(const vocrin_session* s, int32_t index, vocrin_token* out) {
  return get_entry(s, index, out, 48, &vocrin_session::tokens, [](vocrin_token* r, const vocrin::ResultToken& e) {
    r->id = e.id;
    r->aux = e.aux;
    r->start_ms = e.start_ms;
    r->end_ms = e.end_ms;
    r->aux2 = e.aux2;
    r->word_index = e.word_index;
    r->text = e.text.c_str();
  });
}

// The minimum of 32 is the whole record, which has no text pointer and so borrows nothing from the
// session.
vocrin_status vocrin_get_speaker_segment(const vocrin_session* s, int32_t index, vocrin_speaker_segment* out) {
  return get_entry(s, index, out, 32, &vocrin_session::speaker_segments,
                   [](vocrin_speaker_segment* r, const vocrin::ResultSpeakerSegment& e) {
                     r->start_ms = e.start_ms;
                     r->end_ms = e.end_ms;
                     r->speaker = e.speaker;
                     r->aux = e.aux;
                   });
}

vocrin_status vocrin_stream_get_text(const vocrin_session* s, vocrin_stream_text* out) {
  if (out == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  if (out->struct_size < sizeof(vocrin_stream_text)) return VOCRIN_STATUS_BAD_STRUCT_SIZE;
  vocrin_stream_text t;
  vocrin_stream_text_init(&t);
  // Set before the validity check, so without a result the caller reads three empty strings with
  // length 0 instead of null pointers.
  t.text = t.committed = t.tentative = "";
  if (result_valid(s)) {
    t.text = s->text.c_str();
    t.text_len = s->text.size();
    t.committed = s->committed.c_str();
    t.committed_len = s->committed.size();
    t.tentative = s->tentative.c_str();
    t.tentative_len = s->tentative.size();
    // Capped so that the stable prefix never runs past the text: with 10 bytes of text and a
    // committed_len of 14 it is 10.
    t.stable_len = std::min<uint64_t>(s->text.size(), s->committed_len);
  }
  vocrin::copy_out(out, t);
  return VOCRIN_STATUS_OK;
}

// The session keeps both pointers, so user_data must stay usable for as long as the callback is
// installed.
void vocrin_session_set_abort_callback(vocrin_session* session, vocrin_abort_callback callback, void* user_data) {
  if (session == nullptr) return;
  session->abort_callback = callback;
  // Removing the callback also drops user_data, so no stale pointer is left behind.
  session->abort_user_data = callback != nullptr ? user_data : nullptr;
}

void vocrin_session_free(vocrin_session* session) {
  if (session == nullptr) return;
  // Read before the delete, since the session's fields are gone afterwards. A model the session
  // does not own is left to its owner.
  vocrin_model* owned = session->owns_model ? session->model : nullptr;
  // The session goes first, so its model still exists while the session's destructor runs.
  delete session;
  delete owned;
}

vocrin_status vocrin_init_backends_default(void) {
  return vocrin::guarded("vocrin_init_backends_default", [] {
    vocrin::process_init_once();
    return VOCRIN_STATUS_OK;
  });
}

// The return type has no room for a status, so an exception is logged and reported as 0 devices.
int32_t vocrin_device_count(void) {
  try {
    return static_cast<int32_t>(ggml_backend_dev_count());
  } catch (const std::exception& e) {
    log_device_exception("vocrin_device_count", e.what());
  } catch (...) {
    log_device_exception("vocrin_device_count", nullptr);
  }
  return 0;
}

// Returns a handle that stays with ggml and is not to be freed. Null stands for a bad index as
// well as for a caught exception.
vocrin_device* vocrin_device_get(int32_t index) {
  try {
    // The sign is tested before the cast, which would turn -1 into a huge size_t.
    if (index < 0 || static_cast<size_t>(index) >= ggml_backend_dev_count()) return nullptr;
    return reinterpret_cast<vocrin_device*>(ggml_backend_dev_get(static_cast<size_t>(index)));
  } catch (const std::exception& e) {
    log_device_exception("vocrin_device_get", e.what());
  } catch (...) {
    log_device_exception("vocrin_device_get", nullptr);
  }
  return nullptr;
}

vocrin_status vocrin_device_get_info(const vocrin_device* device, vocrin_device_info* info) {
  return vocrin::guarded("vocrin_device_get_info", [&] { return device_info(device, info); });
}

}  // extern "C"
