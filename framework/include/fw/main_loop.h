#pragma once
// The main thread's loop. Work that must run on the main thread (windows, tray, paste) is posted
// to it. A plain loop serves headless runs and tests; with a display the GTK main loop serves.
#include <functional>
#include <memory>
#include <thread>

namespace fw {

class MainLoop {
 public:
  virtual ~MainLoop() = default;
  // Queues `task` for the main thread; safe from any thread.
  virtual void post(std::function<void()> task) = 0;
  // Runs until quit() and returns the exit code. Must be called on the main thread.
  virtual int run() = 0;
  virtual void quit(int code) = 0;
  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

 protected:
  std::thread::id main_thread_ = std::this_thread::get_id();
};

std::unique_ptr<MainLoop> make_plain_main_loop();

}  // namespace fw
