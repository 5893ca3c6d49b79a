#pragma once
// The library's one log sink: the host's callback installed with vocrin_log_set, standard error
// before that, or nothing after vocrin_log_set(NULL, ...). Messages are formatted into a fixed
// 1024-byte stack buffer (longer text is cut); the logging path never allocates.
#include <cstddef>
#include <cstdint>

#include "vocrin.h"

namespace vocrin {

constexpr size_t kLogBufferSize = 1024;

// printf-style; levels are VOCRIN_LOG_*. Adds no newline of its own.
void log_printf(int32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Logs at error level and returns VOCRIN_STATUS_GGUF_LOAD_ERROR: the readers' way to refuse a file.
vocrin_status load_error(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Delivers an already formatted text to the sink (standard error gets it plus a newline).
void log_emit(int32_t level, const char* text) noexcept;

// The callback handed to the tensor library: maps its level and drops one trailing newline.
// `level` is the tensor library's enum ggml_log_level value.
void ggml_log_bridge(int level, const char* text, void* user_data);

}  // namespace vocrin
