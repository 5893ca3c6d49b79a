// The library's log sink. The first test needs a process in which nothing has installed a sink yet,
// so this suite has its own test program.
#include <ggml.h>
#include <gguf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/logging.h"
#include "vocrin.h"

namespace {

// The text is a std::string built from the message pointer, so it stays readable after the
// callback has returned.
struct Line {
  int32_t level;
  std::string text;
};
std::vector<Line> g_lines;
void* g_seen_user_data = nullptr;

// Appends to g_lines, so a test that counts lines clears the vector first. g_seen_user_data keeps
// just the pointer from the latest call.
void collect(int32_t level, const char* message, void* user_data) {
  g_lines.push_back({level, message});
  g_seen_user_data = user_data;
}

void throwing(int32_t, const char*, void*) { throw std::runtime_error("host logger broke"); }

// Hands a text to the tensor library's installed log callback, as its own code would.
void ggml_says(enum ggml_log_level level, const char* text) {
  // Fetched on each call, so the text goes through whatever callback is installed at that moment.
  // A failed assertion returns from this helper alone, not from the calling test.
  ggml_log_callback cb = nullptr;
  void* ud = nullptr;
  ggml_log_get(&cb, &ud);
  ASSERT_NE(cb, nullptr);
  cb(level, text, ud);
}

// A file that starts like a GGUF file and then breaks, so the tensor library's reader logs.
std::string broken_gguf() {
  // The process id keeps two simultaneous runs from sharing a file. The caller removes it.
  std::string path = "/tmp/vocrin-log-test-" + std::to_string(getpid()) + ".gguf";
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fputs("GGUF\x03\x00\x00\x00garbage", f);
  std::fclose(f);
  return path;
}

// Has to run before a test that calls vocrin_log_set, since the sink is process-wide; GoogleTest
// runs a suite's tests in definition order unless told to shuffle. The message has no newline, and
// the default sink adds one.
TEST(VocrinLog, BeforeAnySinkErrorsGoToStandardError) {
  testing::internal::CaptureStderr();
  vocrin::log_printf(VOCRIN_LOG_ERROR, "fam: something failed (%d)", 42);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "fam: something failed (42)\n");
}

TEST(VocrinLog, HostCallbackGetsLevelTextAndUserData) {
  int tag = 0;
  g_lines.clear();
  vocrin_log_set(collect, &tag);
  vocrin::log_printf(VOCRIN_LOG_WARN, "no newline added");
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0].level, VOCRIN_LOG_WARN);
  EXPECT_EQ(g_lines[0].text, "no newline added");
  EXPECT_EQ(g_seen_user_data, &tag);
}

TEST(VocrinLog, TensorLibraryMessagesAreBridged) {
  g_lines.clear();
  vocrin_log_set(collect, nullptr);
  ggml_says(GGML_LOG_LEVEL_WARN, "a warning\n");
  ggml_says(GGML_LOG_LEVEL_ERROR, "two newlines\n\n");
  ggml_says(GGML_LOG_LEVEL_DEBUG, "debug");
  ggml_says(GGML_LOG_LEVEL_INFO, "info");
  ggml_says(GGML_LOG_LEVEL_CONT, ".");
  ggml_says(GGML_LOG_LEVEL_NONE, "plain");
  ggml_says(static_cast<ggml_log_level>(9), "level nine");
  ggml_says(GGML_LOG_LEVEL_INFO, nullptr);
  // Eight messages go in and seven lines come out, because the null text is dropped. One trailing
  // newline is removed, so the text that ended in two keeps one, and the unknown level 9 arrives
  // as INFO.
  ASSERT_EQ(g_lines.size(), 7u);
  EXPECT_EQ(g_lines[0].level, VOCRIN_LOG_WARN);
  EXPECT_EQ(g_lines[0].text, "a warning");
  EXPECT_EQ(g_lines[1].level, VOCRIN_LOG_ERROR);
  EXPECT_EQ(g_lines[1].text, "two newlines\n");
  EXPECT_EQ(g_lines[2].level, VOCRIN_LOG_DEBUG);
  EXPECT_EQ(g_lines[3].level, VOCRIN_LOG_INFO);
  EXPECT_EQ(g_lines[4].level, VOCRIN_LOG_CONT);
  EXPECT_EQ(g_lines[5].level, VOCRIN_LOG_NONE);
  EXPECT_EQ(g_lines[6].level, VOCRIN_LOG_INFO);

  // The tensor library's own reader logs through the same sink.
  g_lines.clear();
  const std::string path = broken_gguf();
  gguf_init_params ip{true, nullptr};
  EXPECT_EQ(gguf_init_from_file(path.c_str(), ip), nullptr);
  EXPECT_FALSE(g_lines.empty());
  for (const Line& l : g_lines) EXPECT_NE(l.text.back(), '\n');
  std::remove(path.c_str());
}

// Both routes to the sink share the limit: a 3000-byte text arrives as one line holding its first
// 1023 bytes, whether it came through log_printf or the bridge.
TEST(VocrinLog, LongMessagesAreCutAt1023Bytes) {
  g_lines.clear();
  vocrin_log_set(collect, nullptr);
  const std::string big(3000, 'x');
  vocrin::log_printf(VOCRIN_LOG_INFO, "%s", big.c_str());
  ggml_says(GGML_LOG_LEVEL_INFO, big.c_str());
  ASSERT_EQ(g_lines.size(), 2u);
  EXPECT_EQ(g_lines[0].text, big.substr(0, 1023));
  EXPECT_EQ(g_lines[1].text, big.substr(0, 1023));
}

TEST(VocrinLog, AThrowingCallbackCostsOnlyTheMessage) {
  vocrin_log_set(throwing, nullptr);
  testing::internal::CaptureStderr();
  vocrin::log_printf(VOCRIN_LOG_ERROR, "model load failed");
  // An operation that logs still completes.
  vocrin_model* m = nullptr;
  vocrin_model_load_params p;
  vocrin_model_load_params_init(&p);
  // An invalid backend makes the load call log an error itself, so the callback throws inside a
  // library call. The status must still reach the caller.
  p.backend = 9;
  EXPECT_EQ(vocrin_model_load_file("/nonexistent", &p, &m), VOCRIN_STATUS_INVALID_ARGUMENT);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("vocrin: log callback threw; message dropped: model load failed\n"), std::string::npos);
  EXPECT_NE(err.find("vocrin: log callback threw; message dropped: vocrin_model_load_file: invalid backend request 9\n"),
            std::string::npos);
}

TEST(VocrinLog, NullCallbackSilencesEverything) {
  // An explicit null callback differs from having set none: the first test's message reached
  // standard error, these must not. The bridge stays installed, as ggml_says requires.
  vocrin_log_set(nullptr, nullptr);
  testing::internal::CaptureStderr();
  vocrin::log_printf(VOCRIN_LOG_ERROR, "should not appear");
  ggml_says(GGML_LOG_LEVEL_ERROR, "nor this\n");
  const std::string path = broken_gguf();
  gguf_init_params ip{true, nullptr};
  EXPECT_EQ(gguf_init_from_file(path.c_str(), ip), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  std::remove(path.c_str());
}

}  // namespace
