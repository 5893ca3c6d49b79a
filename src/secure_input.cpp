#include "secure_input.h"

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "fw/app.h"
#include "log_target.h"
#include "platform/key_events.h"

namespace tivok {

bool secure_input_enabled() { return platform::keys::key_event_source()->keyboard_grabbed_elsewhere(); }

std::string secure_input_status_json(fw::App& app) {
  auto state = app.try_state<SecureInputState>();
  fw::JsonWriter w;
  w.begin_object();
  w.key("enabled").boolean(secure_input_enabled());
  w.key("sustained").boolean(state && state->sustained.load());
  std::optional<SecureInputHolder> holder;
  if (state) {
    std::lock_guard lock(state->holder_mu);
    holder = state->holder;
  }
  if (holder) {
    w.key("culprit_pid").sint(holder->pid);
    w.key("culprit_name").string(holder->name);
  } else {
    w.key("culprit_pid").null();
    w.key("culprit_name").null();
  }
  std::vector<std::string> shadows, covered, degraded, uncovered;
  if (state) {
    std::lock_guard lock(state->fallback_mu);
    shadows = state->shadows, covered = state->covered, degraded = state->degraded, uncovered = state->uncovered;
  }
  w.key("fallback_active").boolean(!shadows.empty());
  auto list = [&](const char* key, const std::vector<std::string>& ids) {
    w.key(key).begin_array();
    for (const auto& id : ids) w.string(id);
    w.end_array();
  };
  list("covered_bindings", covered);
  list("degraded_bindings", degraded);
  list("uncovered_bindings", uncovered);
  w.key("recorder_blocked").boolean(state && state->recorder_blocked.load());
  w.end_object();
  return w.take();
}

void emit_secure_input_changed(fw::App& app) {
  app.emit("secure-input-changed", nlohmann::json::parse(secure_input_status_json(app)));
}

void secure_input_monitor_thread(fw::App&) {
  fw::log::info(TIVOK_LOG_TARGET("secure_input"), "Secure input monitor started (stand-in: nothing to watch on X11)");
  std::mutex mu;
  std::condition_variable never;
  std::unique_lock lock(mu);
  for (;;) never.wait(lock);
}

}  // namespace tivok
