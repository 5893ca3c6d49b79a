/*
 * Counts the events a passive listener hears during a bounded period and reports them by kind,
 * together with the secure-input state. The calling thread polls the listener itself, so the run
 * blocks it for the whole period. The holder of secure input is looked up only when that state was
 * on at the start or at the end of the listening.
 */
#include "shortcut/keyboard_diagnostic.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/ascii.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "fw/app.h"
#include "kelvo_keys/keyboard_listener.h"
#include "log_target.h"
#include "secure_input.h"

namespace tivok {
namespace {
constexpr const char* kLog = TIVOK_LOG_TARGET("shortcut::diagnostic");

// Reads `e.key` without a test, so callers must first rule out an event that has no key.
bool is_mouse_event(const kelvo::KeyboardEvent& e) {
  return fw::ascii_lower(kelvo::key_display(*e.key)).starts_with("mouse");
}
}  // namespace

std::string KeyboardDiagnosticReport::write_json() const {
  fw::JsonWriter w;
  w.begin_object();
  w.key("secure_input_enabled").boolean(secure_input_enabled);
  // The holder's fields are written as null when unknown, so the object has the same keys in each
  // report.
  w.key("culprit_pid");
  if (culprit_pid)
    w.sint(*culprit_pid);
  else
    w.null();
  w.key("culprit_name");
  if (culprit_name)
    w.string(*culprit_name);
  else
    w.null();
  w.key("key_down").uint(key_down);
  w.key("key_up").uint(key_up);
  w.key("flags_changed").uint(flags_changed);
  w.key("mouse").uint(mouse);
  w.key("duration_ms").uint(duration_ms);
  w.end_object();
  return w.take();
}

// The default goes through the same clamp: no request gives 10, a request of 1 gives 3 and one of
// 60 gives 30.
uint32_t diagnostic_period_secs(std::optional<uint32_t> requested) { return std::clamp(requested.value_or(10u), 3u, 30u); }

fw::Result<KeyboardDiagnosticReport> run_keyboard_diagnostic(fw::App& app, std::optional<uint32_t> duration_secs,
                                                              const std::function<void()>& listening) {
  using Clock = std::chrono::steady_clock;
  const auto period = std::chrono::seconds(diagnostic_period_secs(duration_secs));
  auto listener = kelvo::spawn_event_tap_thread(nullptr);
  if (!listener) return fw::err("Failed to create keyboard listener: {}", listener.error().message());
  if (listening) listening();
  KeyboardDiagnosticReport report;
  const bool secure_at_start = secure_input_enabled(app);
  const auto start = Clock::now();
  const auto deadline = start + period;
  while (Clock::now() < deadline) {
    auto e = listener.value()->try_recv();
    if (!e) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    // The order of these tests matters. A missing key is ruled out before is_mouse_event reads it,
    // and mouse buttons are taken out before the up and down counts, so pressing and releasing one
    // button adds 2 to `mouse` and nothing to the key counts.
    if (!e->key)
      ++report.flags_changed;
    else if (is_mouse_event(*e))
      ++report.mouse;
    else if (e->is_key_down)
      ++report.key_down;
    else
      ++report.key_up;
  }
  report.secure_input_enabled = secure_at_start || secure_input_enabled(app);
  if (report.secure_input_enabled) {
    auto state = app.try_state<SecureInputState>();
    // Without a managed state a fresh probe and the real /proc serve for the lookup.
    auto probe = state ? state->probe : make_key_event_probe();
    if (auto holder = find_secure_input_holder(*probe, state ? state->proc_root : "/proc")) {
      report.culprit_pid = holder->pid;
      report.culprit_name = holder->name;
    }
  }
  fw::log::info(kLog, "keyboard diagnostic: secure_input={} key_down={} key_up={} flags_changed={} mouse={}",
                report.secure_input_enabled, report.key_down, report.key_up, report.flags_changed, report.mouse);
  // Taken after the holder lookup, so the duration includes it: a 3 second period reports 3000 ms
  // or more.
  const auto elapsed = Clock::now() - start;
  report.duration_ms =
      elapsed.count() < 0 ? 0 : static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  listener.value().reset();
  return report;
}

}  // namespace tivok
