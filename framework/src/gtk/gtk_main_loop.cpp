#include <gtk/gtk.h>

#include <atomic>
#include <cstdlib>
#include <utility>
#include <vector>

#include "fw/gtk.h"
#include "base/log.h"

namespace fw::gtk {
namespace {

std::atomic<bool> quitting{false};

// The dialogs running now, innermost last; main thread only.
struct OpenModal {
  const ModalDialog* guard;
  std::function<void()> close;
};
std::vector<OpenModal>& open_modals() {
  static std::vector<OpenModal> modals;
  return modals;
}

// Closes every running dialog, innermost first: each one's loop ends and hands control back to the
// loop it was started from, down to the main loop, which then sees its quit.
void close_open_modals() {
  std::vector<OpenModal> modals = open_modals();
  for (auto it = modals.rbegin(); it != modals.rend(); ++it) it->close();
}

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
    quitting = true;
    // Runs in the innermost loop, a dialog's own one while a dialog is open.
    post([this, code] {
      exit_code_ = code;
      gtk_main_quit();
      close_open_modals();
    });
  }

 private:
  int exit_code_ = 0;
};

}  // namespace

ModalDialog::ModalDialog(std::function<void()> close) { open_modals().push_back({this, std::move(close)}); }

ModalDialog::~ModalDialog() {
  auto& modals = open_modals();
  for (auto it = modals.begin(); it != modals.end(); ++it)
    if (it->guard == this) {
      modals.erase(it);
      break;
    }
}

bool quit_requested() { return quitting.load(); }

bool init_display() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  if ((!x || !*x) && (!w || !*w)) return false;
  return gtk_init_check(nullptr, nullptr);
}

std::unique_ptr<MainLoop> make_main_loop() { return std::make_unique<GtkMainLoop>(); }

}  // namespace fw::gtk
