#include <mutex>

#include "platform/key_events.h"

namespace platform::keys {
namespace {
std::mutex g_mu;
std::shared_ptr<KeyEventSource> g_source;
}  // namespace

std::shared_ptr<KeyEventSource> key_event_source() {
  std::lock_guard lock(g_mu);
  if (!g_source) g_source = make_x11_key_event_source();
  return g_source;
}

void set_key_event_source(std::shared_ptr<KeyEventSource> source) {
  std::lock_guard lock(g_mu);
  g_source = std::move(source);
}

}  // namespace platform::keys
