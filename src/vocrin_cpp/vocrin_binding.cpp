/*
 * Wraps the vocrin C library in C++ types: options become C parameter structs, library calls on a
 * model's audio run under that model's lock, and the texts that come back are copied into strings.
 * Loading checks the library version first; a session then keeps its model handle, and a stream
 * shares the session's core. The lock and the stream flag sit in the state shared by a model's
 * handles, so one active stream turns away runs and further streams on that model until it is
 * finalized, reset or dropped.
 */
#include "vocrin_cpp/vocrin_binding.h"

#include <fmt/format.h>

#include <cstring>
#include <limits>
#include <string_view>

#include "base/log.h"
#include "base/quoted.h"

namespace vocrin_cpp {
namespace {

constexpr const char* kLogTarget = "vocrin_cpp";
// The C calls take the sample count as int32_t, so 2147483647 is the most that survives the cast.
constexpr size_t kMaxSamples = static_cast<size_t>(std::numeric_limits<int32_t>::max());

// Null becomes an empty string; building std::string from a null pointer is undefined.
std::string copy_text(const char* s) { return s != nullptr ? std::string(s) : std::string(); }

// Keeps 0 to 4 and turns the rest into 0: 3 stays 3, while 7 and -1 become 0.
int32_t kind_or_zero(int32_t kind) { return (kind >= 0 && kind <= 4) ? kind : 0; }

VocrinResult<std::unique_ptr<char[]>> c_text(const std::string& s) {
  // C code would stop reading at an inner nul, so such a text is refused instead of being cut
  // short. "ab", a nul and "c" give position 2.
  if (size_t nul = s.find('\0'); nul != std::string::npos)
    return VocrinError(ErrorKind::InteriorNul, fmt::format("nul byte found in provided data at position: {}", nul));
  auto out = std::make_unique<char[]>(s.size() + 1);
  // The extra byte brings the terminator along.
  std::memcpy(out.get(), s.c_str(), s.size() + 1);
  return out;
}

VocrinResult<void> check_sample_count(size_t n) {
  if (n > kMaxSamples)
    return VocrinError(ErrorKind::InvalidArgument,
                       fmt::format("sample count {} exceeds the largest supported count {}", n, kMaxSamples));
  return {};
}

VocrinStreamUpdate copy_update(const vocrin_stream_update& u) {
  VocrinStreamUpdate out;
  out.changed = u.changed != 0;
  out.is_final = u.is_final != 0;
  out.revision = u.revision;
  out.audio_received_ms = u.audio_received_ms;
  out.audio_committed_ms = u.audio_committed_ms;
  out.audio_pending_ms = u.audio_pending_ms;
  out.committed_changed = u.committed_changed != 0;
  out.tentative_changed = u.tentative_changed != 0;
  return out;
}

std::vector<std::string> copy_list(int32_t n, const char* const* list) {
  std::vector<std::string> out;
  // A null list is empty whatever its count says; a negative count also gives an empty list, as
  // the loop never starts.
  if (list == nullptr) return out;
  for (int32_t i = 0; i < n; ++i) out.push_back(copy_text(list[i]));
  return out;
}

VocrinDeviceInfo copy_device(const vocrin_device_info& info, vocrin_device* raw) {
  VocrinDeviceInfo d;
  d.name = copy_text(info.name);
  d.description = copy_text(info.description);
  d.backend = copy_text(info.backend);
  // Null and "" both leave device_id unset, so callers have one absent case to test.
  if (info.device_id != nullptr && info.device_id[0] != '\0') d.device_id = info.device_id;
  d.memory_total = info.memory_total;
  d.memory_free = info.memory_free;
  // Types 0 to 3 pass through; other values, negative ones included, become 4.
  d.type = (info.type >= 0 && info.type <= 3) ? info.type : 4;
  d.raw = raw;
  return d;
}

// The one-time version check.
std::mutex g_version_mu;
// Empty until the first check, then the outcome that later calls return. This and the source
// pointer are guarded by g_version_mu.
std::optional<VocrinResult<void>> g_version_result;
const char* (*g_version_source)() = nullptr;

}  // namespace

vocrin_backend_request to_backend_request(VocrinBackend backend) {
  switch (backend) {
    case VocrinBackend::Auto: return VOCRIN_BACKEND_AUTO;
    case VocrinBackend::Cpu: return VOCRIN_BACKEND_CPU;
    case VocrinBackend::CpuAccel: return VOCRIN_BACKEND_CPU_ACCEL;
    case VocrinBackend::Metal: return VOCRIN_BACKEND_METAL;
    case VocrinBackend::Vulkan: return VOCRIN_BACKEND_VULKAN;
    case VocrinBackend::Cuda: return VOCRIN_BACKEND_CUDA;
    case VocrinBackend::Rocm: return VOCRIN_BACKEND_ROCM;
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return VOCRIN_BACKEND_AUTO;
}

// ---- results --------------------------------------------------------------------------------

VocrinTranscript VocrinTranscript::collect(const vocrin_session* s) {
  // Every record is prepared by its init function before the library fills it. The braces below
  // fill fields by position, so their order must match the result structs: aux comes third in a
  // word but second in a token.
  VocrinTranscript t;
  for (int32_t i = 0, n = vocrin_n_segments(s); i < n; ++i) {
    vocrin_segment r;
    vocrin_segment_init(&r);
    vocrin_get_segment(s, i, &r);
    t.segments.push_back({r.start_ms, r.end_ms, r.first_word, r.n_words, r.first_token, r.n_tokens,
                          copy_text(r.text), r.aux});
  }
  for (int32_t i = 0, n = vocrin_n_speaker_segments(s); i < n; ++i) {
    vocrin_speaker_segment r;
    vocrin_speaker_segment_init(&r);
    vocrin_get_speaker_segment(s, i, &r);
    t.speaker_segments.push_back({r.start_ms, r.end_ms, r.speaker, r.aux});
  }
  for (int32_t i = 0, n = vocrin_n_words(s); i < n; ++i) {
    vocrin_word r;
    vocrin_word_init(&r);
    vocrin_get_word(s, i, &r);
    t.words.push_back({r.start_ms, r.end_ms, r.aux, r.first_token, r.n_tokens, copy_text(r.text)});
  }
  for (int32_t i = 0, n = vocrin_n_tokens(s); i < n; ++i) {
    vocrin_token r;
    vocrin_token_init(&r);
    vocrin_get_token(s, i, &r);
    t.tokens.push_back({r.id, r.aux, r.start_ms, r.end_ms, r.aux2, r.word_index, copy_text(r.text)});
  }
  t.text = copy_text(vocrin_full_text(s));
  t.raw_text = copy_text(vocrin_raw_text(s));
  std::string lang = copy_text(vocrin_detected_language(s));
  // Language stays unset when the library reports none, rather than holding an empty string.
  if (!lang.empty()) t.language = std::move(lang);
  t.timestamp_kind = kind_or_zero(vocrin_returned_timestamp_kind(s));
  vocrin_timings tm;
  vocrin_timings_init(&tm);
  vocrin_get_timings(s, &tm);
  t.timings = {tm.load_ms, tm.t1_ms, tm.t2_ms, tm.t3_ms};
  return t;
}

std::vector<VocrinDeviceInfo> VocrinDeviceInfo::enumerate() {
  std::vector<VocrinDeviceInfo> out;
  for (int32_t i = 0, n = vocrin_device_count(); i < n; ++i) {
    vocrin_device* dev = vocrin_device_get(i);
    // A device that cannot be fetched or described is left out; the others are still listed.
    if (dev == nullptr) continue;
    vocrin_device_info info;
    vocrin_device_info_init(&info);
    if (vocrin_device_get_info(dev, &info) != VOCRIN_STATUS_OK) continue;
    VocrinDeviceInfo d = copy_device(info, dev);
    // This is the library's index, not the position in the list: if device 1 is skipped, device 2
    // is stored at position 1 with index 2.
    d.index = i;
    out.push_back(std::move(d));
  }
  return out;
}

// ---- run options ----------------------------------------------------------------------------

VocrinResult<RawRunParams> VocrinRunOptions::to_raw() const {
  // The C struct holds bare pointers to texts and an extension that raw owns on the heap, so raw
  // must outlive the library call that reads them.
  RawRunParams raw;
  vocrin_run_params& p = raw.params_;
  vocrin_run_params_init(&p);
  p.task = task;
  p.timestamps = timestamps;
  p.pnc = pnc;
  p.itn = itn;
  p.diarize = diarize;
  p.flags = flags;
  p.family_option = family_option;
  // An owned C copy of an optional text, pointed at by `field`.
  auto set_text = [](const std::optional<std::string>& text, std::unique_ptr<char[]>* holder,
                     const char** field) -> VocrinResult<void> {
    // An absent text leaves the field as the init function set it.
    if (!text) return {};
    auto c = c_text(*text);
    if (!c) return std::move(c).take_error();
    *holder = std::move(c).value();
    *field = holder->get();
    return {};
  };
  if (auto r = set_text(language, &raw.language_, &p.language); !r) return std::move(r).take_error();
  if (auto r = set_text(target_language, &raw.target_language_, &p.target_language); !r)
    return std::move(r).take_error();
  // The variant holds one alternative at a time, so at most one extension is attached; with
  // neither of these two, the pointer keeps its initial value.
  if (const auto* sf = std::get_if<SortformerExtension>(&extension)) {
    raw.sortformer_ = std::make_unique<vocrin_sortformer_stream_ext>();
    vocrin_sortformer_stream_ext_init(raw.sortformer_.get());
    // Only 0 to 3 replace the value set by init; -1 or 4 would leave it alone.
    if (sf->value >= 0 && sf->value <= 3) raw.sortformer_->value = static_cast<uint32_t>(sf->value);
    p.extension = raw.sortformer_.get();
  } else if (const auto* wh = std::get_if<WhisperExtension>(&extension)) {
    raw.whisper_ = std::make_unique<vocrin_whisper_run_ext>();
    vocrin_whisper_run_ext* x = raw.whisper_.get();
    vocrin_whisper_run_ext_init(x);
    if (auto r = set_text(wh->initial_prompt, &raw.initial_prompt_, &x->initial_prompt); !r)
      return std::move(r).take_error();
    // Options that are not set keep what vocrin_whisper_run_ext_init wrote, so the library's
    // defaults apply without being repeated here.
    if (wh->condition_on_prev_tokens) x->condition_on_prev_tokens = *wh->condition_on_prev_tokens;
    if (wh->max_prompt_tokens) x->max_prompt_tokens = *wh->max_prompt_tokens;
    if (wh->temperature) x->temperature = *wh->temperature;
    if (wh->temperature_increment) x->temperature_increment = *wh->temperature_increment;
    if (wh->compression_ratio_threshold) x->compression_ratio_threshold = *wh->compression_ratio_threshold;
    if (wh->logprob_threshold) x->logprob_threshold = *wh->logprob_threshold;
    if (wh->no_speech_threshold) x->no_speech_threshold = *wh->no_speech_threshold;
    if (wh->seed) x->seed = *wh->seed;
    if (wh->max_initial_timestamp) x->max_initial_timestamp = *wh->max_initial_timestamp;
    p.extension = x;
  }
  return raw;
}

// ---- model ----------------------------------------------------------------------------------

VocrinResult<VocrinModelHandle> VocrinModelHandle::load(const std::string& path, VocrinBackend backend,
                                                        vocrin_device* device) {
  // Checked before the parameter structs are filled, because a library of another version might
  // lay them out differently.
  if (VocrinResult<void> v = check_library_version(); !v) return std::move(v).take_error();
  auto c_path = c_text(path);
  if (!c_path) return std::move(c_path).take_error();
  vocrin_model_load_params params;
  vocrin_model_load_params_init(&params);
  params.backend = to_backend_request(backend);
  params.device = device;
  vocrin_model* model = nullptr;
  if (vocrin_status st = vocrin_model_load_file(c_path.value().get(), &params, &model); st != VOCRIN_STATUS_OK)
    return VocrinError::from_status(st, "load " + path);
  // Copies of the handle share this one object, and with it the lock and the stream flag.
  return VocrinModelHandle(std::make_shared<Shared>(model));
}

VocrinCapabilities VocrinModelHandle::capabilities() const {
  vocrin_capabilities c;
  vocrin_capabilities_init(&c);
  vocrin_model_get_capabilities(raw(), &c);
  VocrinCapabilities out;
  // The lists are copied because the struct only points at the library's arrays.
  out.languages = copy_list(c.n_languages, c.languages);
  out.target_languages = copy_list(c.n_target_languages, c.target_languages);
  out.max_audio_ms = c.max_audio_ms;
  out.sample_rate = c.sample_rate;
  out.lang_detect = c.lang_detect != 0;
  out.translate = c.translate != 0;
  out.streaming = c.streaming != 0;
  out.timestamps = kind_or_zero(c.timestamps);
  return out;
}

VocrinResult<VocrinDeviceInfo> VocrinModelHandle::device() const {
  vocrin_device* dev = vocrin_model_device(raw());
  if (dev == nullptr) return VocrinError(ErrorKind::Backend, "model has no resolved device");
  vocrin_device_info info;
  vocrin_device_info_init(&info);
  if (vocrin_status st = vocrin_device_get_info(dev, &info); st != VOCRIN_STATUS_OK)
    return VocrinError::from_status(st, "device_get_info");
  // The index is not filled here, unlike in enumerate().
  return copy_device(info, dev);
}

// ---- session --------------------------------------------------------------------------------

VocrinSession::Core::Core(VocrinModelHandle m, vocrin_session* s) : model(std::move(m)), raw(s) {
  // The library may ask from the back end's worker threads; the answer is one atomic load.
  vocrin_session_set_abort_callback(
      raw,
      [](void* core) -> int32_t {
        // The library holds the address of this Core, so it must not move. create() allocates it
        // through make_shared, and moving a session moves only the pointer.
        auto* c = static_cast<Core*>(core);
        // Relaxed is enough for a plain count that orders no other data.
        c->checks.fetch_add(1, std::memory_order_relaxed);
        // A non-zero answer asks the library to stop; run() has a branch for the aborted status
        // that can follow.
        return c->abort.load(std::memory_order_acquire) ? 1 : 0;
      },
      this);
}

VocrinResult<VocrinSession> VocrinSession::create(const VocrinModelHandle& model) {
  vocrin_session_params params;
  vocrin_session_params_init(&params);
  params.n_threads = 0;
  params.kv_type = 0;
  params.n_ctx = 0;
  vocrin_session* session = nullptr;
  if (vocrin_status st = vocrin_session_init(model.raw(), &params, &session); st != VOCRIN_STATUS_OK)
    return VocrinError::from_status(st, "session init");
  // The core keeps its own copy of the model handle, so the model's shared state stays alive even
  // after the caller drops theirs.
  return VocrinSession(std::make_shared<Core>(model, session));
}

VocrinResult<VocrinTranscript> VocrinSession::run(std::span<const float> samples, const VocrinRunOptions& options) {
  // Options and sample count are checked before the lock is taken, so bad input fails without
  // waiting for a run in progress.
  auto raw_params = options.to_raw();
  if (!raw_params) return std::move(raw_params).take_error();
  if (auto n = check_sample_count(samples.size()); !n) return std::move(n).take_error();
  VocrinModelHandle::Shared& shared = *core_->model.shared_;
  vocrin_status st;
  {
    std::lock_guard lock(shared.mu);
    // The flag is tested under the lock that also covers the run, so no stream can begin in
    // between. The lock is held for the whole run, and stream calls on the same model wait for it.
    if (shared.stream_active)
      return VocrinError(ErrorKind::ModelBusy, "a stream is active on this model; finish or drop it before run()");
    st = vocrin_run(raw(), samples.data(), static_cast<int32_t>(samples.size()), raw_params->get());
  }
  if (st == VOCRIN_STATUS_OK) return VocrinTranscript::collect(raw());
  VocrinError err = VocrinError::from_status(st, "run");
  // An aborted or truncated run may still have produced text, so what there is travels with the
  // error. Other failures carry no transcript.
  if (st == VOCRIN_STATUS_ABORTED || st == VOCRIN_STATUS_OUTPUT_TRUNCATED)
    err.attach_partial_transcript(VocrinTranscript::collect(raw()));
  return err;
}

// ---- stream ---------------------------------------------------------------------------------

VocrinResult<VocrinStream> VocrinStream::begin(VocrinSession& session, const VocrinRunOptions& options) {
  auto raw_params = options.to_raw();
  if (!raw_params) return std::move(raw_params).take_error();
  VocrinModelHandle::Shared& shared = *session.core_->model.shared_;
  std::lock_guard lock(shared.mu);
  // Refused at once rather than queued: the caller has to end the other stream first.
  if (shared.stream_active) return VocrinError(ErrorKind::ModelBusy, "a stream is already active on this model");
  vocrin_stream_params sp;
  vocrin_stream_params_init(&sp);  // no extension, commit mode 0, depth 0 (three agreeing hypotheses)
  if (vocrin_status st = vocrin_stream_begin(session.raw(), raw_params->get(), &sp); st != VOCRIN_STATUS_OK)
    return VocrinError::from_status(st, "stream begin");
  // Set only after the library has accepted the stream, so a failed begin leaves the model free.
  shared.stream_active = true;
  // The number tells this stream from later ones on the same session. If stream 1 is finalized and
  // stream 2 begins, dropping stream 1 finds 2 instead of 1 and leaves the newer stream's state
  // alone.
  return VocrinStream(session.core_, ++session.core_->stream_generation);
}

VocrinStream::VocrinStream(VocrinStream&& other) noexcept
    : core_(std::move(other.core_)), generation_(other.generation_), holds_flag_(other.holds_flag_) {
  // The moved-from object has a null core and no flag, so its destructor does nothing.
  other.holds_flag_ = false;
}

VocrinStream& VocrinStream::operator=(VocrinStream&& other) noexcept {
  // Without this test, self-assignment would drop the stream and lose its core.
  if (this != &other) {
    // The stream held so far is ended first; otherwise its flag would stay set and the model would
    // remain busy.
    drop();
    core_ = std::move(other.core_);
    generation_ = other.generation_;
    holds_flag_ = other.holds_flag_;
    other.holds_flag_ = false;
  }
  return *this;
}

VocrinStream::~VocrinStream() { drop(); }

void VocrinStream::release_flag_locked() {
  // The caller must hold the model's mutex. Only the stream that holds the flag clears it, so a
  // second call, or one from a stream already finished, cannot free a model that a newer stream is
  // using.
  if (holds_flag_) core_->model.shared_->stream_active = false;
  holds_flag_ = false;
}

void VocrinStream::drop() noexcept {
  // Covers a moved-from stream and one that was already dropped.
  if (core_ == nullptr) return;
  {
    std::lock_guard lock(model_mutex());
    if (core_->stream_generation == generation_) vocrin_stream_reset(core_->raw);
    release_flag_locked();
  }
  // Released after the lock guard's scope has ended: this may be the last reference to the state
  // that contains the mutex, and a mutex must not be destroyed while locked.
  core_.reset();
}

VocrinResult<VocrinStreamUpdate> VocrinStream::feed(std::span<const float> samples) {
  if (auto n = check_sample_count(samples.size()); !n) return std::move(n).take_error();
  vocrin_stream_update u;
  vocrin_stream_update_init(&u);
  vocrin_status st;
  {
    std::lock_guard lock(model_mutex());
    // The lock keeps a feed from overlapping a run or another stream call on the same model.
    st = vocrin_stream_feed(core_->raw, samples.data(), static_cast<int32_t>(samples.size()), &u);
  }
  if (st != VOCRIN_STATUS_OK) return VocrinError::from_status(st, "stream feed");
  return copy_update(u);
}

VocrinStreamText VocrinStream::text() const {
  vocrin_stream_text t;
  vocrin_stream_text_init(&t);
  std::lock_guard lock(model_mutex());
  vocrin_stream_get_text(core_->raw, &t);
  // The strings are copied while the lock is still held, because a later feed may change the
  // library's texts.
  return {copy_text(t.text), copy_text(t.committed), copy_text(t.tentative)};
}

VocrinResult<VocrinStreamUpdate> VocrinStream::finalize() {
  vocrin_stream_update u;
  vocrin_stream_update_init(&u);
  vocrin_status st;
  {
    std::lock_guard lock(model_mutex());
    st = vocrin_stream_finalize(core_->raw, &u);
    // The flag is given up whether or not finalizing succeeded, so an error here does not keep the
    // model busy. The core stays, and text() can still be called.
    release_flag_locked();
  }
  if (st != VOCRIN_STATUS_OK) return VocrinError::from_status(st, "stream finalize");
  return copy_update(u);
}

void VocrinStream::reset() {
  std::lock_guard lock(model_mutex());
  vocrin_stream_reset(core_->raw);
  // Frees the model for run() or a new stream while this object lives on.
  release_flag_locked();
}

// ---- log forwarding and the version check ----------------------------------------------------

void forward_library_log(int32_t level, const char* message, void* /*user_data*/) {
  if (message == nullptr) return;
  // Trailing newlines are taken off, so "loaded" followed by two of them is logged as "loaded".
  std::string_view text(message);
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  fw::log::Level app_level;
  switch (level) {
    case VOCRIN_LOG_INFO:
    // A continuation is logged as Info, whatever the level of the message it continues.
    case VOCRIN_LOG_CONT: app_level = fw::log::Level::Info; break;
    case VOCRIN_LOG_WARN: app_level = fw::log::Level::Warn; break;
    case VOCRIN_LOG_ERROR: app_level = fw::log::Level::Error; break;
    case VOCRIN_LOG_DEBUG: app_level = fw::log::Level::Debug; break;
    default: return;  // no level, or an unknown one
  }
  fw::log::write(app_level, kLogTarget, fw::quoted(text));  // the library's texts hold the models' metadata
}

namespace version {

std::string base_version(std::string_view v) {
  // Takes the leading digits and dots, then trims dots from the end: "0.4.2-rc1" gives "0.4.2",
  // and "1.2.x" gives "1.2". A text that starts with a letter gives an empty string.
  size_t n = 0;
  while (n < v.size() && ((v[n] >= '0' && v[n] <= '9') || v[n] == '.')) ++n;
  while (n > 0 && v[n - 1] == '.') --n;
  return std::string(v.substr(0, n));
}

VocrinResult<void> compare(std::string_view library_version, std::string_view binding_version) {
  // The parts are compared as text, so "0.4.2-rc1" matches "0.4.2", but "0.4" does not match
  // "0.4.0".
  if (base_version(library_version) == base_version(binding_version)) return {};
  return VocrinError(ErrorKind::VersionMismatch,
                     fmt::format("loaded vocrin library is {}, but these bindings were generated for {} (base "
                                 "versions must match pre-1.0)",
                                 library_version, binding_version));
}

void set_library_version_source_for_tests(const char* (*source)()) {
  std::lock_guard lock(g_version_mu);
  g_version_source = source;
  // Forgets the stored outcome, so the next check asks the new source; a null source goes back to
  // vocrin_version().
  g_version_result.reset();
}

}  // namespace version

VocrinResult<void> check_library_version() {
  std::lock_guard lock(g_version_mu);
  if (!g_version_result) {
    // Runs with g_version_mu held, so a source must not call back into the version check. A null
    // version becomes an empty string.
    const char* library = g_version_source != nullptr ? g_version_source() : vocrin_version();
    // A mismatch is stored just like a success, so later loads fail the same way without asking
    // the library again.
    g_version_result = version::compare(copy_text(library), kBindingVersion);
  }
  return *g_version_result;
}

}  // namespace vocrin_cpp
