#pragma once
// The bases of every family's model and session: what the function interface reads without
// knowing the family. The public handles vocrin_model and vocrin_session point at these objects.
#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "core/arch_registry.h"
#include "core/backend_select.h"
#include "core/graph/step_threads.h"
#include "vocrin.h"

namespace vocrin {

class Tokenizer;

// Result entries. The `aux` values are the families' own; the core carries them unchanged.
struct ResultToken {
  int32_t id = 0;
  std::string text;
  int32_t aux = 0;
  int64_t start_ms = 0;
  int64_t end_ms = 0;
  int32_t aux2 = 0;
  int32_t word_index = -1;
};

struct ResultWord {
  std::string text;
  int64_t start_ms = 0;
  int64_t end_ms = 0;
  int32_t aux = 0;
  int32_t first_token = 0;
  int32_t n_tokens = 0;
};

struct ResultSegment {
  std::string text;
  int64_t start_ms = 0;
  int64_t end_ms = 0;
  int32_t first_word = 0;
  int32_t n_words = 0;
  int32_t first_token = 0;
  int32_t n_tokens = 0;
  int32_t aux = 0;
};

struct ResultSpeakerSegment {
  int64_t start_ms = 0;
  int64_t end_ms = 0;
  int32_t speaker = 0;
  int32_t aux = 0;
};

// One utterance of a batched run.
struct RunResult {
  std::vector<ResultToken> tokens;
  std::vector<ResultWord> words;
  std::vector<ResultSegment> segments;
  std::vector<ResultSpeakerSegment> speaker_segments;
  std::string text;
  std::string raw_text;
  std::string language;
  int32_t timestamp_kind = 0;
  bool valid = false;
  vocrin_status status = VOCRIN_STATUS_OK;
  int64_t phase_us[3] = {0, 0, 0};
};

enum StreamState : int32_t {
  kStreamIdle = 0,       // after creation, a run or a reset
  kStreamStreaming = 1,  // after a successful begin
  kStreamFinished = 2,   // after a successful finalize
  kStreamFailed = 3,     // after a begin, feed or finalize that failed; stream_status says why
};

// Consulted by the families' long loops; non-zero stops the work with VOCRIN_STATUS_ABORTED.
using AbortCallback = vocrin_abort_callback;

}  // namespace vocrin

struct vocrin_model {
  vocrin_model();
  vocrin_model(const vocrin_model&) = delete;
  vocrin_model& operator=(const vocrin_model&) = delete;
  // Family destructors release their tensors and tokenizer first; this releases the base fields
  // and whatever backends are still in `placement`.
  virtual ~vocrin_model();
  virtual const vocrin::Tokenizer* tokenizer() const { return nullptr; }

  const vocrin_arch_ops* ops = nullptr;  // its name is the architecture name
  std::string variant;
  std::map<std::string, std::string> kv_strings;  // every string key of the file, set by the loader
  std::string backend_name;
  ggml_backend_t backend = nullptr;  // primary compute backend
  vocrin_capabilities caps{};
  uint64_t features = 0;
  vocrin::BackendPlacement placement;
  int64_t load_time_us = 0;
  std::vector<std::string> languages;
  std::vector<const char*> language_ptrs;
  std::vector<std::string> target_languages;
  std::vector<const char*> target_ptrs;
  std::vector<std::string> translation_pairs;  // "src>dst"

  // Replace a list and rebuild its pointer list and the count and pointer fields of `caps`.
  void set_languages(std::vector<std::string> list);
  void set_target_languages(std::vector<std::string> list);
  void set_translation_pairs(std::vector<std::string> list);
  // True without a pair list; false for a null or empty code; else whether "source>target" is listed.
  bool supports_pair(const char* source, const char* target) const;

  // Places the model with select_backend and records the primary backend and its name.
  vocrin_status place_on_backend(const vocrin_model_load_params* params, const char* who);
};

struct vocrin_session {
  vocrin_session() = default;
  vocrin_session(const vocrin_session&) = delete;
  vocrin_session& operator=(const vocrin_session&) = delete;
  virtual ~vocrin_session();
  // Drops a cached pointer to the encoder output of the last run.
  virtual void forget_encoder_output() {}

  vocrin_model* model = nullptr;
  bool owns_model = false;
  int32_t n_threads = 0;
  vocrin::graph::StepThreads step_threads;  // the decoder step's thread count
  int32_t n_ctx = 0;
  int32_t kv_type = 0;
  int64_t phase_us[3] = {0, 0, 0};
  std::vector<vocrin::ResultToken> tokens;
  std::vector<vocrin::ResultWord> words;
  std::vector<vocrin::ResultSegment> segments;
  std::vector<vocrin::ResultSpeakerSegment> speaker_segments;
  std::string text;      // the last run's text, or the current hypothesis while streaming
  std::string raw_text;  // before the family's clean-up
  std::vector<vocrin::RunResult> batch_results;
  std::string language;  // detected language code
  int32_t timestamp_kind = 0;
  bool valid = false;
  vocrin::AbortCallback abort_callback = nullptr;
  void* abort_user_data = nullptr;
  uint8_t aborted = 0;
  uint8_t truncated = 0;
  int32_t stream_state = vocrin::kStreamIdle;
  int32_t stream_revision = 0;
  int32_t final_segments = 0;
  int32_t final_words = 0;
  int32_t final_tokens = 0;
  vocrin_status stream_status = VOCRIN_STATUS_OK;
  int64_t audio_received_us = 0;
  int64_t audio_committed_us = 0;
  int32_t commit_mode = 0;
  int32_t agreement_depth = 0;
  std::string stream_language;
  std::string stream_target_language;
  std::string committed;
  std::string tentative;
  uint64_t committed_len = 0;
  std::deque<std::string> history;
  ggml_backend_sched_t sched = nullptr;
  ggml_context* compute_ctx = nullptr;
  size_t compute_capacity = 0;  // bytes of compute_ctx

  // Clears the result and the stream text state; keeps batch_results, the phase times,
  // stream_state and the stream language copies.
  void reset_result();
  // Releases the scheduler and the compute context; never throws, safe to call twice.
  void free_compute() noexcept;
};

namespace vocrin {

// After every run that reached the family: release compute resources, forget the encoder output.
void release_after_run(vocrin_session* session) noexcept;

// A deep copy of the session's result with `status`, for batched runs.
RunResult snapshot_result(const vocrin_session* session, vocrin_status status);

}  // namespace vocrin
