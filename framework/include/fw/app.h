#pragma once
// The application handle handed to commands and handlers: managed state, commands, events and the
// main-thread loop.
#include <memory>

#include "fw/commands.h"
#include "fw/events.h"
#include "fw/main_loop.h"
#include "fw/state.h"

namespace fw {

class App {
 public:
  explicit App(std::unique_ptr<MainLoop> loop = make_plain_main_loop()) : loop_(std::move(loop)) {}

  StateRegistry& states() { return states_; }
  CommandRegistry& commands() { return commands_; }
  EventBus& events() { return events_; }
  MainLoop& main_loop() { return *loop_; }

  template <class T>
  bool manage(std::shared_ptr<T> value) {
    return states_.manage<T>(std::move(value));
  }
  template <class T>
  std::shared_ptr<T> try_state() const {
    return states_.try_get<T>();
  }

  void emit(const std::string& name, const nlohmann::json& payload) { events_.emit(name, payload); }
  void emit_to(const std::string& label, const std::string& name, const nlohmann::json& payload) {
    events_.emit_to(label, name, payload);
  }
  void run_on_main_thread(std::function<void()> task) { loop_->post(std::move(task)); }

 private:
  std::unique_ptr<MainLoop> loop_;
  StateRegistry states_;
  CommandRegistry commands_;
  EventBus events_;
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
