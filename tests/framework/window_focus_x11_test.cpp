// The pages' window state on a private desktop (Xvfb, openbox): "window:is_visible" and
// "window:is_focused" answer for the calling window, and "window-focus-changed" reaches that
// window's page when the keyboard focus moves between two windows; a window that waits for its
// page appears only once the page says it drew, or after its wait.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "fw/app.h"
#include "fw/gtk.h"
#include "fw/platform_ops.h"
#include "startup/desktop_session.h"

// Last: its macros would reach the headers above.
#include <X11/Xlib.h>

namespace {

using nlohmann::json;

struct FocusLog {
  std::mutex mu;
  std::vector<std::string> seen;  // "main true", "other false", ...
  void add(const std::string& s) {
    std::lock_guard lock(mu);
    seen.push_back(s);
  }
  bool has(const std::string& s, size_t from = 0) {
    std::lock_guard lock(mu);
    return std::find(seen.begin() + std::min(from, seen.size()), seen.end(), s) != seen.end();
  }
  size_t size() {
    std::lock_guard lock(mu);
    return seen.size();
  }
};

TEST(WindowFocusOnX11, TheCallingWindowsStateAndItsFocusEvents) {
  startup_test::Desktop desktop;
  ASSERT_TRUE(desktop.start());
  setenv("DISPLAY", desktop.display.c_str(), 1);
  setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
  ASSERT_TRUE(fw::gtk::init_display());
  fw::App app(fw::gtk::make_main_loop());
  app.platform_ops().set_check([](std::string_view, std::string_view) -> fw::Result<void> { return {}; });
  fw::register_window_operations(app);
  FocusLog log;
  for (const char* label : {"main", "other"})
    app.events().subscribe_window(label, [&log, label = std::string(label)](const std::string& name, const nlohmann::ordered_json& p) {
      if (name == "window-focus-changed") log.add(label + " " + p.dump());
    });
  auto pump_until = [](const std::function<bool()>& ready) {
    return startup_test::eventually([&] {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      return ready();
    });
  };
  // The operations run on the main thread and their callers wait, so they are asked from another
  // thread while this one runs the loop.
  auto answer_of = [&](const char* op, const char* window) {
    json answer;
    std::atomic<bool> done{false};
    std::thread t([&] {
      fw::Invocation inv;
      inv.name = op;
      inv.window = window;
      const fw::Answer a = app.invoke_and_wait(std::move(inv));
      answer = a.ok ? a.value() : json("error: " + a.text);
      done = true;
    });
    pump_until([&] { return done.load(); });
    t.join();
    return answer;
  };

  for (const char* label : {"main", "other"}) {
    fw::gtk::WindowOptions o;
    o.label = label;
    o.title = std::string("Focus ") + label;
    o.url = "about:blank";
    o.width = 300;
    o.height = 200;
    o.visible = std::string(label) == "main";
    ASSERT_TRUE(fw::gtk::open_web_window(o).ok());
  }
  ASSERT_TRUE(pump_until([&] { return log.has("main true"); })) << "the shown window never reported its focus";
  EXPECT_EQ(answer_of("plugin:window|is_visible", "main"), json(true));
  EXPECT_EQ(answer_of("plugin:window|is_focused", "main"), json(true));
  EXPECT_EQ(answer_of("plugin:window|is_visible", "other"), json(false));
  EXPECT_EQ(answer_of("plugin:window|is_focused", "other"), json(false));
  EXPECT_EQ(answer_of("plugin:window|is_focused", "nowhere"), json("error: \"no window labelled nowhere\""));

  EXPECT_TRUE(fw::gtk::any_window_focused());

  // Another client's keyboard grab takes the focus for as long as it holds the grab.
  {
    Display* other_client = XOpenDisplay(desktop.display.c_str());
    ASSERT_NE(other_client, nullptr);
    const size_t at_grab = log.size();
    ASSERT_EQ(XGrabKeyboard(other_client, DefaultRootWindow(other_client), False, GrabModeAsync, GrabModeAsync,
                            CurrentTime),
              GrabSuccess);
    XSync(other_client, False);
    EXPECT_TRUE(pump_until([&] { return log.has("main false", at_grab) && !fw::gtk::any_window_focused(); }));
    const size_t at_release = log.size();
    XUngrabKeyboard(other_client, CurrentTime);
    XSync(other_client, False);
    EXPECT_TRUE(pump_until([&] { return log.has("main true", at_release) && fw::gtk::any_window_focused(); }));
    XCloseDisplay(other_client);
  }

  // The focus moves to the other window: each page hears of its own window's change.
  fw::gtk::show_window("other");
  ASSERT_TRUE(pump_until([&] { return log.has("other true") && log.has("main false"); }));
  EXPECT_EQ(answer_of("plugin:window|is_focused", "main"), json(false));
  EXPECT_EQ(answer_of("plugin:window|is_focused", "other"), json(true));
  // And back.
  const size_t before = log.size();
  ASSERT_TRUE(fw::gtk::focus_window("main").ok());
  ASSERT_TRUE(pump_until([&] { return log.has("main true", before) && log.has("other false", before); }));
  EXPECT_EQ(answer_of("plugin:window|is_focused", "main"), json(true));
  EXPECT_EQ(answer_of("plugin:window|is_focused", "other"), json(false));
  // A hidden window is neither visible nor focused.
  fw::gtk::hide_window("main");
  EXPECT_EQ(answer_of("plugin:window|is_visible", "main"), json(false));
  EXPECT_EQ(answer_of("plugin:window|is_focused", "main"), json(false));
}

TEST(WindowFocusOnX11, AWindowWaitingForItsPageAppearsWhenThePageSaysItDrew) {
  startup_test::Desktop desktop;
  ASSERT_TRUE(desktop.start());
  setenv("DISPLAY", desktop.display.c_str(), 1);
  setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
  ASSERT_TRUE(fw::gtk::init_display());
  auto pump_until = [](const std::function<bool()>& ready) {
    return startup_test::eventually([&] {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      return ready();
    });
  };
  auto toplevel = [](const std::string& title) -> GtkWidget* {
    GtkWidget* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next)
      if (title == gtk_window_get_title(GTK_WINDOW(l->data))) found = GTK_WIDGET(l->data);
    g_list_free(all);
    return found;
  };
  for (const auto& [label, wait_ms] : {std::pair<const char*, int>{"told", 600000}, {"silent", 300}}) {
    fw::gtk::WindowOptions o;
    o.label = label;
    o.title = std::string("Page ") + label;
    o.url = "about:blank";
    o.visible = false;
    o.show_when_page_ready = true;
    o.page_wait_ms = wait_ms;
    ASSERT_TRUE(fw::gtk::open_web_window(o).ok());
    fw::gtk::show_window(label);
  }
  GtkWidget* told = toplevel("Page told");
  GtkWidget* silent = toplevel("Page silent");
  ASSERT_TRUE(told && silent);
  auto* view = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(told)));
  // A page that never says it drew is shown after its wait.
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(silent) && !webkit_web_view_is_loading(view); }));
  EXPECT_FALSE(gtk_widget_get_mapped(told)) << "shown before its page said it drew";
  bool announced = false;
  fw::gtk::when_window_shown("told", [&] { announced = true; });
  EXPECT_FALSE(announced);
  webkit_web_view_evaluate_javascript(view, "window.webkit.messageHandlers.pageReady.postMessage('')", -1, nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
  EXPECT_TRUE(pump_until([&] { return gtk_widget_get_mapped(told) != 0; }));
  EXPECT_TRUE(announced);
  // Once ready, hiding and showing again is at once.
  fw::gtk::hide_window("told");
  EXPECT_FALSE(gtk_widget_get_mapped(told));
  fw::gtk::show_window("told");
  EXPECT_TRUE(gtk_widget_get_visible(told));
}

}  // namespace
