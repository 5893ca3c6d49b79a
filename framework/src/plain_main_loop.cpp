#include "base/channel.h"
#include "base/log.h"
#include "fw/main_loop.h"

namespace fw {
namespace {

class PlainMainLoop final : public MainLoop {
 public:
  void post(std::function<void()> task) override { tasks_.send(std::move(task)); }

  int run() override {
    main_thread_ = std::this_thread::get_id();
    while (auto task = tasks_.recv()) {
      if (!*task) break;  // the quit marker
      try {
        (*task)();
      } catch (const std::exception& e) {
        log::error("fw::main_loop", "main-thread task failed: {}", e.what());
      }
    }
    return exit_code_;
  }

  void quit(int code) override {
    post([this, code] { exit_code_ = code; });
    tasks_.send(nullptr);
  }

 private:
  Channel<std::function<void()>> tasks_;
  int exit_code_ = 0;
};

}  // namespace

std::unique_ptr<MainLoop> make_plain_main_loop() { return std::make_unique<PlainMainLoop>(); }

}  // namespace fw
