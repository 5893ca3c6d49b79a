#pragma once
// A model family that exists only in the tests: registered under one of the registry's
// architecture names, it follows a script and counts what the library asks of it.
#include <gguf.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "core/arch_registry.h"
#include "core/model_loader.h"
#include "core/model_session_base.h"
#include "vocrin.h"

namespace vocrin_test {

// What a feed makes the family's hypothesis.
struct Hypothesis {
  std::string text;
  bool valid = true;
  std::vector<std::string> tokens;  // token texts of the result
  int32_t final_tokens = 0;
  int32_t final_words = 0;
  int32_t final_segments = 0;
  int32_t n_words = 0;
  int32_t n_segments = 0;
};

struct Script {
  // load
  vocrin_status load_status = VOCRIN_STATUS_OK;
  bool load_leaves_model = true;  // on a failing load, leave the model in *out
  std::function<void()> load_hook;  // runs first in the family's load
  int32_t timestamps = VOCRIN_TIMESTAMPS_SEGMENT;
  uint8_t streaming = 1;  // before the file's keys
  uint8_t translate = 0;
  uint64_t features = 0;
  int32_t backend_request_seen = -1;
  // runs
  vocrin_status run_status = VOCRIN_STATUS_OK;
  std::string run_text = "hello world";
  std::function<void()> run_hook;      // runs inside the family's run (may throw)
  bool run_until_aborted = false;      // the run ends only when the session's abort callback says so
  vocrin_status run_prepare_status = VOCRIN_STATUS_OK;
  std::vector<uint32_t> accepted_tags;  // ext_validate accepts these (any kind)
  std::vector<int32_t> ext_kinds_seen;
  // streams
  std::vector<Hypothesis> hypotheses;  // one per feed, the last repeats
  Hypothesis final_hypothesis;
  bool has_final_hypothesis = false;
  vocrin_status begin_status = VOCRIN_STATUS_OK;
  vocrin_status prepare_status = VOCRIN_STATUS_OK;
  vocrin_status feed_status = VOCRIN_STATUS_OK;
  vocrin_status finalize_status = VOCRIN_STATUS_OK;
  std::function<void()> begin_hook, feed_hook, finalize_hook, reset_hook;
  bool family_sets_changed = false;
  // what the family saw
  int loads = 0, runs = 0, prepares = 0, begins = 0, feeds = 0, finalizes = 0, resets = 0;
  int models_destroyed = 0, sessions_destroyed = 0, encoder_forgets = 0;
  std::string begin_language;
  bool begin_extension_null = false;
  const char* begin_language_ptr = nullptr;
  std::string run_language;
  int32_t session_n_ctx = -1;
};

// The script in force; reset by TestFamily's constructor.
Script& script();

// Which slots the family's table fills.
struct Slots {
  bool load = true, session_init = true, run = true, streaming = true, ext_validate = true, run_prepare = true,
       stream_prepare = true;
};

// Registers the family under `arch` for its lifetime (and clears the slot afterwards).
class TestFamily {
 public:
  explicit TestFamily(const char* arch, Slots slots = {});
  ~TestFamily();
  TestFamily(const TestFamily&) = delete;
  TestFamily& operator=(const TestFamily&) = delete;
  const vocrin_arch_ops* ops() const { return &ops_; }

 private:
  std::string arch_;
  vocrin_arch_ops ops_{};
  const vocrin_arch_ops* previous_ = nullptr;  // the built-in family of the slot, put back at the end
};

// GGUF test files, written with the tensor library's own writer.
std::string temp_path(const std::string& name);
// Writes a GGUF file at `path` with general.architecture = `arch` (unless empty) and what `extra`
// sets; returns the path.
std::string write_gguf(const std::string& path, const std::string& arch,
                       const std::function<void(gguf_context*)>& extra = {});
void write_bytes(const std::string& path, const std::string& bytes);

// Loads `path` on the CPU, asserting status 0.
vocrin_model* load_cpu(const std::string& path);

// Sets an environment variable while alive (and unsets it after).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
  ~ScopedEnv() { unsetenv(name_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
};

// Captures what the library logs while alive.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  struct Line {
    int32_t level;
    std::string text;
  };
  std::vector<Line> lines() const;
  bool contains(const std::string& needle) const;
  int count(const std::string& needle) const;
};

}  // namespace vocrin_test
