#pragma once
// The application's binding of the speech library: owned handles with error values, copies of
// every text the library hands out, one lock per model that serialises all work on it, and at most
// one live stream per model. The transcription manager is its user; nothing else in the
// application calls vocrin_* directly.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "vocrin.h"
#include "vocrin_cpp/vocrin_error.h"

namespace vocrin_cpp {

// The version of the library these bindings were written for.
inline constexpr const char* kBindingVersion = "0.2.4";

enum class VocrinBackend { Auto, Cpu, CpuAccel, Metal, Vulkan, Cuda, Rocm };
vocrin_backend_request to_backend_request(VocrinBackend backend);

struct VocrinTimings {
  float load_ms = 0, t1_ms = 0, t2_ms = 0, t3_ms = 0;
};

struct VocrinSegment {
  int64_t start_ms = 0, end_ms = 0;
  int32_t first_word = 0, n_words = 0, first_token = 0, n_tokens = 0;
  std::string text;
  int32_t aux = 0;
};

struct VocrinWord {
  int64_t start_ms = 0, end_ms = 0;
  int32_t aux = 0;
  int32_t first_token = 0, n_tokens = 0;
  std::string text;
};

struct VocrinToken {
  int32_t id = 0;
  int32_t aux = 0;
  int64_t start_ms = 0, end_ms = 0;
  int32_t aux2 = 0;
  int32_t word_index = -1;
  std::string text;
};

struct VocrinSpeakerSegment {
  int64_t start_ms = 0, end_ms = 0;
  int32_t speaker = 0;
  int32_t aux = 0;
};

// An owned copy of a session's result.
struct VocrinTranscript {
  VocrinTimings timings;
  std::string text;
  std::string raw_text;
  std::optional<std::string> language;  // absent when none or empty
  int32_t timestamp_kind = 0;           // 0..4
  std::vector<VocrinSegment> segments;
  std::vector<VocrinWord> words;
  std::vector<VocrinToken> tokens;
  std::vector<VocrinSpeakerSegment> speaker_segments;

  static VocrinTranscript collect(const vocrin_session* session);
};

struct VocrinCapabilities {
  std::vector<std::string> languages;
  std::vector<std::string> target_languages;
  int64_t max_audio_ms = 0;
  int32_t sample_rate = 0;
  bool lang_detect = false, translate = false, streaming = false;
  int32_t timestamps = 0;  // 0..4
};

struct VocrinDeviceInfo {
  std::string name, description, backend;
  std::optional<std::string> device_id;  // absent when none or empty
  uint64_t memory_total = 0, memory_free = 0;
  int32_t type = 4;                      // 0 cpu, 1 gpu, 2 integrated gpu, 3 accelerator, 4 unknown
  std::optional<int32_t> index;          // registry index, when listed
  vocrin_device* raw = nullptr;

  // Every registry device that describes itself; the others are skipped.
  static std::vector<VocrinDeviceInfo> enumerate();
};

struct VocrinStreamText {
  std::string text, committed, tentative;
};

struct VocrinStreamUpdate {
  bool changed = false, is_final = false;
  int32_t revision = 0;
  int64_t audio_received_ms = 0, audio_committed_ms = 0, audio_pending_ms = 0;
  bool committed_changed = false, tentative_changed = false;
};

// Run extensions the application can ask for.
struct SortformerExtension {
  int32_t value = 0;  // used when 0..3
};
struct WhisperExtension {
  std::optional<std::string> initial_prompt;
  std::optional<uint8_t> condition_on_prev_tokens;
  std::optional<int32_t> max_prompt_tokens;
  std::optional<float> temperature;
  std::optional<float> temperature_increment;
  std::optional<float> compression_ratio_threshold;
  std::optional<float> logprob_threshold;
  std::optional<float> no_speech_threshold;
  std::optional<uint32_t> seed;
  std::optional<float> max_initial_timestamp;
};

// The raw run parameters with everything they point at; the pointers stay valid when moved.
class RawRunParams {
 public:
  const vocrin_run_params* get() const { return &params_; }

 private:
  friend struct VocrinRunOptions;
  vocrin_run_params params_{};
  std::unique_ptr<char[]> language_, target_language_, initial_prompt_;
  std::unique_ptr<vocrin_sortformer_stream_ext> sortformer_;
  std::unique_ptr<vocrin_whisper_run_ext> whisper_;
};

// A run request.
struct VocrinRunOptions {
  int32_t task = VOCRIN_TASK_TRANSCRIBE;
  int32_t timestamps = VOCRIN_TIMESTAMPS_DEFAULT;
  int32_t pnc = VOCRIN_CONTROL_DEFAULT;
  int32_t itn = VOCRIN_CONTROL_DEFAULT;
  int32_t diarize = VOCRIN_CONTROL_DEFAULT;
  uint8_t flags = 0;            // vocrin_run_params.flags
  int32_t family_option = -1;   // vocrin_run_params.family_option
  std::optional<std::string> language;
  std::optional<std::string> target_language;
  std::variant<std::monostate, SortformerExtension, WhisperExtension> extension;

