/*
 * Runs the shortcut editor's key capture, with one pair of functions for the key monitor and one
 * for the page's own capture. Both suspend the shortcuts and have a window hold the keyboard until
 * the capture ends. For the key monitor, a listener goes into the managed KelvoKeysState and a
 * loop thread turns its events into "kelvo-keys-event". The start sets up listener, flag, loop and
 * grab in that order; the stop clears the flag, joins the loop, drops the listener and then
 * resumes the shortcuts. A grab that ends by itself goes through the same stop.
 */
#include "shortcut/key_capture.h"

#include <thread>

#include "base/log.h"
#include "fw/app.h"
#include "fw/app_threads.h"
#include "fw/gtk.h"
#include "secure_input.h"
#include "settings/store.h"
#include "shortcut/bindings.h"
#include "shortcut/kelvo_keys.h"
#include "tray/tray.h"
#include "log_target.h"

namespace tivok {
namespace {

constexpr const char* kLog = TIVOK_LOG_TARGET("shortcut::key_capture");
using kelvo::Modifiers;

// Polls the listener until `active` is cleared or the managed state is gone. The state is looked
// up again on each pass, and both it and the lock are confined to the inner block, so neither is
// held while sleeping or emitting.
void emit_kelvo_keys_event(fw::App* app, std::shared_ptr<std::atomic<bool>> active) {
  while (active->load()) {
    std::optional<kelvo::KeyboardEvent> event;
    {
      auto state = app->try_state<KelvoKeysState>();
      if (!state) break;
      std::lock_guard lock(state->recording_listener_mu);
      if (state->recording_listener) event = state->recording_listener->try_recv();
    }
    if (!event) {
      // An idle pass costs 10 ms, which also bounds how long a join waits on a sleeping loop.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    try {
      app->emit("kelvo-keys-event", kelvo_keys_event_json(*event));
    } catch (const std::exception& e) {
      fw::log::error(kLog, "Failed to emit key event: {}", e.what());
    }
  }
  fw::log::debug(kLog, "Recording loop ended");
}

// While a shortcut is captured the calling window holds the keyboard, so that the keys the
// desktop itself holds (a window manager's menu chord) reach the capture and do nothing else. A
// grab that ends by itself (the focus went elsewhere, the window was hidden, the page reloaded)
// ends the capture with it, off the main thread.
void hold_keyboard(fw::App& app, const std::string& window, void (*end)(fw::App&)) {
  // Posted to the main loop, so the grab happens after this function has returned. An empty window
  // name means "main", and a refused grab is only logged: the capture goes on without it.
  app.main_loop().post([&app, window = window.empty() ? std::string("main") : window, end] {
    auto held = fw::gtk::grab_keyboard(window, [&app, end] {
      // For the key monitor `end` joins the capture loop, a wait that would stall the main loop if
      // it ran here.
      fw::app_threads(app).spawn([&app, end] { end(app); });
    });
    if (!held) fw::log::warn(kLog, "The keyboard is not held during the capture: {}", held.error());
  });
}

void release_keyboard(fw::App& app) {
  app.main_loop().post([] { fw::gtk::release_keyboard(); });
}

void end_kelvo_capture(fw::App& app) {
  if (auto r = stop_kelvo_keys_recording(app); !r) fw::log::debug(kLog, "Capture not stopped: {}", r.error());
}

}  // namespace

void suspend_for_page_capture(fw::App& app, const std::string& window) {
  suspend_all_shortcuts(app);
  // There is no loop or listener to stop here, so a grab that ends by itself only has to resume
  // the shortcuts.
  hold_keyboard(app, window, resume_all_shortcuts);
}

void resume_after_page_capture(fw::App& app) {
  release_keyboard(app);
  resume_all_shortcuts(app);
}

nlohmann::ordered_json kelvo_keys_event_json(const kelvo::KeyboardEvent& e) {
  nlohmann::ordered_json mods = nlohmann::ordered_json::array();
  const Modifiers m = e.modifiers;
  // `any` matches either side of a family, so left and right Ctrl both give "ctrl". With Shift and
  // Ctrl held the list is ["ctrl","shift"], whichever was pressed first.
  if (m.any(Modifiers::CTRL)) mods.push_back("ctrl");
  if (m.any(Modifiers::OPT)) mods.push_back("option");
  if (m.any(Modifiers::SHIFT)) mods.push_back("shift");
  if (m.any(Modifiers::CMD)) mods.push_back("command");
  if (m.any(Modifiers::FN)) mods.push_back("fn");
  // Stays null for an event without a key, such as a change of modifiers alone.
  nlohmann::ordered_json key = nullptr;
  if (e.key) key = kelvo::hotkey_to_binding_string(Modifiers(), e.key);  // the lower-cased display name
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["modifiers"] = std::move(mods);
  out["key"] = std::move(key);
  out["is_key_down"] = e.is_key_down;
  out["hotkey_string"] = kelvo::hotkey_to_binding_string(m, e.key);
  return out;
}

fw::Result<void> start_kelvo_keys_recording(fw::App& app, const std::string& binding_id, const std::string& window) {
  if (load_settings(app).keyboard_implementation != KeyboardImplementation::KelvoKeys)
    return fw::err("kelvo-keys is not the active keyboard implementation");
  if (secure_input_enabled(app)) {
    auto secure = app.try_state<SecureInputState>();
    // `exchange` lets only the attempt that turns the flag on log, refresh the tray and emit.
    // Attempts made while it is still set just get the error.
    if (secure && !secure->recorder_blocked.exchange(true)) {
      fw::log::warn(kLog, "SecureInput: shortcut recording attempt blocked — surfacing warning");
      refresh_tray(app);
      emit_secure_input_changed(app);
    }
    return fw::err("secure-input-active");
  }
  auto state = app.try_state<KelvoKeysState>();
  if (!state) return fw::err("KelvoKeysState not initialized");
  // Checked before suspending: a second capture must not resume the shortcuts under the first.
  if (state->is_recording.load()) return fw::err("Already recording");
  suspend_all_shortcuts(app);
  auto listener = kelvo::spawn_event_tap_thread(nullptr);
  if (!listener) {
    // The shortcuts are already suspended at this point, so a failed listener has to give them
    // back before the error is returned.
    resume_all_shortcuts(app);
    return fw::err("Failed to create keyboard listener: {}", listener.error().message());
  }
  {
    std::lock_guard lock(state->recording_listener_mu);
    state->recording_listener = std::move(listener).value();
  }
  {
    std::lock_guard lock(state->recording_binding_id_mu);
    state->recording_binding_id = binding_id;
  }
  state->is_recording.store(true);
  // Set before the thread starts: the loop tests the flag first and would end at once on false.
  state->recording_loop_active->store(true);
  state->start_capture_loop([&app, active = state->recording_loop_active] { emit_kelvo_keys_event(&app, active); });
  hold_keyboard(app, window, end_kelvo_capture);
  fw::log::debug(kLog, "Started kelvo-keys recording mode");
  return {};
}

fw::Result<void> stop_kelvo_keys_recording(fw::App& app) {
  // Comes before the checks, so the keyboard is let go even when the stop then answers an error.
  release_keyboard(app);
  if (load_settings(app).keyboard_implementation != KeyboardImplementation::KelvoKeys)
    return fw::err("kelvo-keys is not the active keyboard implementation");
  auto state = app.try_state<KelvoKeysState>();
  if (!state) return fw::err("KelvoKeysState not initialized");
  state->is_recording.store(false);
  state->recording_loop_active->store(false);
  // Joined without holding recording_listener_mu, because the loop takes that mutex on each pass
  // and could otherwise never finish.
  state->join_capture_loop();
  std::unique_ptr<kelvo::KeyboardListener> listener;
  {
    std::lock_guard lock(state->recording_listener_mu);
    // Moved out under the lock and destroyed after it, so tearing down the tap does not happen
    // with the mutex held.
    listener = std::move(state->recording_listener);
  }
  listener.reset();  // removes the capture's tap
  {
    std::lock_guard lock(state->recording_binding_id_mu);
    state->recording_binding_id.reset();
  }
  fw::log::debug(kLog, "Stopped kelvo-keys recording mode");
  resume_all_shortcuts(app);
  return {};
}

}  // namespace tivok
