#pragma once
// The application handle handed to commands and handlers: managed state, commands, events and the
// main-thread loop.
#include <memory>

#include "fw/commands.h"
#include "fw/events.h"
#include "fw/main_loop.h"
#include "fw/platform_ops.h"
#include "fw/state.h"

namespace fw {

class App {
 public:
  explicit App(std::unique_ptr<MainLoop> loop = make_plain_main_loop()) : loop_(std::move(loop)) {}
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  StateRegistry& states() { return states_; }
  CommandRegistry& commands() { return commands_; }
  EventBus& events() { return events_; }
  PlatformOps& platform_ops() { return platform_; }
  MainLoop& main_loop() { return *loop_; }

  template <class T>
  bool manage(std::shared_ptr<T> value) {
    return states_.manage<T>(std::move(value));
  }
  // Removes a managed T (a back end switched off at run time), so a new one can be managed.
  template <class T>
  bool unmanage() {
    return states_.remove<T>();
  }
  template <class T>
  std::shared_ptr<T> try_state() const {
    return states_.try_get<T>();
  }

  void emit(const std::string& name, const nlohmann::ordered_json& payload) { events_.emit(name, payload); }
  void emit_to(const std::string& label, const std::string& name, const nlohmann::ordered_json& payload) {
    events_.emit_to(label, name, payload);
  }
  void run_on_main_thread(std::function<void()> task) { loop_->post(std::move(task)); }
  // For work that may outlive this handle (a delayed task on its own thread): it posts only while
  // the loop still exists.
  std::weak_ptr<MainLoop> main_loop_handle() const { return loop_; }

  // The handler of every interface invocation; without one the command registry dispatches.
  // Returns false for a name it does not know, leaving the reply untouched.
  using InvokeHandler = std::function<bool(App&, Invocation)>;
  void set_invoke_handler(InvokeHandler handler) { invoke_ = std::move(handler); }
  // Platform operations ("plugin:...") go through the permission table, never to the commands.
  bool invoke(Invocation inv) {
    if (PlatformOps::operation_of(inv.name)) return platform_.dispatch(*this, std::move(inv));
    return invoke_ ? invoke_(*this, std::move(inv)) : commands_.dispatch(*this, std::move(inv));
  }
  // Invokes and waits for the answer.
  Answer invoke_and_wait(Invocation inv) {
    return CommandRegistry::await([this](Invocation i) { return invoke(std::move(i)); }, std::move(inv));
  }

 private:
  std::shared_ptr<MainLoop> loop_;
  StateRegistry states_;
  CommandRegistry commands_;
  EventBus events_;
  PlatformOps platform_;
  InvokeHandler invoke_;
};

template <class T>
std::shared_ptr<T> CommandCall::state() const {
  auto s = app_.try_state<T>();
  if (!s)
    throw ArgError(fmt::format("state not managed for field `{}` on command `{}`. You must call "
                               "`.manage()` before using this command",
                               type_name<T>(), inv_.name));
  return s;
}

}  // namespace fw
