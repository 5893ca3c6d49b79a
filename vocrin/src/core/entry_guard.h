#pragma once
// Containment of exceptions at the library's edge: every entry point that calls code which may
// throw runs it through one of these guards.
#include <exception>
#include <new>
#include <utility>

#include "core/logging.h"
#include "vocrin.h"

namespace vocrin {

// Runs `body` (returning vocrin_status) and turns an escaping exception into a status, with one
// error line naming the entry point: out of memory gives 7, any other exception 8.
template <class F>
vocrin_status guarded(const char* entry, F&& body) noexcept {
  try {
    return std::forward<F>(body)();
  } catch (const std::bad_alloc&) {
    log_printf(VOCRIN_LOG_ERROR, "%s: out of memory", entry);
    return VOCRIN_STATUS_OUT_OF_MEMORY;
  } catch (const std::exception& e) {
    log_printf(VOCRIN_LOG_ERROR, "%s: caught backend exception: %s", entry, e.what());
    return VOCRIN_STATUS_BACKEND_ERROR;
  } catch (...) {
    log_printf(VOCRIN_LOG_ERROR, "%s: caught unknown backend exception", entry);
    return VOCRIN_STATUS_BACKEND_ERROR;
  }
}

// Runs a teardown step; an exception is logged as a warning and swallowed. Returns false when one
// was caught.
template <class F>
bool contained_teardown(const char* entry, F&& body) noexcept {
  try {
    std::forward<F>(body)();
    return true;
  } catch (const std::exception& e) {
    log_printf(VOCRIN_LOG_WARN, "%s: caught backend exception during teardown: %s", entry, e.what());
  } catch (...) {
    log_printf(VOCRIN_LOG_WARN, "%s: caught unknown backend exception during teardown", entry);
  }
  return false;
}

}  // namespace vocrin
