#pragma once
// For a few seconds, counts by kind what reaches a passive key listener (key downs, key ups,
// modifier changes, mouse buttons), with the secure-input state and its holder. Which keys were
// pressed is never kept.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/result.h"

namespace fw {
class App;
}

namespace tivok {

struct KeyboardDiagnosticReport {
  bool secure_input_enabled = false;
  std::optional<int32_t> culprit_pid;
  std::optional<std::string> culprit_name;
  uint32_t key_down = 0;
  uint32_t key_up = 0;
  uint32_t flags_changed = 0;
  uint32_t mouse = 0;
  uint32_t duration_ms = 0;
  std::string write_json() const;
};

// The listening period in seconds: 10 without a request, else the request within 3 to 30.
uint32_t diagnostic_period_secs(std::optional<uint32_t> requested);

// Listens for the period and answers the counts. `listening` (tests) runs once the listener is
// open, before the period starts; what it causes is counted.
fw::Result<KeyboardDiagnosticReport> run_keyboard_diagnostic(fw::App& app, std::optional<uint32_t> duration_secs,
                                                              const std::function<void()>& listening = {});

}  // namespace tivok
