#include <gtk/gtk.h>

#include <cstdlib>

#include "fw/gtk.h"
#include "base/log.h"

namespace fw::gtk {
namespace {

class GtkMainLoop final : public MainLoop {
 public:
  void post(std::function<void()> task) override {
    auto* boxed = new std::function<void()>(std::move(task));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* fn = static_cast<std::function<void()>*>(data);
          try {
            (*fn)();
          } catch (const std::exception& e) {
            log::error("fw::main_loop", "main-thread task failed: {}", e.what());
          }
          return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  int run() override {
    main_thread_ = std::this_thread::get_id();
    gtk_main();
    return exit_code_;
  }

  void quit(int code) override {
    post([this, code] {
      exit_code_ = code;
      gtk_main_quit();
    });
  }

 private:
  int exit_code_ = 0;
};

}  // namespace

bool init_display() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  if ((!x || !*x) && (!w || !*w)) return false;
  return gtk_init_check(nullptr, nullptr);
}

std::unique_ptr<MainLoop> make_main_loop() { return std::make_unique<GtkMainLoop>(); }

}  // namespace fw::gtk
