#pragma once
// The main thread's loop. Work that must run on the main thread (windows, tray, paste) is posted
// to it. A plain loop serves headless runs and tests; with a display the GTK main loop serves.
#include <functional>
#include <future>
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

// Runs `work` on the main thread and waits for its result; at once when called there.
template <class R>
R run_on_main(MainLoop& loop, std::function<R()> work) {
  if (loop.on_main_thread()) return work();
  auto done = std::make_shared<std::promise<R>>();
  auto result = done->get_future();
  loop.post([done, work = std::move(work)] { done->set_value(work()); });
  return result.get();
}

}  // namespace fw
