#pragma once
// Turns a listener's raw keyboard events into presses and releases of registered hotkeys. The
// registered hotkeys are swallowed by the listener; a thread of the manager does the matching.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "base/channel.h"
#include "kelvo_keys/keyboard_listener.h"

namespace kelvo {

enum class HotkeyState { Pressed, Released };
const char* hotkey_state_name(HotkeyState s);  // "Pressed" / "Released"

struct HotkeyEvent {
  HotkeyId id;
  HotkeyState state;
  bool operator==(const HotkeyEvent&) const = default;
};

class HotkeyManager {
 public:
  static HotkeyResult<std::unique_ptr<HotkeyManager>> create(
      std::shared_ptr<platform::keys::KeyEventSource> source = nullptr);
  // Stops the matching thread and the listener; held hotkeys get no Released.
  ~HotkeyManager();
  HotkeyManager(const HotkeyManager&) = delete;
  HotkeyManager& operator=(const HotkeyManager&) = delete;

  // Both first let the matching thread catch up with the events the tap has seen, so that an
  // event is matched against the hotkeys registered when it happened.
  HotkeyResult<HotkeyId> register_hotkey(const Hotkey& hotkey);
  HotkeyResult<void> unregister(HotkeyId id);
  // Without waiting; nothing when no event waits or the matching thread has ended.
  std::optional<HotkeyEvent> try_recv();
  // Waits for the next event up to `limit` (tests and benchmarks).
  std::optional<HotkeyEvent> recv_for(std::chrono::milliseconds limit);
  // Called on the matching thread after it queued events, so that a reader can sleep until
  // there is something to read; replaces the previous one.
  void set_event_notifier(std::function<void()> notify);

  struct Registry {
    std::mutex mu;
    std::map<HotkeyId, Hotkey> hotkeys;
    std::set<HotkeyId> active_ids;
    uint32_t next_id = 0;
  };

 private:
  HotkeyManager() = default;
  std::shared_ptr<BlockedHotkeys> blocked_;
  std::shared_ptr<Registry> registry_;
  std::shared_ptr<std::atomic<bool>> running_;
  std::shared_ptr<fw::Channel<HotkeyEvent>> events_;
  struct Notifier {
    std::mutex mu;
    std::function<void()> notify;
  };
  std::shared_ptr<Notifier> notifier_ = std::make_shared<Notifier>();
  struct Progress {
    std::mutex mu;
    std::condition_variable cv;
    uint64_t matched = 0;
    bool ended = false;
  };
  void catch_up();
  std::shared_ptr<KeyboardListener> listener_;
  std::shared_ptr<Progress> progress_ = std::make_shared<Progress>();
  std::thread loop_;
};

// The matching of one raw event against the registry: the events it yields, with active_ids
// updated. Callers hold the registry lock.
std::vector<HotkeyEvent> match_event(HotkeyManager::Registry& registry, const KeyboardEvent& event);

}  // namespace kelvo
