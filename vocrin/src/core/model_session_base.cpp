/*
 * Holds the family-independent behaviour of models and sessions. A model owns its language lists
 * and mirrors two of them as C pointer arrays in its capabilities, so list and mirror must change
 * together through the setters. A session collects a run's result, which snapshot_result copies
 * out and reset_result clears; its scheduler and compute context are released separately, after a
 * run or at destruction.
 */
#include "core/model_session_base.h"

#include <cstring>

#include "core/entry_guard.h"
#include "core/logging.h"

vocrin_model::vocrin_model() { vocrin_capabilities_init(&caps); }

vocrin_model::~vocrin_model() { vocrin::release_placement(&placement); }

namespace {

// The published pointers lead into the strings of list and the storage of ptrs, so this must run
// again whenever list changes, or they would dangle. An empty list publishes null with count 0.
void rebuild(const std::vector<std::string>& list, std::vector<const char*>* ptrs, int32_t* count,
             const char* const** field) {
  ptrs->clear();
  for (const std::string& s : list) ptrs->push_back(s.c_str());
  *count = static_cast<int32_t>(list.size());
  *field = list.empty() ? nullptr : ptrs->data();
}

}  // namespace

void vocrin_model::set_languages(std::vector<std::string> list) {
  languages = std::move(list);
  rebuild(languages, &language_ptrs, &caps.n_languages, &caps.languages);
}

void vocrin_model::set_target_languages(std::vector<std::string> list) {
  target_languages = std::move(list);
  rebuild(target_languages, &target_ptrs, &caps.n_target_languages, &caps.target_languages);
}

void vocrin_model::set_translation_pairs(std::vector<std::string> list) { translation_pairs = std::move(list); }

bool vocrin_model::supports_pair(const char* source, const char* target) const {
  if (translation_pairs.empty()) return true;
  if (source == nullptr || target == nullptr || source[0] == '\0' || target[0] == '\0') return false;
  // Source "en" and target "de" give "en>de"; the comparison is exact, so "EN" does not match that
  // entry.
  std::string pair = std::string(source) + ">" + target;
  for (const std::string& p : translation_pairs)
    if (p == pair) return true;
  return false;
}

vocrin_status vocrin_model::place_on_backend(const vocrin_model_load_params* params, const char* who) {
  vocrin_status st = vocrin::select_backend(params->backend, reinterpret_cast<ggml_backend_dev_t>(params->device),
                                            who, &placement);
  if (st != VOCRIN_STATUS_OK) return st;
  // Reached only on success: a failed selection leaves backend and backend_name as they were.
  backend = placement.primary;
  const char* name = backend != nullptr ? ggml_backend_name(backend) : nullptr;
  backend_name = name != nullptr ? name : "";
  return VOCRIN_STATUS_OK;
}

vocrin_session::~vocrin_session() { free_compute(); }

void vocrin_session::reset_result() {
  tokens.clear();
  words.clear();
  segments.clear();
  speaker_segments.clear();
  text.clear();
  raw_text.clear();
  language.clear();
  timestamp_kind = 0;
  valid = false;
  stream_revision = 0;
  final_segments = final_words = final_tokens = 0;
  stream_status = VOCRIN_STATUS_OK;
  audio_received_us = audio_committed_us = 0;
  commit_mode = agreement_depth = 0;
  committed.clear();
  tentative.clear();
  committed_len = 0;
  history.clear();
}

void vocrin_session::free_compute() noexcept {
  vocrin::contained_sched_free(sched);
  sched = nullptr;
  // Nulling the pointer lets the destructor's call, after release_after_run has already freed the
  // context, skip this block.
  if (compute_ctx != nullptr) {
    ggml_free(compute_ctx);
    compute_ctx = nullptr;
  }
  compute_capacity = 0;
}

namespace vocrin {

void release_after_run(vocrin_session* session) noexcept {
  session->free_compute();
  // An exception leaving this noexcept function would end the process, so the family's virtual
  // hook runs through contained_teardown.
  contained_teardown("vocrin_run", [&] { session->forget_encoder_output(); });
}

RunResult snapshot_result(const vocrin_session* s, vocrin_status status) {
  RunResult r;
  r.tokens = s->tokens;
  r.words = s->words;
  r.segments = s->segments;
  r.speaker_segments = s->speaker_segments;
  r.text = s->text;
  r.raw_text = s->raw_text;
  r.language = s->language;
  r.timestamp_kind = s->timestamp_kind;
  r.valid = s->valid;
  r.status = status;
  std::memcpy(r.phase_us, s->phase_us, sizeof r.phase_us);
  return r;
}

}  // namespace vocrin
