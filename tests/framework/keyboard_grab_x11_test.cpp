// The keyboard grab of a shortcut capture on a private desktop (Xvfb, openbox): while a window
// holds the keyboard, Alt+Space (openbox's window-menu chord) reaches its page and no menu opens;
// once released, openbox has the chord again. The grab ends by itself on each way out (the focus
// going to another window, hiding, a new page load) and tells its owner; a release does not.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <httplib.h>

#include <set>
#include <string>
#include <thread>

#include "fw/gtk.h"
#include "startup/desktop_session.h"

// Last: its macros would reach the headers above.
#include <X11/Xlib.h>

namespace {

bool pump_until(const std::function<bool()>& ready) {
  return startup_test::eventually([&] {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    return ready();
  });
}

// The viewable windows on the root larger than a pixel: the frames openbox draws, and its menus
// while one is open.
std::set<Window> menus(Display* d) {
  std::set<Window> out;
  Window root = 0, parent = 0, *children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) return out;
  for (unsigned i = 0; i < n; ++i) {
    XWindowAttributes a;
    if (XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable && a.width > 1 && a.height > 1)
      out.insert(children[i]);
  }
  if (children) XFree(children);
  return out;
}

// One desktop and two windows for the suite: the process keeps its GTK display and its windows.
class KeyboardGrab : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A page of an origin of its own: the windows load only their own origin's pages.
    server = new httplib::Server();
    server->Get("/", [](const httplib::Request&, httplib::Response& r) { r.set_content("<p>page</p>", "text/html"); });
    const int port = server->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    serving = new std::thread([] { server->listen_after_bind(); });
    desktop = new startup_test::Desktop();
    ASSERT_TRUE(desktop->start());
    setenv("DISPLAY", desktop->display.c_str(), 1);
    setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
    ASSERT_TRUE(fw::gtk::init_display());
    for (const char* label : {"main", "other"}) {
      fw::gtk::WindowOptions o;
      o.label = label;
      o.title = std::string("Grab ") + label;
      o.url = "http://127.0.0.1:" + std::to_string(port) + "/";
      o.width = 300;
      o.height = 200;
      o.position = std::make_pair(std::string(label) == "main" ? 50 : 450, 50);
      o.visible = std::string(label) == "main";
      ASSERT_TRUE(fw::gtk::open_web_window(o).ok());
    }
  }
  static void TearDownTestSuite() {
    delete desktop;
    desktop = nullptr;
    server->stop();
    serving->join();
    delete serving;
    delete server;
  }
  void SetUp() override {
    ASSERT_NE(desktop, nullptr);
    x = XOpenDisplay(desktop->display.c_str());
    ASSERT_NE(x, nullptr);
    view = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(fw::gtk::window_handle("main"))));
    ASSERT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(view) && focused("main"); }));
    // The page writes the keys it gets into its title.
    run_js("document.title = ''; addEventListener('keydown', (e) => { document.title += e.code + ' '; });");
    ASSERT_TRUE(pump_until([&] { return title().empty(); }));
  }
  void TearDown() override {
    fw::gtk::release_keyboard();
    if (x) XCloseDisplay(x);
  }

  void run_js(const char* script) {
    webkit_web_view_evaluate_javascript(view, script, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  std::string title() {
    const char* t = webkit_web_view_get_title(view);
    return t ? t : "";
  }
  static bool focused(const char* label) {
    auto f = fw::gtk::window_focused(label);
    return f && *f;
  }
  int key(const std::string& keys) { return desktop->sh("xdotool key " + keys).first; }
  // Openbox has handled what came before: it answers a desktop count change only after them.
  bool openbox_caught_up() {
    static int count = 1;
    count = count % 4 + 2;
    const std::string want = std::to_string(count);
    if (desktop->sh("xdotool set_num_desktops " + want).first != 0) return false;
    return pump_until([&] {
      return desktop->sh("xprop -root _NET_NUMBER_OF_DESKTOPS").second.find("= " + want) != std::string::npos;
    });
  }

  static startup_test::Desktop* desktop;
  static httplib::Server* server;
  static std::thread* serving;
  Display* x = nullptr;
  WebKitWebView* view = nullptr;
};

startup_test::Desktop* KeyboardGrab::desktop = nullptr;
httplib::Server* KeyboardGrab::server = nullptr;
std::thread* KeyboardGrab::serving = nullptr;

TEST_F(KeyboardGrab, TheHeldWindowGetsTheWindowManagersChordAndOpenboxGetsItBackOnRelease) {
  const std::set<Window> before = menus(x);
  bool lost = false;
  ASSERT_TRUE(fw::gtk::grab_keyboard("main", [&] { lost = true; }).ok());
  EXPECT_TRUE(fw::gtk::keyboard_grabbed());
  ASSERT_EQ(key("alt+space"), 0);
  ASSERT_TRUE(pump_until([&] { return title().find("Space") != std::string::npos; })) << title();
  ASSERT_TRUE(openbox_caught_up());
  EXPECT_EQ(menus(x), before) << "openbox opened its menu during the grab";
  EXPECT_TRUE(focused("main"));

  fw::gtk::release_keyboard();
  EXPECT_FALSE(fw::gtk::keyboard_grabbed());
  run_js("document.title = ''");
  ASSERT_TRUE(pump_until([&] { return title().empty(); }));
  ASSERT_EQ(key("alt+space"), 0);
  EXPECT_TRUE(pump_until([&] { return menus(x) != before; })) << "the chord did not reach openbox after the release";
  ASSERT_EQ(key("Escape"), 0);
  EXPECT_TRUE(pump_until([&] { return menus(x) == before; }));
  EXPECT_EQ(title().find("Space"), std::string::npos) << title();
  EXPECT_FALSE(lost) << "a release is not a loss";
}

TEST_F(KeyboardGrab, EachWayOutEndsTheGrabAndTellsItsOwner) {
  struct Way {
    const char* name;
    std::function<void()> take;
    std::function<void()> undo;
  };
  const Way ways[] = {
      {"the focus goes to another window",
       [&] { fw::gtk::show_window("other"); },
       [&] {
         fw::gtk::hide_window("other");
         ASSERT_TRUE(fw::gtk::focus_window("main").ok());
       }},
      {"the window is hidden", [&] { fw::gtk::hide_window("main"); }, [&] { fw::gtk::show_window("main"); }},
      {"the page loads anew", [&] { webkit_web_view_reload(view); }, [] {}},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    ASSERT_TRUE(pump_until([&] { return focused("main") && !webkit_web_view_is_loading(view); }));
    int lost = 0;
    ASSERT_TRUE(fw::gtk::grab_keyboard("main", [&] { ++lost; }).ok());
    way.take();
    EXPECT_TRUE(pump_until([&] { return lost == 1 && !fw::gtk::keyboard_grabbed(); }));
    // Another client can take the keyboard: nothing of ours holds it.
    EXPECT_TRUE(pump_until([&] {
      Display* other = XOpenDisplay(desktop->display.c_str());
      const bool taken = XGrabKeyboard(other, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync,
                                       CurrentTime) == GrabSuccess;
      XCloseDisplay(other);  // ends its grab
      return taken;
    }));
    fw::gtk::release_keyboard();
    EXPECT_EQ(lost, 1);
    way.undo();
  }
  // A hidden window cannot hold the keyboard.
  fw::gtk::hide_window("main");
  EXPECT_FALSE(fw::gtk::grab_keyboard("main").ok());
  EXPECT_FALSE(fw::gtk::grab_keyboard("nowhere").ok());
  EXPECT_FALSE(fw::gtk::keyboard_grabbed());
  fw::gtk::show_window("main");
}

}  // namespace
