#include "secure_input.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/log.h"
#include "base/quoted.h"
#include "fw/app.h"
#include "fw/gtk.h"
#include "log_target.h"
#include "platform/key_events.h"
#include "shortcut/secure_input_fallback.h"
#include "tray/tray.h"

namespace tivok {
namespace {

constexpr const char* kLog = TIVOK_LOG_TARGET("secure_input");
constexpr auto kSustainAfter = std::chrono::seconds(3);

class KeyEventProbe : public SecureInputProbe {
 public:
  // Another client's keyboard grab takes the focus from our windows, so while one of them holds
  // it nobody else grabs. The probe's own grab would take that focus away for a moment, and the
  // page would hear it lose and regain the focus every second.
  bool enabled() override {
    if (fw::gtk::any_window_focused()) return false;
    return platform::keys::key_event_source()->keyboard_grabbed_elsewhere();
  }
  std::optional<int32_t> holder_pid() override { return platform::keys::key_event_source()->keyboard_grab_holder_pid(); }
};

std::string trim(const std::string& s) {
  const char* ws = " \t\r\n\f\v";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

std::shared_ptr<SecureInputProbe> make_key_event_probe() { return std::make_shared<KeyEventProbe>(); }

bool secure_input_enabled(fw::App& app) {
  if (auto state = app.try_state<SecureInputState>()) return state->probe->enabled();
  return KeyEventProbe().enabled();
}

std::optional<SecureInputHolder> find_secure_input_holder(SecureInputProbe& probe, const std::filesystem::path& proc_root) {
  const auto pid = probe.holder_pid();
  if (!pid || *pid <= 0) return std::nullopt;
  // The command name without its directory: "comm" holds it already.
  std::ifstream comm(proc_root / std::to_string(*pid) / "comm");
  std::string name;
  if (comm) std::getline(comm, name);
  name = trim(name);
  if (auto slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
  if (name.empty()) name = "(process no longer running)";
  return SecureInputHolder{*pid, name};
}

std::string secure_input_status_json(fw::App& app) {
  auto state = app.try_state<SecureInputState>();
  fw::JsonWriter w;
  w.begin_object();
  w.key("enabled").boolean(secure_input_enabled(app));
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
  FallbackState fallback;
  if (state) {
    std::lock_guard lock(state->fallback_mu);
    fallback = state->fallback;
  }
  w.key("fallback_active").boolean(!fallback.shadows.empty());
  auto list = [&](const char* key, const std::vector<std::string>& ids) {
    w.key(key).begin_array();
    for (const auto& id : ids) w.string(id);
    w.end_array();
  };
  list("covered_bindings", fallback.covered);
  list("degraded_bindings", fallback.degraded);
  list("uncovered_bindings", fallback.uncovered);
  w.key("recorder_blocked").boolean(state && state->recorder_blocked.load());
  w.end_object();
  return w.take();
}

void emit_secure_input_changed(fw::App& app) {
  try {
    app.emit("secure-input-changed", nlohmann::json::parse(secure_input_status_json(app)));
  } catch (const std::exception& e) {
    fw::log::error(kLog, "Failed to emit secure-input-changed: {}", e.what());
  }
}

void secure_input_poll(fw::App& app) {
  auto state = app.try_state<SecureInputState>();
  if (!state) return;
  const bool on = state->probe->enabled();
  const bool was_on = state->enabled.exchange(on);
  if (!on) {
    const bool was_blocked = state->recorder_blocked.exchange(false);
    if (was_on) {
      fw::log::info(kLog, "SecureInput DISABLED");
      {
        std::lock_guard lock(state->held_since_mu);
        state->held_since.reset();
      }
      {
        std::lock_guard lock(state->holder_mu);
        state->holder.reset();
      }
      if (state->sustained.exchange(false)) {
        reconcile_secure_input_fallback(app);
      } else {
        refresh_tray(app);
        emit_secure_input_changed(app);
      }
    } else if (state->sustained.exchange(false)) {
      reconcile_secure_input_fallback(app);
    } else if (was_blocked) {
      refresh_tray(app);
      emit_secure_input_changed(app);
    }
    return;
  }
  if (!was_on) {
    auto holder = find_secure_input_holder(*state->probe, state->proc_root);
    if (holder)
      fw::log::info(kLog, "SecureInput ENABLED (held by pid {} {})", holder->pid, fw::quoted(holder->name));
    else
      fw::log::info(kLog, "SecureInput ENABLED (no visible holder)");
    {
      std::lock_guard lock(state->held_since_mu);
      state->held_since = state->now();
    }
    std::lock_guard lock(state->holder_mu);
    state->holder = holder;
  }
  if (state->sustained.load()) return;
  {
    std::lock_guard lock(state->held_since_mu);
    if (!state->held_since) return;
    const auto now = state->now();
    if (now < *state->held_since) return;
    if (std::chrono::duration_cast<std::chrono::seconds>(now - *state->held_since) < kSustainAfter) return;
  }
  fw::log::warn(kLog, "SecureInput held for {}s — keyed shortcuts are blocked; activating fallback",
                kSustainAfter.count());
  state->sustained.store(true);
  reconcile_secure_input_fallback(app);
}

void SecureInputMonitor::start(fw::App& app) {
  std::lock_guard lock(mu_);
  if (thread_.joinable() || stopping_) return;
  thread_ = std::thread([this, &app] {
    fw::log::info(kLog, "secure-input monitor started");
    std::unique_lock lock(mu_);
    while (!wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stopping_; })) {
      lock.unlock();
      secure_input_poll(app);
      lock.lock();
    }
  });
}

void SecureInputMonitor::stop() {
  std::thread t;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    t = std::move(thread_);
  }
  wake_.notify_all();
  if (t.joinable()) t.join();
}

void start_secure_input_monitor(fw::App& app) {
  app.manage(std::make_shared<SecureInputMonitor>());
  if (auto monitor = app.try_state<SecureInputMonitor>()) monitor->start(app);
}

void stop_secure_input_monitor(fw::App& app) {
  if (auto monitor = app.try_state<SecureInputMonitor>()) monitor->stop();
}

}  // namespace tivok
