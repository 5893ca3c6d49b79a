/*
 * Plays a scripted model family through the library's table of operations. TestFamily resets the
 * shared Script, fills the chosen slots with the t_ functions and registers the table; the library
 * then calls those, and each one reads its orders from the script and notes there what it saw.
 * Hooks run inside the calls, so a test can act or throw in the middle of one. LogCapture is
 * separate: it swaps the library's log sink for one that stores lines in a global list under a
 * mutex.
 */
#include "test_family.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <mutex>

#include "support/temp_dir.h"

namespace vocrin_test {
namespace {

struct TestModel : vocrin_model {
  ~TestModel() override { ++script().models_destroyed; }
};

struct TestSession : vocrin_session {
  ~TestSession() override { ++script().sessions_destroyed; }
  void forget_encoder_output() override { ++script().encoder_forgets; }
};

// Replaces the session's whole result with the hypothesis. Token ids are just positions, 0, 1, 2,
// while words and segments are blank records of which only the number matters. Both counts must be
// zero or more, since the cast to size_t would make a negative one huge.
void apply(vocrin_session* s, const Hypothesis& h) {
  s->text = h.text;
  s->raw_text = h.text;
  s->valid = h.valid;
  s->tokens.clear();
  for (const std::string& t : h.tokens) {
    vocrin::ResultToken tok;
    tok.id = static_cast<int32_t>(s->tokens.size());
    tok.text = t;
    s->tokens.push_back(tok);
  }
  s->words.assign(static_cast<size_t>(h.n_words), vocrin::ResultWord{});
  s->segments.assign(static_cast<size_t>(h.n_segments), vocrin::ResultSegment{});
  s->final_tokens = h.final_tokens;
  s->final_words = h.final_words;
  s->final_segments = h.final_segments;
}

// Hands the model out through *out before the checks below, so an early failing return leaves a
// partly loaded model there for the library to deal with.
vocrin_status t_load(vocrin::LoadContext* ctx, const vocrin_model_load_params* params, vocrin_model** out) {
  Script& sc = script();
  if (sc.load_hook) sc.load_hook();
  ++sc.loads;
  sc.backend_request_seen = params->backend;
  auto* m = new TestModel();
  *out = m;
  m->ops = vocrin::find_arch_ops(ctx->architecture.c_str());
  m->variant = ctx->variant;
  m->caps.sample_rate = 16000;
  m->caps.timestamps = sc.timestamps;
  m->caps.streaming = sc.streaming;
  m->caps.translate = sc.translate;
  m->features = sc.features;
  // Comes after the script's values are copied into caps, so that the file's keys have the last
  // word.
  if (vocrin_status st = vocrin::read_capability_flags(ctx->gguf, &m->caps); st != VOCRIN_STATUS_OK) return st;
  if (vocrin_status st = vocrin::read_language_tables(ctx->gguf, m); st != VOCRIN_STATUS_OK) return st;
  if (vocrin_status st = m->place_on_backend(params, "testfamily"); st != VOCRIN_STATUS_OK) return st;
  m->load_time_us = 1500;
  // A scripted failure normally keeps the model in *out. With load_leaves_model false the family
  // deletes it and returns null, the other way a load can fail.
  if (sc.load_status != VOCRIN_STATUS_OK && !sc.load_leaves_model) {
    delete m;
    *out = nullptr;
  }
  return sc.load_status;
}

vocrin_status t_session_init(vocrin_model* model, const vocrin_session_params* params, vocrin_session** out) {
  auto* s = new TestSession();
  s->model = model;
  s->n_threads = params->n_threads;
  s->kv_type = params->kv_type;
  // n_ctx is read only when the caller's record is said to reach 20 bytes; a shorter one counts as
  // 0.
  s->n_ctx = params->struct_size >= 20 ? params->n_ctx : 0;
  script().session_n_ctx = s->n_ctx;
  *out = s;
  return VOCRIN_STATUS_OK;
}

// Fills a fixed result of one segment and two words, then returns run_status. A scripted failure
// therefore still comes with a complete result in the session, while an aborted run returns before
// any text is written.
vocrin_status t_run(vocrin_session* s, const float*, int32_t, const vocrin_run_params* p) {
  Script& sc = script();
  ++sc.runs;
  sc.run_language = p->language != nullptr ? p->language : "";
  if (sc.run_hook) sc.run_hook();
  // Without an abort callback this loop never ends, so a test that sets run_until_aborted must
  // install one.
  if (sc.run_until_aborted) {
    while (s->abort_callback == nullptr || s->abort_callback(s->abort_user_data) == 0) std::this_thread::yield();
    s->aborted = 1;
    return VOCRIN_STATUS_ABORTED;
  }
  s->text = sc.run_text;
  s->raw_text = sc.run_text;
  s->language = "en";
  s->timestamp_kind = p->timestamps == VOCRIN_TIMESTAMPS_DEFAULT ? s->model->caps.timestamps : p->timestamps;
  vocrin::ResultSegment seg;
  seg.text = sc.run_text;
  seg.end_ms = 1000;
  seg.n_words = 2;
  s->segments.push_back(seg);
  vocrin::ResultWord w1, w2;
  w1.text = "hello";
  w2.text = "world";
  w2.start_ms = 500;
  s->words = {w1, w2};
  s->phase_us[0] = 1000;
  s->phase_us[1] = 2000;
  s->phase_us[2] = 3000;
  s->valid = true;
  return sc.run_status;
}

// The kind is noted even when the tag is refused; only the tag decides the answer.
bool t_ext_validate(const vocrin_model*, int32_t kind, uint32_t tag) {
  Script& sc = script();
  sc.ext_kinds_seen.push_back(kind);
  return std::find(sc.accepted_tags.begin(), sc.accepted_tags.end(), tag) != sc.accepted_tags.end();
}

vocrin_status t_run_prepare(vocrin_session*, const vocrin_run_params*, int32_t) { return script().run_prepare_status; }

vocrin_status t_stream_prepare(vocrin_session*, const vocrin_run_params*, const vocrin_stream_params*) {
  ++script().prepares;
  return script().prepare_status;
}

vocrin_status t_stream_begin(vocrin_session*, const vocrin_run_params* p, const vocrin_stream_params*) {
  Script& sc = script();
  ++sc.begins;
  sc.begin_language = p->language != nullptr ? p->language : "";
  // The address is kept beside the copied text so that a test can compare pointers. It may be read
  // through only while the caller's string lives.
  sc.begin_language_ptr = p->language;
  sc.begin_extension_null = p->extension == nullptr;
  if (sc.begin_hook) sc.begin_hook();
  return sc.begin_status;
}

vocrin_status t_stream_feed(vocrin_session* s, const float*, int32_t n, vocrin_stream_update* u) {
  Script& sc = script();
  // With three hypotheses, feeds 0, 1 and 2 take their own and feed 3 takes the last again. The
  // counter moves before the hook and the status check, so a failing feed uses up its hypothesis
  // too.
  const size_t i = std::min<size_t>(static_cast<size_t>(sc.feeds), sc.hypotheses.empty() ? 0 : sc.hypotheses.size() - 1);
  ++sc.feeds;
  if (sc.feed_hook) sc.feed_hook();
  if (sc.feed_status != VOCRIN_STATUS_OK) return sc.feed_status;
  if (!sc.hypotheses.empty()) apply(s, sc.hypotheses[i]);
  // Widened to 64 bits before multiplying, as 3200 samples times 1000000 already overflows 32
  // bits. At 16 kHz those 3200 samples add 200000 microseconds, of which half then counts as
  // committed.
  s->audio_received_us += static_cast<int64_t>(n) * 1000000 / 16000;
  s->audio_committed_us = s->audio_received_us / 2;
  if (u != nullptr) {
    u->audio_received_ms = s->audio_received_us / 1000;
    u->audio_committed_ms = s->audio_committed_us / 1000;
    // Taken from the rounded milliseconds, so committed plus pending equals received exactly.
    u->audio_pending_ms = u->audio_received_ms - u->audio_committed_ms;
    if (sc.family_sets_changed) u->changed = 1;
  }
  return VOCRIN_STATUS_OK;
}

vocrin_status t_stream_finalize(vocrin_session* s, vocrin_stream_update* u) {
  Script& sc = script();
  ++sc.finalizes;
  if (sc.finalize_hook) sc.finalize_hook();
  if (sc.finalize_status != VOCRIN_STATUS_OK) return sc.finalize_status;
  // Without a final hypothesis the result of the last feed stands.
  if (sc.has_final_hypothesis) apply(s, sc.final_hypothesis);
  if (u != nullptr) u->audio_received_ms = s->audio_received_us / 1000;
  return VOCRIN_STATUS_OK;
}

void t_stream_reset(vocrin_session*) {
  Script& sc = script();
  ++sc.resets;
  if (sc.reset_hook) sc.reset_hook();
}

// Guards g_log_lines, which all LogCapture objects share.
std::mutex g_log_mu;
std::vector<LogCapture::Line> g_log_lines;

void capture_sink(int32_t level, const char* message, void*) {
  std::lock_guard lock(g_log_mu);
  g_log_lines.push_back({level, message});
}

void stderr_sink(int32_t, const char* message, void*) { std::fprintf(stderr, "%s\n", message); }

}  // namespace

// Made on first use and never destroyed: a family installed from a static initialiser may come
// before this file's globals, and its models may outlive them at exit.
Script& script() {
  static Script* s = new Script();
  return *s;
}

// Replacing the script drops hooks and counts set earlier, so a test must script the family after
// constructing it. ops_.name points into arch_, and the registry is given the address of ops_,
// which is why the object can't be copied.
TestFamily::TestFamily(const char* arch, Slots slots) : arch_(arch) {
  script() = Script{};
  ops_.name = arch_.c_str();
  if (slots.load) ops_.load = t_load;
  if (slots.session_init) ops_.session_init = t_session_init;
  if (slots.run) ops_.run = t_run;
  if (slots.streaming) {
    ops_.stream_begin = t_stream_begin;
    ops_.stream_feed = t_stream_feed;
    ops_.stream_finalize = t_stream_finalize;
    ops_.stream_reset = t_stream_reset;
  }
  if (slots.stream_prepare) ops_.stream_prepare = t_stream_prepare;
  if (slots.ext_validate) ops_.ext_validate = t_ext_validate;
  if (slots.run_prepare) ops_.run_prepare = t_run_prepare;
  // Looked up before registering; afterwards the slot would return this family's own table.
  previous_ = vocrin::find_arch_ops(arch);
  EXPECT_TRUE(vocrin::register_arch_ops(arch, &ops_)) << arch;
}

// Nested families on one architecture must end in reverse order, or an outer one's table would be
// put back after its lifetime.
TestFamily::~TestFamily() { vocrin::register_arch_ops(arch_.c_str(), previous_); }

std::string temp_path(const std::string& name) { return tivok::test::temp_file(name); }

std::string write_gguf(const std::string& path, const std::string& arch,
                       const std::function<void(gguf_context*)>& extra) {
  gguf_context* g = gguf_init_empty();
  if (!arch.empty()) gguf_set_val_str(g, "general.architecture", arch.c_str());
  // Runs after the architecture is set, so extra can replace that key as well.
  if (extra) extra(g);
  EXPECT_TRUE(gguf_write_to_file(g, path.c_str(), /*only_meta=*/false));
  gguf_free(g);
  return path;
}

void write_bytes(const std::string& path, const std::string& bytes) {
  // Binary mode and the explicit size keep zero bytes and line ends as given, and an existing file
  // is cut to nothing first.
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

vocrin_model* load_cpu(const std::string& path) {
  vocrin_model_load_params p;
  vocrin_model_load_params_init(&p);
  p.backend = VOCRIN_BACKEND_CPU;
  vocrin_model* m = nullptr;
  // A failed expectation doesn't stop the test, so the caller may get null here. A model that did
  // load is the caller's to free.
  EXPECT_EQ(vocrin_model_load_file(path.c_str(), &p, &m), VOCRIN_STATUS_OK);
  return m;
}

// The list is emptied before the sink is installed, so lines from an earlier capture can't be
// counted in this one.
LogCapture::LogCapture() {
  {
    std::lock_guard lock(g_log_mu);
    g_log_lines.clear();
  }
  vocrin_log_set(capture_sink, nullptr);
}

// Installs the stderr sink whatever was there before, so the end of an inner capture also ends an
// outer one.
LogCapture::~LogCapture() { vocrin_log_set(stderr_sink, nullptr); }

// Returns a copy, which the caller can walk without holding the lock.
std::vector<LogCapture::Line> LogCapture::lines() const {
  std::lock_guard lock(g_log_mu);
  return g_log_lines;
}

// Takes no lock itself: count does, and a std::mutex can't be locked twice by one thread.
bool LogCapture::contains(const std::string& needle) const { return count(needle) > 0; }

int LogCapture::count(const std::string& needle) const {
  std::lock_guard lock(g_log_mu);
  return static_cast<int>(std::count_if(g_log_lines.begin(), g_log_lines.end(),
                                        [&](const Line& l) { return l.text.find(needle) != std::string::npos; }));
}

}  // namespace vocrin_test
