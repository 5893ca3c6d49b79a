#pragma once
// Events: kebab-case names with JSON payloads, emitted to every window or to one labelled window,
// and heard by backend listeners. Payloads keep the member order they were built with.
#include <nlohmann/json.hpp>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace fw {

class EventBus {
 public:
  using json = nlohmann::ordered_json;
  using WindowSink = std::function<void(const std::string& name, const json& payload)>;
  using Listener = std::function<void(const json& payload)>;

  using WindowWatcher = std::function<void(const std::string& label)>;

  // A window's connection; `label` is the window it speaks for. The watchers hear of it once it
  // receives events, on the subscribing thread.
  int subscribe_window(std::string label, WindowSink sink);
  // Told of every window connection from now on, so that state the window missed can be sent again.
  int watch_windows(WindowWatcher watcher);
  // Backend listener for one event name. Runs on the emitting thread.
  int listen(std::string name, Listener listener);
  void unsubscribe(int id);

  // To every window and every backend listener of `name`.
  void emit(const std::string& name, const json& payload);
  // To the windows labelled `label` and every backend listener of `name`.
  void emit_to(const std::string& label, const std::string& name, const json& payload);

  size_t window_subscriber_count() const;

 private:
  void deliver(const std::optional<std::string>& label, const std::string& name, const json& payload);

  struct Window {
    int id;
    std::string label;
    WindowSink sink;
  };
  struct Backend {
    int id;
    std::string name;
    Listener listener;
  };
  struct Watcher {
    int id;
    WindowWatcher watcher;
  };
  mutable std::mutex mu_;
  std::vector<Window> windows_;
  std::vector<Backend> listeners_;
  std::vector<Watcher> watchers_;
  int next_id_ = 1;
};

}  // namespace fw
