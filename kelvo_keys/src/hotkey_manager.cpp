/*
 * Compares the listener's keyboard events with the registered hotkeys on one worker thread and
 * queues a Pressed or Released event for each hit. The worker shares the registry, event channel,
 * progress counters and notifier with the manager through shared pointers. Registering and
 * unregistering first wait until the worker has dealt with the events already delivered, then
 * change the registry under its lock, and with it the blocked set.
 */
#include "kelvo_keys/hotkey_manager.h"

#include <fmt/format.h>

namespace kelvo {

const char* hotkey_state_name(HotkeyState s) { return s == HotkeyState::Pressed ? "Pressed" : "Released"; }

std::vector<HotkeyEvent> match_event(HotkeyManager::Registry& r, const KeyboardEvent& e) {
  std::vector<HotkeyEvent> out;
  if (e.is_key_down) {
    for (const auto& [id, h] : r.hotkeys) {
      // active_ids keeps key repeats quiet: a hotkey reports Pressed once until it is released.
      // Comparing the optionals lets a modifier-only hotkey, with no key, match a ModifierChange.
      if (h.key != e.key || r.active_ids.count(id) || !modifiers_match(h.modifiers, e.modifiers)) continue;
      r.active_ids.insert(id);
      out.push_back({id, HotkeyState::Pressed});
    }
  } else {
    for (const auto& [id, h] : r.hotkeys) {
      if (!r.active_ids.count(id)) continue;
      // A key going up releases its hotkeys whatever modifiers are held; a modifier going up
      // releases those it breaks. For Ctrl+A, lifting Ctrl ends the hotkey while A is still down.
      const bool released = e.key ? h.key == e.key : !modifiers_match(h.modifiers, e.modifiers);
      if (!released) continue;
      r.active_ids.erase(id);
      out.push_back({id, HotkeyState::Released});
    }
  }
  return out;
}

HotkeyResult<std::unique_ptr<HotkeyManager>> HotkeyManager::create(
    std::shared_ptr<platform::keys::KeyEventSource> source) {
  auto blocked = std::make_shared<BlockedHotkeys>();
  auto listener = spawn_event_tap_thread(blocked, std::move(source));
  if (!listener) return listener.error();
  std::unique_ptr<HotkeyManager> m(new HotkeyManager());
  m->blocked_ = blocked;
  m->registry_ = std::make_shared<Registry>();
  m->running_ = std::make_shared<std::atomic<bool>>(true);
  m->events_ = std::make_shared<fw::Channel<HotkeyEvent>>();
  m->listener_ = std::shared_ptr<KeyboardListener>(std::move(listener).value());
  m->loop_ = std::thread([l = m->listener_, reg = m->registry_, running = m->running_, out = m->events_,
                          progress = m->progress_, notifier = m->notifier_] {
    while (running->load()) {
      // The destructor closes the listener: no need to wake up to look at `running`.
      auto got = l->recv_for(std::chrono::minutes(1));
      if (std::holds_alternative<KeyboardListener::Closed>(got)) break;
      auto* e = std::get_if<KeyboardEvent>(&got);
      if (!e) continue;
      bool gone = false, sent = false;
      {
        std::lock_guard lock(reg->mu);
        for (const auto& he : match_event(*reg, *e)) {
          // Sent under the registry lock, so once unregister has removed a hotkey nothing more is
          // queued for it.
          gone = gone || !out->send(he);
          sent = true;
        }
      }
      if (sent) {
        // Runs on the worker before the event is counted, so `notify` must not register or
        // unregister: catch_up could then wait for this very thread.
        std::lock_guard lock(notifier->mu);
        if (notifier->notify) notifier->notify();
      }
      {
        std::lock_guard lock(progress->mu);
        ++progress->matched;
      }
      progress->cv.notify_all();
      if (gone) break;
    }
    out->close();
    {
      std::lock_guard lock(progress->mu);
      // Without this, catch_up could wait forever for events nobody will match.
      progress->ended = true;
    }
    progress->cv.notify_all();
  });
  return m;
}

HotkeyManager::~HotkeyManager() {
  running_->store(false);
  listener_->close();
  if (loop_.joinable()) loop_.join();
}

// With 7 events delivered and 5 matched, this waits for two more, so keys typed before a change
// are judged by the old registry.
void HotkeyManager::catch_up() {
  const uint64_t seen = listener_->delivered();
  std::unique_lock lock(progress_->mu);
  progress_->cv.wait(lock, [&] { return progress_->ended || progress_->matched >= seen; });
}

HotkeyResult<HotkeyId> HotkeyManager::register_hotkey(const Hotkey& hotkey) {
  // Must precede the lock, which the worker needs in order to advance.
  catch_up();
  std::lock_guard lock(registry_->mu);
  for (const auto& [id, h] : registry_->hotkeys)
    if (h == hotkey)
      return HotkeyError{HotkeyErrorKind::AlreadyRegistered, fmt::format("{} (id: {})", desktop_chord_name(hotkey), id.debug()), {}};
  const HotkeyId id{registry_->next_id++};
  registry_->hotkeys.emplace(id, hotkey);
  // The observer runs inside this call and renews the grabs, so the check below sees the outcome
  // for this hotkey.
  blocked_->insert(hotkey);
  // Its keys would reach the client that holds the chord as well (a window manager's menu key).
  if (listener_->held_elsewhere(hotkey)) {
    registry_->hotkeys.erase(id);
    blocked_->erase(hotkey);
    return HotkeyError{HotkeyErrorKind::HeldElsewhere, desktop_chord_name(hotkey), {}};
  }
  return id;
}

HotkeyResult<void> HotkeyManager::unregister(HotkeyId id) {
  catch_up();
  std::lock_guard lock(registry_->mu);
  auto it = registry_->hotkeys.find(id);
  if (it == registry_->hotkeys.end()) return HotkeyError{HotkeyErrorKind::NotFound, {}, id};
  const Hotkey h = it->second;
  registry_->hotkeys.erase(it);
  blocked_->erase(h);
  return {};
}

std::optional<HotkeyEvent> HotkeyManager::try_recv() { return events_->try_recv(); }
std::optional<HotkeyEvent> HotkeyManager::recv_for(std::chrono::milliseconds limit) { return events_->recv_for(limit); }

void HotkeyManager::set_event_notifier(std::function<void()> notify) {
  std::lock_guard lock(notifier_->mu);
  notifier_->notify = std::move(notify);
}

}  // namespace kelvo
