/*
 * Routes the library's own messages and those of ggml to one sink held in two atomics. The
 * formatting functions write into a fixed stack buffer, which cuts longer text, and pass it to
 * log_emit, which picks standard error, silence or the host's callback. vocrin_log_set installs
 * the sink and also redirects ggml's log through the bridge.
 */
#include "core/logging.h"

#include <ggml.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>

namespace vocrin {
namespace {

// The installed sink. nullptr: standard error; &silent_sink: drop; anything else: the host's.
void silent_sink(int32_t, const char*, void*) {}

std::atomic<vocrin_log_callback> g_callback{nullptr};
std::atomic<void*> g_user_data{nullptr};

void bridge_trampoline(enum ggml_log_level level, const char* text, void* user_data) {
  ggml_log_bridge(static_cast<int>(level), text, user_data);
}

}  // namespace

void log_emit(int32_t level, const char* text) noexcept {
  // Pairs with the release store in vocrin_log_set, so the user data stored before the callback is
  // visible once the callback is.
  vocrin_log_callback cb = g_callback.load(std::memory_order_acquire);
  if (cb == nullptr) {
    std::fprintf(stderr, "%s\n", text);
    return;
  }
  if (cb == &silent_sink) return;
  // An exception leaving this noexcept function would end the process, so it is caught and the
  // message goes to standard error.
  try {
    cb(level, text, g_user_data.load(std::memory_order_relaxed));
  } catch (...) {
    std::fprintf(stderr, "vocrin: log callback threw; message dropped: %s\n", text);
  }
}

void log_printf(int32_t level, const char* format, ...) {
  char buf[kLogBufferSize];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  // After a formatting error the buffer's content can't be relied on, so an empty message is
  // emitted.
  if (n < 0) buf[0] = '\0';
  log_emit(level, buf);
}

vocrin_status load_error(const char* format, ...) {
  char buf[kLogBufferSize];
  va_list args;
  va_start(args, format);
  if (std::vsnprintf(buf, sizeof buf, format, args) < 0) buf[0] = '\0';
  va_end(args);
  log_emit(VOCRIN_LOG_ERROR, buf);
  return VOCRIN_STATUS_GGUF_LOAD_ERROR;
}

void ggml_log_bridge(int level, const char* text, void* /*user_data*/) {
  if (text == nullptr) return;
  char buf[kLogBufferSize];
  std::snprintf(buf, sizeof buf, "%s", text);
  size_t len = std::strlen(buf);
  // Drops one trailing newline, because log_emit adds its own on standard error.
  if (len > 0 && buf[len - 1] == '\n') buf[len - 1] = '\0';
  static constexpr int32_t kMap[] = {VOCRIN_LOG_NONE, VOCRIN_LOG_DEBUG, VOCRIN_LOG_INFO,
                                     VOCRIN_LOG_WARN, VOCRIN_LOG_ERROR, VOCRIN_LOG_CONT};
  // A level outside the table is logged as info.
  int32_t mapped = (level >= 0 && level <= 5) ? kMap[level] : VOCRIN_LOG_INFO;
  log_emit(mapped, buf);
}

}  // namespace vocrin

extern "C" void vocrin_log_set(vocrin_log_callback callback, void* user_data) {
  vocrin::g_user_data.store(user_data, std::memory_order_relaxed);
  // A null callback means silence, not a return to standard error, which is used only until the
  // first call.
  vocrin::g_callback.store(callback != nullptr ? callback : &vocrin::silent_sink,
                           std::memory_order_release);
  ggml_log_set(&vocrin::bridge_trampoline, nullptr);
}
