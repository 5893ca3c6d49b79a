/*
 * Delivers named events to window sinks and backend listeners, and tells watchers about newly
 * subscribed windows. One mutex guards the three lists and the id counter; callbacks are copied
 * under it and called after its release, so they may use the bus themselves.
 */
#include "fw/events.h"

#include "base/log.h"

namespace fw {

int EventBus::subscribe_window(std::string label, WindowSink sink) {
  std::vector<WindowWatcher> watchers;
  int id = 0;
  {
    std::lock_guard lock(mu_);
    id = next_id_++;
    windows_.push_back({id, label, std::move(sink)});
    for (const auto& w : watchers_) watchers.push_back(w.watcher);
  }
  // The window is already in the list, so a watcher can emit to it at once.
  for (auto& w : watchers) {
    try {
      w(label);
    } catch (const std::exception& e) {
      log::error("fw::events", "watcher of window {} failed: {}", label, e.what());
    }
  }
  return id;
}

// Windows subscribed earlier are not reported to the new watcher.
int EventBus::watch_windows(WindowWatcher watcher) {
  std::lock_guard lock(mu_);
  int id = next_id_++;
  watchers_.push_back({id, std::move(watcher)});
  return id;
}

int EventBus::listen(std::string name, Listener listener) {
  std::lock_guard lock(mu_);
  int id = next_id_++;
  listeners_.push_back({id, std::move(name), std::move(listener)});
  return id;
}

// Ids come from one shared counter, so an id matches in one list at most. A delivery that has
// already copied the callback may still call it afterwards.
void EventBus::unsubscribe(int id) {
  std::lock_guard lock(mu_);
  std::erase_if(windows_, [id](const Window& w) { return w.id == id; });
  std::erase_if(listeners_, [id](const Backend& b) { return b.id == id; });
  std::erase_if(watchers_, [id](const Watcher& w) { return w.id == id; });
}

void EventBus::emit(const std::string& name, const json& payload) { deliver(std::nullopt, name, payload); }

void EventBus::emit_to(const std::string& label, const std::string& name, const json& payload) {
  deliver(label, name, payload);
}

size_t EventBus::window_subscriber_count() const {
  std::lock_guard lock(mu_);
  return windows_.size();
}

// `label` narrows the windows only; listeners match by name, even for emit_to. Sinks run before
// listeners, all on the calling thread.
void EventBus::deliver(const std::optional<std::string>& label, const std::string& name,
                       const json& payload) {
  std::vector<WindowSink> sinks;
  std::vector<Listener> listeners;
  {
    std::lock_guard lock(mu_);
    for (const auto& w : windows_)
      if (!label || w.label == *label) sinks.push_back(w.sink);
    for (const auto& b : listeners_)
      if (b.name == name) listeners.push_back(b.listener);
  }
  for (auto& s : sinks) s(name, payload);
  for (auto& l : listeners) {
    try {
      l(payload);
    } catch (const std::exception& e) {
      log::error("fw::events", "listener of \"{}\" failed: {}", name, e.what());
    }
  }
}

}  // namespace fw
