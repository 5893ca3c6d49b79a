#include "shortcut/kelvo_keys.h"

#include <map>

#include "utils/action_hooks.h"
#include "base/log.h"
#include "fw/app.h"
#include "kelvo_keys/hotkey_manager.h"
#include "settings/defaults.h"
#include "settings/debug_text.h"
#include "settings/store.h"
#include "shortcut/refusals.h"
#include "log_target.h"

namespace tivok {
namespace {

constexpr const char* kLog = TIVOK_LOG_TARGET("shortcut::kelvo_keys");

using Reply = std::shared_ptr<std::promise<fw::Result<void>>>;

void answer(const Reply& reply, fw::Result<void> r) {
  try {
    reply->set_value(std::move(r));
  } catch (const std::future_error&) {
  }
}

class ManagerThread {
 public:
  ManagerThread(fw::App& app, kelvo::HotkeyManager& manager) : app_(app), manager_(manager) {}

  void forward_events() {
    while (auto e = manager_.try_recv()) {
      auto it = hotkey_bindings_.find(e->id);
      if (it == hotkey_bindings_.end()) continue;
      const auto& [binding_id, text] = it->second;
      fw::log::debug(kLog, "kelvo-keys event: binding={}, hotkey={}, state={}", binding_id, text,
                     kelvo::hotkey_state_name(e->state));
      send_shortcut_event(app_, binding_id, text, e->state == kelvo::HotkeyState::Pressed);
    }
  }

  void handle(KelvoKeysRegister& c) {
    auto parsed = kelvo::parse_hotkey(c.binding_text);
    if (!parsed) {
      answer(c.reply, fw::err("Failed to parse hotkey '{}': {}", c.binding_text, parsed.error().message()));
      return;
    }
    // The binding holds this chord already (a resume after a change that restored it): nothing to do.
    if (auto held = binding_ids_.find(c.binding_id); held != binding_ids_.end()) {
      auto known = hotkey_bindings_.find(held->second);
      if (known != hotkey_bindings_.end()) {
        auto was = kelvo::parse_hotkey(known->second.second);
        if (was && was.value() == parsed.value()) {
          answer(c.reply, fw::ok());
          return;
        }
      }
    }
    auto id = manager_.register_hotkey(parsed.value());
    if (!id) {
      answer(c.reply, fw::err("Failed to register hotkey: {}", id.error().message()));
      return;
    }
    // A binding holds one chord: the one it had before goes once the new one is in.
    if (auto previous = binding_ids_.find(c.binding_id); previous != binding_ids_.end()) {
      if (manager_.unregister(previous->second)) {
        hotkey_bindings_.erase(previous->second);
      } else {
        fw::log::error(kLog, "Failed to unregister the earlier hotkey of {}", c.binding_id);
      }
    }
    binding_ids_[c.binding_id] = id.value();
    hotkey_bindings_[id.value()] = {c.binding_id, c.binding_text};
    fw::log::debug(kLog, "Registered kelvo-keys shortcut: {} -> {}", c.binding_id, parsed.value().debug());
    answer(c.reply, fw::ok());
  }

  void handle(KelvoKeysUnregister& c) {
    auto it = binding_ids_.find(c.binding_id);
    if (it == binding_ids_.end()) {
      answer(c.reply, fw::ok());
      return;
    }
    const kelvo::HotkeyId id = it->second;
    binding_ids_.erase(it);
    if (auto r = manager_.unregister(id); !r) {
      answer(c.reply, fw::err("Failed to unregister hotkey: {}", r.error().message()));
      return;
    }
    hotkey_bindings_.erase(id);
    fw::log::debug(kLog, "Unregistered kelvo-keys shortcut: {}", c.binding_id);
    answer(c.reply, fw::ok());
  }

 private:
  fw::App& app_;
  kelvo::HotkeyManager& manager_;
  std::map<std::string, kelvo::HotkeyId> binding_ids_;
  std::map<kelvo::HotkeyId, std::pair<std::string, std::string>> hotkey_bindings_;
};

void kelvo_keys_manager_thread(std::shared_ptr<fw::Channel<KelvoKeysCommand>> commands, fw::App& app,
                               std::shared_ptr<std::promise<fw::Result<void>>> started) {
  fw::log::info(kLog, "kelvo-keys manager thread started");
  auto created = kelvo::HotkeyManager::create();
  if (!created) {
    fw::log::error(kLog, "Failed to create HotkeyManager: {}", created.error().message());
    started->set_value(fw::err("Failed to create HotkeyManager: {}", created.error().message()));
    // Later commands fail at the sender; queued ones lose their reply.
    commands->close();
    while (commands->try_recv()) {
    }
    return;
  }
  auto manager = std::move(created).value();
  started->set_value(fw::ok());
  ManagerThread t(app, *manager);
  // The thread sleeps until a command comes or the matching thread has events for it.
  manager->set_event_notifier([weak = std::weak_ptr(commands)] {
    if (auto c = weak.lock()) c->send(KelvoKeysWake{});
  });
  while (true) {
    t.forward_events();
    auto c = commands->recv();
    if (!c) {
      fw::log::info(kLog, "Command channel disconnected, shutting down");
      break;
    }
    if (std::holds_alternative<KelvoKeysWake>(*c)) continue;
    if (std::holds_alternative<KelvoKeysShutdown>(*c)) {
      fw::log::info(kLog, "kelvo-keys manager thread shutting down");
      break;
    }
    std::visit(
        [&](auto& cmd) {
          using C = std::decay_t<decltype(cmd)>;
          if constexpr (!std::is_same_v<C, KelvoKeysShutdown> && !std::is_same_v<C, KelvoKeysWake>) t.handle(cmd);
        },
        *c);
  }
  commands->close();
  while (commands->try_recv()) {
  }
  fw::log::info(kLog, "kelvo-keys manager thread stopped");
}

// The caller keeps only the future: a command dropped unanswered breaks its promise.
fw::Result<void> send_and_wait(std::mutex& mu, const std::shared_ptr<fw::Channel<KelvoKeysCommand>>& sender,
                               KelvoKeysCommand command, std::future<fw::Result<void>> answer, const char* send_error,
                               const char* receive_error) {
  {
    std::lock_guard lock(mu);
    if (!sender->send(std::move(command))) return fw::err(send_error);
  }
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return fw::err(receive_error);
  }
}

}  // namespace

