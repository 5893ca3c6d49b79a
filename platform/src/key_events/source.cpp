#include <mutex>

#include "platform/key_events.h"

namespace platform::keys {
namespace {
std::mutex g_mu;
std::shared_ptr<KeyEventSource> g_source;
std::shared_ptr<const std::function<bool()>> g_own_grab;  // under g_mu
}  // namespace

std::shared_ptr<KeyEventSource> key_event_source() {
  std::lock_guard lock(g_mu);
  if (!g_source) g_source = make_session_key_event_source();
  return g_source;
}

void set_key_event_source(std::shared_ptr<KeyEventSource> source) {
  std::lock_guard lock(g_mu);
  g_source = std::move(source);
}

void set_own_keyboard_grab_check(std::function<bool()> check) {
  std::lock_guard lock(g_mu);
  g_own_grab = check ? std::make_shared<const std::function<bool()>>(std::move(check)) : nullptr;
}

bool own_keyboard_grab() {
  std::shared_ptr<const std::function<bool()>> check;
  {
    std::lock_guard lock(g_mu);
    check = g_own_grab;
  }
  return check && (*check)();
}

}  // namespace platform::keys
