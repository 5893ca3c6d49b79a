/*
 * Brings the main window forward through a table of window operations, so the sequence itself does
 * not depend on GTK, and carries out a model switch asked for in the tray. Callers on other
 * threads use the variant that takes the application, which queues the work on the main thread.
 */
#include "shell/main_window.h"

#include "commands/models.h"
#include "fw/app.h"
#include "fw/gtk.h"
#include "base/log.h"
#include "tray/tray.h"
#include "log_target.h"

namespace tivok {
namespace {

constexpr const char* kTarget = TIVOK_LOG_ROOT;

}  // namespace

WindowHost gtk_window_host() {
  // The entries follow the field order of WindowHost. Unminimise, show and focus share one
  // signature, so a swapped pair would still compile.
  return {fw::gtk::window_labels, fw::gtk::unminimize_window, fw::gtk::present_window, fw::gtk::focus_window,
          []() -> fw::Result<void> { return {}; }};  // no Dock here: regular is the only policy
}

void show_main_window_with(const WindowHost& host) {
  const auto labels = host.labels();
  // Without a window "main" none of the steps run; the log then lists the labels that exist, such
  // as ["a", "b"].
  if (std::find(labels.begin(), labels.end(), "main") == labels.end()) {
    std::string list = "[";
    for (size_t i = 0; i < labels.size(); ++i) list += fmt::format("{}\"{}\"", i ? ", " : "", labels[i]);
    list += "]";
    fw::log::error(kTarget, "Main window not found. Webview labels: {}", list);
    return;
  }
  if (auto r = host.unminimize("main"); !r) fw::log::error(kTarget, "Failed to unminimize webview window: {}", r.error());
  if (auto r = host.show("main"); !r) fw::log::error(kTarget, "Failed to show webview window: {}", r.error());
  if (auto r = host.focus("main"); !r) fw::log::error(kTarget, "Failed to focus webview window: {}", r.error());
  if (auto r = host.set_regular_policy(); !r)
    fw::log::error(kTarget, "Failed to set activation policy to Regular: {}", r.error());
}

void show_main_window(fw::App& app) {
  app.run_on_main_thread([] { show_main_window_with(gtk_window_host()); });
}

void switch_model_from_tray(fw::App& app, const std::string& model_id) {
  if (auto r = switch_active_model(app, model_id); r) {
    fw::log::info(kTarget, "Model switched to {} via tray.", model_id);
  } else {
    fw::log::error(kTarget, "Failed to switch model via tray: {}", r.error());
  }
  refresh_tray(app);
}

}  // namespace tivok