KelvoKeysState::KelvoKeysState(std::shared_ptr<fw::Channel<KelvoKeysCommand>> sender, std::thread manager_thread,
                               std::shared_future<fw::Result<void>> started)
    : started_(std::move(started)), command_sender_(std::move(sender)), manager_thread_(std::move(manager_thread)) {}

fw::Result<void> KelvoKeysState::wait_started() const {
  if (!started_.valid()) return {};
  return started_.get();
}

KelvoKeysState::~KelvoKeysState() {
  recording_loop_active->store(false);
  is_recording.store(false);
  {
    std::lock_guard lock(command_mu_);
    command_sender_->send(KelvoKeysShutdown{});
  }
  {
    std::lock_guard lock(thread_mu_);
    if (manager_thread_.joinable()) manager_thread_.join();
  }
  join_capture_loop();
  std::lock_guard lock(recording_listener_mu);
  recording_listener.reset();
}

void KelvoKeysState::start_capture_loop(std::function<void()> body) {
  join_capture_loop();
  std::lock_guard lock(capture_mu_);
  capture_thread_ = std::thread(std::move(body));
}

void KelvoKeysState::join_capture_loop() {
  std::lock_guard lock(capture_mu_);
  if (!capture_thread_.joinable()) return;
  if (capture_thread_.get_id() == std::this_thread::get_id())
    capture_thread_.detach();  // the loop let go of the last reference itself
  else
    capture_thread_.join();
}

fw::Result<void> KelvoKeysState::register_binding(const ShortcutBinding& binding) {
  auto reply = std::make_shared<std::promise<fw::Result<void>>>();
  auto answer = reply->get_future();
  return send_and_wait(command_mu_, command_sender_,
                       KelvoKeysRegister{binding.id, binding.current_binding, std::move(reply)}, std::move(answer),
                       "Failed to send register command", "Failed to receive register response");
}

fw::Result<void> KelvoKeysState::unregister_binding(const ShortcutBinding& binding) {
  auto reply = std::make_shared<std::promise<fw::Result<void>>>();
  auto answer = reply->get_future();
  return send_and_wait(command_mu_, command_sender_, KelvoKeysUnregister{binding.id, std::move(reply)},
                       std::move(answer), "Failed to send unregister command", "Failed to receive unregister response");
}

fw::Result<void> init_kelvo_keys_shortcuts(fw::App& app) {
  auto channel = std::make_shared<fw::Channel<KelvoKeysCommand>>();
  auto started = std::make_shared<std::promise<fw::Result<void>>>();
  std::shared_future<fw::Result<void>> ready = started->get_future().share();
  std::thread thread([channel, &app, started] { kelvo_keys_manager_thread(channel, app, started); });
  auto state = std::make_shared<KelvoKeysState>(channel, std::move(thread), ready);
  const AppSettings defaults = get_default_settings();
  const AppSettings current = get_settings(app);
  for (const auto& [id, fallback] : defaults.bindings) {
    if (id == "cancel") continue;
    if (id == "transcribe_with_post_process" && !current.post_process_enabled) continue;
    auto stored = current.bindings.find(id);
    const ShortcutBinding& binding = stored != current.bindings.end() ? stored->second : fallback;
    auto r = state->register_binding(binding);
    if (!r) fw::log::error(kLog, "Failed to register kelvo-keys shortcut {} during init: {}", id, r.error());
    note_registration(app, binding, r);
  }
  app.manage(state);  // an existing state stays in charge; this one shuts down with its pointer
  fw::log::info(kLog, "kelvo-keys shortcuts initialized");
  return {};
}

fw::Result<void> start_kelvo_keys_backend(fw::App& app) {
  if (auto state = app.try_state<KelvoKeysState>()) {
    if (state->wait_started()) return {};
    app.unmanage<KelvoKeysState>();  // a key monitor that never started
  }
  if (auto r = init_kelvo_keys_shortcuts(app); !r) return r;
  auto state = app.try_state<KelvoKeysState>();
  if (!state) return fw::err("KelvoKeysState not initialized");
  if (auto r = state->wait_started(); !r) {
    app.unmanage<KelvoKeysState>();
    return r;
  }
  return {};
}

fw::Result<void> register_kelvo_keys_shortcut(fw::App& app, const ShortcutBinding& binding) {
  auto state = app.try_state<KelvoKeysState>();
  if (!state) return fw::err("KelvoKeysState not initialized");
  return state->register_binding(binding);
}

fw::Result<void> unregister_kelvo_keys_shortcut(fw::App& app, const ShortcutBinding& binding) {
  auto state = app.try_state<KelvoKeysState>();
  if (!state) return fw::err("KelvoKeysState not initialized");
  return state->unregister_binding(binding);
}

}  // namespace tivok