  // InteriorNul when a text holds a NUL byte.
  VocrinResult<RawRunParams> to_raw() const;
};

class VocrinSession;
class VocrinStream;

// A loaded model, shared by reference count; freed with its last reference (sessions hold one).
class VocrinModelHandle {
 public:
  // Runs the version check, then loads `path` with `backend` on `device` (null: automatic).
  static VocrinResult<VocrinModelHandle> load(const std::string& path, VocrinBackend backend,
                                              vocrin_device* device = nullptr);

  const char* backend() const { return vocrin_model_backend(raw()); }
  const char* arch() const { return vocrin_model_arch_string(raw()); }
  const char* variant() const { return vocrin_model_variant_string(raw()); }
  bool supports(uint32_t feature) const { return vocrin_model_supports(raw(), feature) != 0; }
  VocrinCapabilities capabilities() const;
  VocrinResult<VocrinDeviceInfo> device() const;
  vocrin_model* raw() const { return shared_->model; }
  long use_count() const { return shared_.use_count(); }

 private:
  friend class VocrinSession;
  friend class VocrinStream;
  struct Shared {
    explicit Shared(vocrin_model* m) : model(m) {}
    ~Shared() { vocrin_model_free(model); }
    vocrin_model* model;
    std::mutex mu;               // every run and stream call on the model or its sessions
    bool stream_active = false;  // guarded by mu
  };
  explicit VocrinModelHandle(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

class VocrinSession {
 public:
  static VocrinResult<VocrinSession> create(const VocrinModelHandle& model);
  VocrinSession(VocrinSession&&) noexcept = default;
  VocrinSession& operator=(VocrinSession&&) noexcept = default;
  VocrinSession(const VocrinSession&) = delete;
  VocrinSession& operator=(const VocrinSession&) = delete;

  // ModelBusy while a stream of the model is active; the partial transcript rides on Aborted and
  // OutputTruncated.
  VocrinResult<VocrinTranscript> run(std::span<const float> samples, const VocrinRunOptions& options = {});

  const VocrinModelHandle& model() const { return core_->model; }
  vocrin_session* raw() const { return core_->raw; }

  // Asks the session's run in progress (or its next one) to stop: it ends with Aborted at the
  // library's next check, between decoding steps or inside a computation. Any thread; the request
  // stays until clear_abort().
  void request_abort() const { core_->abort.store(true, std::memory_order_release); }
  void clear_abort() const { core_->abort.store(false, std::memory_order_release); }
  // How often the library has asked so far.
  uint64_t abort_checks() const { return core_->checks.load(std::memory_order_acquire); }

 private:
  friend class VocrinStream;
  // The raw session, freed before its model reference goes; a stream keeps it alive too.
  struct Core {
    Core(VocrinModelHandle m, vocrin_session* s);
    ~Core() { vocrin_session_free(raw); }
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;
    VocrinModelHandle model;
    vocrin_session* raw;
    uint64_t stream_generation = 0;  // raised by every begin; guarded by the model's mutex
    std::atomic<bool> abort{false};
    std::atomic<uint64_t> checks{0};
  };
  explicit VocrinSession(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

// A live stream on a session. While it holds the model's stream flag, runs and other streams on
// any session of that model are refused with ModelBusy. Its calls are those of the session's
// current stream: begin the next one on the same session only after this one is done with.
class VocrinStream {
 public:
  static VocrinResult<VocrinStream> begin(VocrinSession& session, const VocrinRunOptions& options = {});
  VocrinStream(VocrinStream&& other) noexcept;
  VocrinStream& operator=(VocrinStream&& other) noexcept;
  VocrinStream(const VocrinStream&) = delete;
  VocrinStream& operator=(const VocrinStream&) = delete;
  // Resets the session's stream (unless a later stream has begun on it) and releases the flag if
  // this stream still holds it.
  ~VocrinStream();

  VocrinResult<VocrinStreamUpdate> feed(std::span<const float> samples);
  VocrinStreamText text() const;
  // Releases the model's stream flag whatever the status.
  VocrinResult<VocrinStreamUpdate> finalize();
  void reset();
  bool holds_model() const { return holds_flag_; }

 private:
  VocrinStream(std::shared_ptr<VocrinSession::Core> core, uint64_t generation)
      : core_(std::move(core)), generation_(generation) {}
  void drop() noexcept;
  void release_flag_locked();
  std::mutex& model_mutex() const { return core_->model.shared_->mu; }
  std::shared_ptr<VocrinSession::Core> core_;  // null once moved from
  uint64_t generation_ = 0;
  bool holds_flag_ = true;
};

// The callback the application installs with vocrin_log_set: library lines go to the
// application's log under the target "vocrin_cpp".
void forward_library_log(int32_t level, const char* message, void* user_data);

// Once per process: the loaded library's base version (leading digits and dots) must equal the
// binding's. Later calls return the first result.
VocrinResult<void> check_library_version();

namespace version {
std::string base_version(std::string_view version_text);
VocrinResult<void> compare(std::string_view library_version, std::string_view binding_version);
// Tests only: where check_library_version reads the library's version (null: vocrin_version);
// also forgets the remembered result.
void set_library_version_source_for_tests(const char* (*source)());
inline VocrinResult<void> check() { return check_library_version(); }
}  // namespace version

// Shorter names used by the model families' callers.
using Model = VocrinModelHandle;
using Error = VocrinError;

}  // namespace vocrin_cpp
