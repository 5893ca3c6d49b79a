/*
 * Keeps the installed action table and two handlers in process-wide atomics and forwards shortcut
 * events and cancel requests to them. Release stores pair with acquire loads, so a thread that
 * sees a pointer also sees what was written before it was installed. The three are stored one
 * after another, not as a unit.
 */
#include "utils/action_hooks.h"

#include <atomic>

#include "base/log.h"
#include "log_target.h"

namespace tivok {
namespace {
constexpr const char* kLog = TIVOK_LOG_TARGET("actions");

std::atomic<const ActionMap*> g_actions{nullptr};
std::atomic<decltype(ActionHooks::shortcut_event)> g_shortcut_event{nullptr};
std::atomic<decltype(ActionHooks::cancel)> g_cancel{nullptr};
}  // namespace

void install_action_hooks(const ActionHooks& hooks) {
  g_actions.store(hooks.actions, std::memory_order_release);
  g_shortcut_event.store(hooks.shortcut_event, std::memory_order_release);
  g_cancel.store(hooks.cancel, std::memory_order_release);
}

const ActionMap* installed_action_map() { return g_actions.load(std::memory_order_acquire); }

void send_shortcut_event(fw::App& app, const std::string& binding_id, const std::string& shortcut, bool pressed) {
  // One load serves both the null test and the call, so an install in between cannot change the
  // pointer.
  if (auto handle = g_shortcut_event.load(std::memory_order_acquire)) return handle(app, binding_id, shortcut, pressed);
  fw::log::warn(kLog, "No action table is installed; shortcut '{}' ignored", binding_id);
}

void send_cancel(fw::App& app, bool notify_coordinator) {
  if (auto cancel = g_cancel.load(std::memory_order_acquire)) return cancel(app, notify_coordinator);
  fw::log::warn(kLog, "No action table is installed; cancel ignored");
}

}  // namespace tivok
