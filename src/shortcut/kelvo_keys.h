#pragma once
// The own key monitor as a shortcut back end: a manager thread owns a HotkeyManager, registers
// bindings by command and forwards every press and release to handle_shortcut_event. The same
// managed state carries the shortcut editor's key capture.
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "base/channel.h"
#include "base/result.h"
#include "kelvo_keys/keyboard_listener.h"
#include "settings/records.h"

namespace fw {
class App;
}

namespace tivok {

struct KelvoKeysRegister {
  std::string binding_id;
  std::string binding_text;
  std::shared_ptr<std::promise<fw::Result<void>>> reply;
};
struct KelvoKeysUnregister {
  std::string binding_id;
  std::shared_ptr<std::promise<fw::Result<void>>> reply;
};
struct KelvoKeysShutdown {};
// Hotkey events wait to be forwarded.
struct KelvoKeysWake {};
using KelvoKeysCommand = std::variant<KelvoKeysRegister, KelvoKeysUnregister, KelvoKeysShutdown, KelvoKeysWake>;

class KelvoKeysState {
 public:
  // `started` answers once the manager thread has its HotkeyManager, or why it has none.
  KelvoKeysState(std::shared_ptr<fw::Channel<KelvoKeysCommand>> sender, std::thread manager_thread,
                 std::shared_future<fw::Result<void>> started = {});
  // Shuts the manager thread down and waits for it; drops a capture listener.
  ~KelvoKeysState();
  KelvoKeysState(const KelvoKeysState&) = delete;
  KelvoKeysState& operator=(const KelvoKeysState&) = delete;

  fw::Result<void> register_binding(const ShortcutBinding& binding);
  fw::Result<void> unregister_binding(const ShortcutBinding& binding);
  // Waits until the manager thread has started its HotkeyManager; the reason when it could not.
  fw::Result<void> wait_started() const;

  // Key capture of the shortcut editor.
  std::shared_ptr<std::atomic<bool>> recording_loop_active = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> is_recording{false};
  std::mutex recording_listener_mu;
  std::unique_ptr<kelvo::KeyboardListener> recording_listener;
  std::mutex recording_binding_id_mu;
  std::optional<std::string> recording_binding_id;
  // The capture loop; joined when capture stops, so it never outlives the application.
  void start_capture_loop(std::function<void()> body);
  void join_capture_loop();

 private:
  std::shared_future<fw::Result<void>> started_;
  std::mutex command_mu_;
  std::shared_ptr<fw::Channel<KelvoKeysCommand>> command_sender_;
  std::mutex thread_mu_;
  std::thread manager_thread_;
  std::mutex capture_mu_;
  std::thread capture_thread_;
};

// Starts the back end and registers the stored bindings (not "cancel", and
// "transcribe_with_post_process" only with post-processing on); logs each failure and succeeds.
fw::Result<void> init_kelvo_keys_shortcuts(fw::App& app);
// Starts the back end unless a running one is managed: init_kelvo_keys_shortcuts, then the
// manager's start-up is awaited. A key monitor that could not start is removed from the managed
// state (so a later start tries anew) and its reason is the error.
fw::Result<void> start_kelvo_keys_backend(fw::App& app);
fw::Result<void> register_kelvo_keys_shortcut(fw::App& app, const ShortcutBinding& binding);
fw::Result<void> unregister_kelvo_keys_shortcut(fw::App& app, const ShortcutBinding& binding);

}  // namespace tivok
