// The interactive start of the real executable on a private desktop (Xvfb, openbox, a D-Bus
// session): the order of the start-up from its log, the main window's geometry and first
// appearance, SIGUSR1/SIGUSR2 reaching the coordinator, which records from the fake microphone
// and runs the loaded model, the start-up records of a killed run, a quit while the model runs,
// and the recording overlay drawn transparent, dragged with the pointer and put back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <sstream>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "app_session.h"
#include "support/held_keyring.h"
#include "support/test_portal.h"
#include "family_rows.h"
#include "whisper/tiny_whisper.h"

// Last: the X headers define short macros.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using startup_test::eventually;
using startup_test::sh;
using startup_test::slurp;

// The alpha of pixel (px, py) of a window of 32 bits per pixel on `display`, as its client drew
// it; -1 when the window has no alpha or cannot be read.
int window_alpha(const std::string& display, const std::string& id, int px, int py) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return -1;
  int alpha = -1;
  XWindowAttributes attrs{};
  const Window w = std::stoul(id, nullptr, 0);
  if (XGetWindowAttributes(d, w, &attrs) && attrs.depth == 32 && px < attrs.width && py < attrs.height)
    if (XImage* image = XGetImage(d, w, px, py, 1, 1, AllPlanes, ZPixmap)) {
      alpha = static_cast<int>((XGetPixel(image, 0, 0) >> 24) & 0xff);
      XDestroyImage(image);
    }
  XCloseDisplay(d);
  return alpha;
}

// A checkered desktop of 8-point squares, set as the root's background and as the pixmap a
// compositing manager paints beneath the windows.
constexpr unsigned long kSquareA = 0x2050a0, kSquareB = 0xa02050;
unsigned long desktop_colour(int x, int y) { return (x / 8 + y / 8) % 2 == 0 ? kSquareA : kSquareB; }

bool checker_desktop(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  const Window root = DefaultRootWindow(d);
  const Pixmap tile = XCreatePixmap(d, root, 16, 16, DefaultDepth(d, DefaultScreen(d)));
  GC gc = XCreateGC(d, tile, 0, nullptr);
  for (int y = 0; y < 16; y += 8)
    for (int x = 0; x < 16; x += 8) {
      XSetForeground(d, gc, desktop_colour(x, y));
      XFillRectangle(d, tile, gc, x, y, 8, 8);
    }
  XFreeGC(d, gc);
  XSetWindowBackgroundPixmap(d, root, tile);
  XClearWindow(d, root);
  XChangeProperty(d, root, XInternAtom(d, "_XROOTPMAP_ID", False), XA_PIXMAP, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&tile), 1);
  XSetCloseDownMode(d, RetainPermanent);  // the tile outlives this connection
  XCloseDisplay(d);
  return true;
}

// Whether a compositing manager has taken the screen.
bool composited(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  const bool owned = XGetSelectionOwner(d, XInternAtom(d, "_NET_WM_CM_S0", False)) != None;
  XCloseDisplay(d);
  return owned;
}

// A screenshot read back as 0xRRGGBB pixels.
struct Picture {
  int width = 0, height = 0;
  std::vector<unsigned long> pixels;
  unsigned long at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};

Picture read_picture(const std::string& png) {
  Picture p;
  const std::string ppm = png + ".ppm";
  if (sh("convert '" + png + "' -depth 8 '" + ppm + "'").first != 0) return {};
  std::istringstream in(slurp(ppm));
  fs::remove(ppm);
  std::string magic;
  int max = 0;
  if (!(in >> magic >> p.width >> p.height >> max) || magic != "P6" || max != 255) return {};
  in.get();
  p.pixels.resize(static_cast<size_t>(p.width) * p.height);
  for (auto& px : p.pixels) {
    unsigned char rgb[3];
    if (!in.read(reinterpret_cast<char*>(rgb), 3)) return {};
    px = (rgb[0] << 16) | (rgb[1] << 8) | rgb[2];
  }
  return p;
}

// Ends the compositing manager before the desktop goes.
struct Compositor {
  pid_t pid = -1;
  bool start(const std::string& display) {
    pid = fork();
    if (pid == 0) {
      setenv("DISPLAY", display.c_str(), 1);
      execlp("xcompmgr", "xcompmgr", static_cast<char*>(nullptr));
      _exit(127);
    }
    if (pid < 0) return false;
    eventually([&] {
      if (waitpid(pid, nullptr, WNOHANG) != 0) pid = -1;  // it could not start
      return pid < 0 || composited(display);
    });
    return pid > 0 && composited(display);
  }
  ~Compositor() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
};

// Asks `id`'s client to close it, as a window manager's close button does.
bool request_close(const std::string& display, const std::string& id) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = std::stoul(id, nullptr, 0);
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  const bool sent = XSendEvent(d, e.xclient.window, False, NoEventMask, &e) != 0;
  XCloseDisplay(d);
  return sent;
}

// A system-tray manager as an XEmbed panel announces itself: the owner of _NET_SYSTEM_TRAY_S0.
struct TrayManager {
  Display* d = nullptr;
  explicit TrayManager(const std::string& display) : d(XOpenDisplay(display.c_str())) {
    if (!d) return;
    const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(d, XInternAtom(d, "_NET_SYSTEM_TRAY_S0", False), w, CurrentTime);
    XSync(d, False);
  }
  ~TrayManager() {
    if (d) XCloseDisplay(d);
  }
};

// The names of the process's signals with a handler, from /proc/<pid>/status.
bool catches(pid_t pid, int sig) {
  std::istringstream status(slurp("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);)
    if (line.rfind("SigCgt:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
  return false;
}

// True while another client of `display` holds Alt+Space on the root window: a grab of our own
// is refused.
bool alt_space_held_elsewhere(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  static bool refused;
  refused = false;
  auto previous = XSetErrorHandler([](Display*, XErrorEvent* e) {
    if (e->error_code == BadAccess) refused = true;
    return 0;
  });
  const Window root = DefaultRootWindow(d);
  const int code = XKeysymToKeycode(d, XK_space);
  XGrabKey(d, code, Mod1Mask, root, True, GrabModeAsync, GrabModeAsync);
  XSync(d, False);
  const bool held = refused;
  if (!held) XUngrabKey(d, code, Mod1Mask, root);
  XSync(d, False);
  XSetErrorHandler(previous);
  XCloseDisplay(d);
  return held;
}

// The processes WebKit started for `pid` (its children named WebKit...), by pid.
std::vector<std::pair<pid_t, std::string>> webkit_children(pid_t pid) {
  std::vector<std::pair<pid_t, std::string>> found;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // "pid (comm) state ppid ...": the name may hold spaces and parentheses, so it ends at the last ')'.
    const std::string stat = slurp(e.path() / "stat");
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    const std::string comm = stat.substr(open + 1, close - open - 1);
    if (parent == pid && comm.rfind("WebKit", 0) == 0) found.emplace_back(std::stoi(name), comm);
  }
  return found;
}

// Whether the process has mapped a library whose file name starts with `name`.
bool maps_library(pid_t pid, const std::string& name) {
  std::istringstream maps(slurp("/proc/" + std::to_string(pid) + "/maps"));
  for (std::string line; std::getline(maps, line);)
    if (line.find("/" + name) != std::string::npos) return true;
  return false;
}

bool has_render_node() {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/dev/dri", ec))
    if (e.path().filename().string().rfind("renderD", 0) == 0) return true;
  return false;
}

class InteractiveStart : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(desktop.start()) << "Xvfb did not start";
    data = run.data();
    log_file = run.log_file();
    ASSERT_TRUE(run.add_model(whisper_test::write_model("tiny-whisper-interactive-" + std::to_string(getpid()) + ".gguf"),
                              "tiny-whisper.gguf"));
    speech = (root.path / "speech.wav").string();
    ASSERT_EQ(sh("sox -n -r 16000 -c 1 -b 16 '" + speech + "' synth 3 sine 300 gain -6").first, 0);
  }
  void TearDown() override { stop(); }

  void settings(const json& values) { run.write_settings(values); }
  // Starts the executable with the fake microphone playing `speech`.
  void launch(std::vector<std::string> args, startup_test::Env env = {}) {
    env.emplace_back("TIVOK_FAKE_AUDIO", speech);
    ASSERT_TRUE(run.launch(TIVOK_APP_EXE, args, env));
  }
  bool logged(const std::string& text) { return run.logged(text); }
  bool alive() { return run.alive(); }
  int stop(int sig = SIGTERM) { return run.stop(sig); }
  json invoke(const std::string& command, const json& args = json::object()) { return run.invoke(command, args); }
  std::string main_window() { return desktop.sh("xdotool search --name '^Tivok Derizur$'").second; }

  startup_test::Desktop desktop;
  startup_test::TempDir root;
  fs::path data, log_file;
  std::string speech;
  startup_test::AppSession run{desktop, root.path};
};

TEST_F(InteractiveStart, StartsInOrderShowsTheWindowAndDictatesOnSignals) {
  // The fake microphone plays a tone, which the voice detector would cut away.
  settings({{"selected_model", "tiny-whisper"},
            {"onboarding_completed", true},
            {"show_tray_icon", true},
            {"vad_enabled", false}});
  // No thread but the main one writes the environment: that would move the array under another
  // thread's getenv (a crash at start).
  const fs::path env_writes = root.path / "env-writes";
  launch({"--debug"}, {{"LD_PRELOAD", TIVOK_ENV_WRITE_WATCH}, {"TIVOK_TEST_ENV_WRITES", env_writes.string()}});
  ASSERT_TRUE(eventually([&] { return logged("Main window shown"); })) << slurp(log_file);

  // The start-up order, as the log tells it.
  const std::string log = slurp(log_file);
  const std::vector<std::string> order{
      "Main window built (hidden)",
      "Transcription coordinator started",
      "Initializing database at",
      "Database migrated from version 0 to 4",
      "Managed: AudioRecordingManager, ModelManager, TranscriptionManager, HistoryManager",
      "Managed: TrayState, TivokManager; start-up records written",
      "Managed: LocalLlm, EditLlm, ModelDownloadSlot",
      "Signal handlers registered (SIGUSR1, SIGUSR2)",
      "Tray icon created",
      "Managed: TrayIcon",
      "Autostart applied (enabled=false)",
      "Recording overlay created",
      "Core services started",
      "Main window shown",
  };
  size_t at = 0;
  for (const auto& line : order) {
    const size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << log;
    at = found;
  }
  EXPECT_TRUE(eventually([&] { return logged("secure-input monitor started"); }));
  EXPECT_TRUE(eventually([&] { return logged("compute device(s)"); }));

  // The main window: 680 x 570 inside, shown.
  std::string id;
  ASSERT_TRUE(eventually([&] { return !(id = main_window()).empty(); }));
  id = id.substr(0, id.find('\n'));
  EXPECT_NE(desktop.sh("xdotool getwindowgeometry " + id).second.find("Geometry: 680x570"),
            std::string::npos);
  EXPECT_FALSE(desktop.sh("xdotool search --onlyvisible --name '^Tivok Derizur$'").second.empty());

  // Commands of every room answer in the interactive run.
  const json stored = invoke("get_app_settings");
  EXPECT_EQ(stored["status"], 200);
  EXPECT_EQ(stored["body"]["debug_mode"], false) << "--debug changed the stored settings";
  EXPECT_NE(stored["body"]["log_level"], "trace");
  EXPECT_EQ(invoke("get_available_models")["status"], 200);
  EXPECT_EQ(invoke("get_available_microphones")["status"], 200);
  EXPECT_EQ(invoke("is_laptop")["status"], 200);
  EXPECT_EQ(invoke("initialize_key_synthesis"), (json{{"status", 200}, {"body", nullptr}}));

  // SIGUSR2 starts a dictation, the second one ends it and the model runs on what was heard.
  ASSERT_EQ(run.signal(SIGUSR2), 0);
  ASSERT_TRUE(eventually([&] { return logged("Received SIGUSR2"); }));
  ASSERT_TRUE(eventually([&] { return logged("Recording requested for binding transcribe"); })) << slurp(log_file);
  ASSERT_TRUE(eventually([&] { return logged("Microphone is receiving samples; recording is ready"); }))
      << slurp(log_file);
  ASSERT_EQ(run.signal(SIGUSR2), 0);
  // The random tiny model decodes to its longest text: slow on a loaded machine.
  ASSERT_TRUE(eventually([&] { return logged("Transcription completed in") || logged("Transcription failed"); },
                         std::chrono::seconds(450)))
      << slurp(log_file);
  EXPECT_FALSE(logged("Transcription failed")) << slurp(log_file);
  // SIGUSR1, the collector's signal in WebKit unless it is given another, reaches the coordinator too.
  ASSERT_EQ(run.signal(SIGUSR1), 0);
  ASSERT_TRUE(eventually([&] { return logged("Received SIGUSR1"); }));
  ASSERT_TRUE(eventually([&] { return logged("Recording requested for binding transcribe_with_post_process"); })) << slurp(log_file);
  EXPECT_TRUE(alive());
  const std::string app_pid = std::to_string(run.app);
  EXPECT_EQ(stop(), 0);
  EXPECT_FALSE(fs::exists(data / "running")) << "a clean exit leaves the marker";
  std::istringstream writes(slurp(env_writes));
  for (std::string line; std::getline(writes, line);)
    EXPECT_NE(line.substr(0, line.find(' ')), app_pid) << "the environment written off the main thread: " << line;
}

// The overlay of a dictation started as soon as the application stands: its page draws the pill
// over a transparent window (beneath a compositing manager the desktop shows around it); pressed
// and dragged, the window follows the pointer, and a drop 25 points from the top of the screen is
// stored snapped (46 points below it), where the overlay then stands; the reset puts it back.
TEST_F(InteractiveStart, TheOverlayIsDrawnTransparentDraggedStoredSnappedAndReset) {
  ASSERT_TRUE(checker_desktop(desktop.display));
  Compositor compositor;
  ASSERT_TRUE(compositor.start(desktop.display)) << "xcompmgr did not take the screen";
  settings({{"selected_model", "tiny-whisper"}, {"onboarding_completed", true}, {"vad_enabled", false}});
  launch({});
  ASSERT_TRUE(eventually([&] { return logged("Main window shown"); })) << slurp(log_file);
  const auto x = [&](const std::string& command) { return sh("DISPLAY=" + desktop.display + " " + command + " 2>&1").second; };
  const auto field = [](const std::string& info, const std::string& name) {
    const size_t at = info.find(name + ":");
    return at == std::string::npos ? -100000 : std::atoi(info.c_str() + at + name.size() + 1);
  };
  std::string id;
  ASSERT_TRUE(eventually([&] {
    id = x("xdotool search --name '^Recording$'");
    return !id.empty() && id.find('\n') == std::string::npos;
  }));
  const auto at = [&](const std::string& name) { return field(x("xwininfo -id " + id), name); };
  // At once, whether or not the overlay's page has loaded yet: it is told the show when it connects.
  // The pill stands at the bottom centre: 256 x 50, its top 15 + 50 above the bottom.
  ASSERT_EQ(run.signal(SIGUSR2), 0);
  ASSERT_TRUE(eventually([&] { return logged("Microphone is receiving samples; recording is ready"); })) << slurp(log_file);
  std::string g;
  ASSERT_TRUE(eventually([&] {
    g = x("xwininfo -id " + id);
    return g.find("IsViewable") != std::string::npos && field(g, "Width") == 256 && field(g, "Absolute upper-left Y") == 800 - 65;
  })) << g;
  const int left = field(g, "Absolute upper-left X");
  const int top = 800 - 65;
  EXPECT_EQ(left, (1280 - 256) / 2);

  // The window's own pixels: no alpha at the corners, nearly all of it in the middle of the pill
  // (its surface lets 2% through).
  const auto alpha_at = [&](int px, int py) { return window_alpha(desktop.display, id, px, py); };
  ASSERT_TRUE(eventually([&] { return alpha_at(128, 25) >= 240; })) << "the pill never drew: " << alpha_at(128, 25);
  // The corners once the page's frame is whole (a busy machine can show a frame in between).
  EXPECT_TRUE(eventually([&] { return alpha_at(0, 0) == 0 && alpha_at(255, 49) == 0; }))
      << "corners " << alpha_at(0, 0) << " and " << alpha_at(255, 49);
  // The screen: around the pill the desktop's own squares, in the middle the pill.
  const std::string shot = TIVOK_BINARY_DIR "/overlay-transparency.png";
  Picture screen;
  ASSERT_TRUE(eventually([&] {
    x("import -window root '" + shot + "'");
    screen = read_picture(shot);
    return screen.width == 1280 && screen.height == 800 &&
           screen.at(left + 128, top + 25) != desktop_colour(left + 128, top + 25);
  })) << "no pill on the screen, see " << shot;
  for (const auto& [px, py] : std::vector<std::pair<int, int>>{{0, 0}, {255, 0}, {0, 49}, {255, 49}, {3, 25}, {252, 25}})
    EXPECT_EQ(screen.at(left + px, top + py), desktop_colour(left + px, top + py))
        << "the desktop beneath the window's " << px << "," << py << ", see " << shot;

  // Pressed in the middle of the pill; the drag is under way once a one-point nudge moves the window.
  const int px = left + 128, py = top + 25;
  x("xdotool mousemove " + std::to_string(px) + " " + std::to_string(py) + " mousedown 1");
  int nudge = 0;
  ASSERT_TRUE(eventually([&] {
    nudge = nudge == 0 ? 1 : 0;
    x("xdotool mousemove " + std::to_string(px + nudge) + " " + std::to_string(py));
    return at("Absolute upper-left X") != left;
  })) << "the window never followed the pointer";
  // To 25 points below the top of the screen, 200 points to the left, in steps. The window keeps
  // the pointer where it was taken, give or take the nudge.
  const int end_x = px + nudge - 200;
  for (int step = 1; step <= 10; ++step)
    x("xdotool mousemove " + std::to_string(px + nudge - 20 * step) + " " + std::to_string(py - (py - 50) * step / 10));
  ASSERT_TRUE(eventually([&] { return at("Absolute upper-left Y") == 25; })) << x("xwininfo -id " + id);
  const int dropped_x = at("Absolute upper-left X");
  EXPECT_LE(std::abs(dropped_x - (end_x - 128)), 1) << dropped_x;
  x("xdotool mouseup 1");

  // The page reports the drop once the window has settled; the stored centre is snapped.
  json custom;
  ASSERT_TRUE(eventually([&] {
    custom = invoke("get_app_settings")["body"].value("overlay_custom", json());
    return custom.is_object();
  })) << invoke("get_app_settings");
  EXPECT_DOUBLE_EQ(custom["y"].get<double>(), (46.0 + 25.0) / 800.0) << custom;
  EXPECT_DOUBLE_EQ(custom["x"].get<double>(), (dropped_x + 128.0) / 1280.0) << custom;
  ASSERT_TRUE(eventually([&] { return at("Absolute upper-left Y") == 46; })) << x("xwininfo -id " + id);
  EXPECT_EQ(at("Absolute upper-left X"), dropped_x);

  // The reset clears it and puts the visible overlay back at the bottom centre.
  EXPECT_EQ(invoke("reset_overlay_position"), (json{{"status", 200}, {"body", nullptr}}));
  EXPECT_TRUE(invoke("get_app_settings")["body"].value("overlay_custom", json()).is_null());
  ASSERT_TRUE(eventually([&] { return at("Absolute upper-left Y") == top && at("Absolute upper-left X") == left; }))
      << x("xwininfo -id " + id);
  EXPECT_NE(x("xwininfo -id " + id).find("IsViewable"), std::string::npos);
  EXPECT_EQ(stop(), 0);
}

TEST_F(InteractiveStart, AHiddenStartKeepsTheWindowHiddenAndAKilledRunIsReported) {
  settings({{"start_hidden", true}, {"show_tray_icon", true}});
  launch({});
  ASSERT_TRUE(eventually([&] { return logged("Starting hidden: the main window stays hidden"); })) << slurp(log_file);
  EXPECT_TRUE(fs::exists(data / "running"));
  EXPECT_TRUE(desktop.sh("xdotool search --onlyvisible --name '^Tivok Derizur$'").second.empty());
  EXPECT_EQ(stop(SIGKILL), 128 + SIGKILL);

  // After kill -9 the marker is still there: the next start reports an unclean exit. --no-tray
  // overrides the hidden start.
  fs::remove(log_file);
  launch({"--no-tray"});
  ASSERT_TRUE(eventually([&] { return logged("Main window shown"); })) << slurp(log_file);
  EXPECT_TRUE(logged("Usage event unclean_exit:"));
  EXPECT_TRUE(eventually([&] { return logged("Tray visibility set to: false"); }));
  EXPECT_FALSE(logged("Database migrated"));
  // Without a tray icon closing the window hides it too: the application runs on, and a second
  // launch brings the window back.
  const std::string visible = "xdotool search --onlyvisible --name '^Tivok Derizur$'";
  std::string id;
  ASSERT_TRUE(eventually([&] { return !(id = desktop.sh(visible).second).empty(); }));
  id = id.substr(0, id.find('\n'));
  // Under load the window manager can miss a close asked before it took the window for active:
  // asked again while the window is still shown.
  auto asked = std::chrono::steady_clock::time_point{};
  ASSERT_TRUE(eventually([&] {
    if (logged("Main window hidden; a second launch shows it again")) return true;
    if (std::chrono::steady_clock::now() - asked > std::chrono::seconds(2) && !desktop.sh(visible).second.empty()) {
      desktop.sh("xdotool windowactivate --sync " + id + " key --clearmodifiers alt+F4");
      asked = std::chrono::steady_clock::now();
    }
    return logged("Main window hidden; a second launch shows it again");
  })) << slurp(log_file);
  EXPECT_TRUE(desktop.sh(visible).second.empty());
  EXPECT_TRUE(alive());
  EXPECT_EQ(sh(run.env() + "'" + std::string(TIVOK_APP_EXE) + "'").first, 0) << "the second launch";
  EXPECT_TRUE(eventually([&] { return !desktop.sh(visible).second.empty(); })) << slurp(log_file);
  EXPECT_EQ(stop(), 0) << slurp(log_file);
  EXPECT_FALSE(fs::exists(data / "running"));
}

TEST_F(InteractiveStart, TheKeyMonitorStartsAndStopsADictationFromTheStoredChord) {
  // A dictation starts only with a model that can transcribe it. No hold threshold: a quick release
  // on a busy machine stops the recording instead of locking it on as a tap.
  settings({{"selected_model", "tiny-whisper"}, {"hold_threshold_ms", 0}});
  launch({});
  ASSERT_TRUE(eventually([&] { return logged("Main window shown"); })) << slurp(log_file);
  // The interface arms the shortcuts; the key monitor is the default back end and push-to-talk
  // on Ctrl+Alt+Space the default binding, which stock openbox leaves free.
  ASSERT_EQ(invoke("initialize_shortcuts"), (json{{"status", 200}, {"body", nullptr}}));
  ASSERT_TRUE(eventually([&] { return logged("Shortcuts initialized successfully"); })) << slurp(log_file);
  EXPECT_FALSE(logged("during init")) << slurp(log_file);
  // Alt+Space is openbox's window-menu key: refused, saying which chord and why (once openbox is
  // through its start, which grabs its keys before it manages the first window).
  ASSERT_TRUE(eventually([&] { return desktop.wm_manages_a_window(); }));
  EXPECT_EQ(invoke("change_binding", {{"id", "transcribe"}, {"binding", "alt+space"}}),
            (json{{"status", 200},
                  {"body",
                   {{"success", false},
                    {"binding", nullptr},
                    {"error", "Failed to register shortcut: Failed to register hotkey: Alt+Space is taken by another "
                              "program on this desktop (a window manager or desktop shortcut), which would get the "
                              "keys too; choose another shortcut"}}}}));
  ASSERT_EQ(desktop.sh("xdotool keydown ctrl keydown alt keydown space").first, 0);
  ASSERT_TRUE(eventually([&] { return logged("Recording requested for binding transcribe"); })) << slurp(log_file);
  ASSERT_EQ(desktop.sh("xdotool keyup space keyup alt keyup ctrl").first, 0);
  ASSERT_TRUE(eventually([&] { return logged("binding=transcribe, hotkey=ctrl+alt+space, state=Released"); }))
      << slurp(log_file);
  EXPECT_TRUE(eventually([&] { return logged("Microphone stream stopped"); })) << slurp(log_file);
  // The dictation runs to its end before the application quits.
  EXPECT_TRUE(eventually(
      [&] {
        return logged("Text pasted successfully") || logged("Failed to paste transcription") ||
               logged("Recording produced no audio samples") || logged("Transcription failed");
      },
      std::chrono::seconds(450)))
      << slurp(log_file);
  EXPECT_TRUE(alive());
  EXPECT_EQ(stop(), 0);
}

TEST_F(InteractiveStart, AStoredChordTheDesktopHoldsIsRefusedAtStartAndThePageCanReadWhy) {
  // Alt+Space is openbox's window-menu key, held before the application starts.
  ASSERT_TRUE(eventually([&] { return alt_space_held_elsewhere(desktop.display); }));
  const json taken = {{"id", "transcribe"},
                      {"name", "Transcribe"},
                      {"description", "Converts your speech into text."},
                      {"default_binding", "ctrl+alt+space"},
                      {"current_binding", "alt+space"}};
  const std::string held_text =
      "Alt+Space is taken by another program on this desktop (a window manager or desktop shortcut), which would "
      "get the keys too; choose another shortcut";
  struct Case {
    const char* implementation;
    std::string message;
  };
  for (const Case& c : {Case{"kelvo_keys", "Failed to register hotkey: " + held_text},
                        Case{"framework", "Couldn't register shortcut 'alt+space': " + held_text}}) {
    SCOPED_TRACE(c.implementation);
    startup_test::TempDir home;
    startup_test::AppSession app{desktop, home.path};
    app.write_settings({{"onboarding_completed", true},
                        {"keyboard_implementation", c.implementation},
                        {"bindings", {{"transcribe", taken}}}});
    ASSERT_TRUE(app.launch(TIVOK_APP_EXE, {}, {{"TIVOK_FAKE_AUDIO", "1"}}));
    // The start arms the stored chords before any page asks; the refusal waits for the page.
    ASSERT_TRUE(eventually([&] { return app.logged("Shortcuts initialized successfully") && app.listens(); }))
        << slurp(app.log_file());
    EXPECT_EQ(app.invoke("get_shortcut_refusals"),
              (json{{"status", 200},
                    {"body", json::array({{{"binding_id", "transcribe"}, {"binding", "alt+space"}, {"message", c.message}}})}}));
    // A page that is open hears the list again when it changes: a free chord armed clears it.
    startup_test::WindowEvents events(app, "main");
    ASSERT_TRUE(events.connected());
    EXPECT_EQ(app.invoke("change_binding", {{"id", "transcribe"}, {"binding", "ctrl+alt+space"}})["body"]["success"], true);
    EXPECT_TRUE(eventually([&] {
      const auto names = events.names();
      return std::find(names.begin(), names.end(), "shortcut-refusals-changed") != names.end();
    }));
    EXPECT_EQ(app.invoke("get_shortcut_refusals"), (json{{"status", 200}, {"body", json::array()}}));
    EXPECT_EQ(app.stop(), 0);
  }
}

TEST_F(InteractiveStart, WithOnboardingCompleteAChordHeldRightAfterLaunchDictatesBeforeThePageArmsAnything) {
  // The fake microphone plays a tone, which the voice detector would cut away.
  settings({{"selected_model", "tiny-whisper"},
            {"onboarding_completed", true},
            {"hold_threshold_ms", 0},
            {"vad_enabled", false}});
  launch({"--debug"});  // trace level: every command the page sends is logged
  // The start arms the stored push-to-talk chord itself; the chord is held as soon as it is.
  ASSERT_TRUE(eventually([&] { return logged("Shortcuts initialized successfully"); })) << slurp(log_file);
  ASSERT_EQ(desktop.sh("xdotool keydown ctrl keydown alt keydown space").first, 0);
  ASSERT_TRUE(eventually([&] { return logged("Recording requested for binding transcribe"); })) << slurp(log_file);
  const std::string at_press = slurp(log_file);
  EXPECT_NE(at_press.find("Onboarding is complete: arming the stored shortcuts at start"), std::string::npos);
  EXPECT_EQ(at_press.find("Command initialize_shortcuts"), std::string::npos) << "the page had armed nothing yet";
  EXPECT_EQ(at_press.find("Command initialize_key_synthesis"), std::string::npos);
  ASSERT_EQ(desktop.sh("xdotool keyup space keyup alt keyup ctrl").first, 0);
  ASSERT_TRUE(eventually([&] { return logged("binding=transcribe, hotkey=ctrl+alt+space, state=Released"); }))
      << slurp(log_file);
  EXPECT_TRUE(eventually(
      [&] {
        return logged("Text pasted successfully") || logged("Failed to paste transcription") ||
               logged("Recording produced no audio samples") || logged("Transcription failed");
      },
      std::chrono::seconds(450)))
      << slurp(log_file);
  EXPECT_FALSE(logged("Key synthesis state is not initialized")) << "the start armed the paste's key synthesis too";
  // The page's own call, whenever it comes, changes nothing.
  EXPECT_EQ(invoke("initialize_shortcuts"), (json{{"status", 200}, {"body", nullptr}}));
  EXPECT_TRUE(eventually([&] { return logged("Shortcuts already initialized"); })) << slurp(log_file);
  EXPECT_EQ(run.count_logged("Shortcuts initialized successfully"), 1u);
  EXPECT_EQ(stop(), 0);
}

// A private session bus whose keyring holds every call until released, for the executable's next
// launch.
struct SilentKeyring {
  bool serve(startup_test::AppSession& run, const fs::path& bus_dir) {
    fs::create_directories(bus_dir);
    if (!bus.start(bus_dir, false)) return false;
    const std::string address = "unix:path=" + (bus_dir / "bus").string();
    if (!keyring.attach(address)) return false;
    run.bus_address = address;
    return true;
  }
  tivok::test::TestPortal bus;  // its private bus only
  tivok::test::HeldKeyring keyring;
};

// A keyring daemon that never answers holds back neither the chords nor the first dictation: the
// start and the dictation read their settings without the keys, which only a language model's
// rewriting needs. A read that asked it would wait for the bus timeout and log that the keys could
// not be read.
TEST_F(InteractiveStart, WithAKeyringThatNeverAnswersTheFirstDictationAfterTheStartIsPasted) {
  SilentKeyring silent;
  ASSERT_TRUE(silent.serve(run, root.path / "own-bus"));
  settings({{"selected_model", "tiny-whisper"},
            {"onboarding_completed", true},
            {"hold_threshold_ms", 0},
            {"vad_enabled", false}});
  launch({"--debug"});
  ASSERT_TRUE(eventually([&] { return logged("Shortcuts initialized successfully"); })) << slurp(log_file);
  ASSERT_EQ(desktop.sh("xdotool keydown ctrl keydown alt keydown space").first, 0);
  ASSERT_TRUE(eventually([&] { return logged("Recording requested for binding transcribe"); })) << slurp(log_file);
  EXPECT_FALSE(logged("Could not read the API keys from the credential store"))
      << "the press waited for the keyring:\n" << slurp(log_file);
  ASSERT_TRUE(eventually([&] { return logged("Microphone is receiving samples; recording is ready"); }))
      << slurp(log_file);
  ASSERT_EQ(desktop.sh("xdotool keyup space keyup alt keyup ctrl").first, 0);
  EXPECT_TRUE(eventually(
      [&] {
        return logged("Text pasted successfully") || logged("Failed to paste transcription") ||
               logged("Transcription failed");
      },
      std::chrono::seconds(450)))
      << slurp(log_file);
  EXPECT_TRUE(logged("Text pasted successfully")) << slurp(log_file);
  EXPECT_FALSE(logged("Recording produced no audio samples")) << slurp(log_file);
  EXPECT_EQ(silent.keyring.answered(), 0u) << "the keyring was let go";
  EXPECT_EQ(run.count_logged("Shortcuts initialized successfully"), 1u);
  silent.keyring.release();  // the settings page's background read ends, so the quit does not wait for its timeout
  EXPECT_EQ(stop(), 0);
}

// The settings page and a voice memo with a keyring that never answers: the page's settings come
// at once without the keys, and the memo records and is transcribed.
TEST_F(InteractiveStart, WithAKeyringThatNeverAnswersTheSettingsPageAnswersAndAMemoIsTranscribed) {
  SilentKeyring silent;
  ASSERT_TRUE(silent.serve(run, root.path / "own-bus"));
  settings({{"selected_model", "tiny-whisper"}, {"onboarding_completed", true}, {"vad_enabled", false}});
  launch({"--debug"});
  ASSERT_TRUE(eventually([&] { return logged("Main window shown"); })) << slurp(log_file);
  // A read that waits for the keyring answers only once the call has failed, which is logged.
  const char* waited = "Could not read the API keys from the credential store";
  const json page = invoke("get_app_settings");
  ASSERT_EQ(page["status"], 200) << page.dump();
  EXPECT_EQ(page["body"]["selected_model"], "tiny-whisper");
  EXPECT_EQ(page["body"]["post_process_api_keys"].value("openai", json()), "") << "an unknown key shows blank";
  EXPECT_FALSE(logged(waited)) << "the settings page waited for the keyring:\n" << slurp(log_file);

  ASSERT_EQ(invoke("start_memo"), (json{{"status", 200}, {"body", nullptr}})) << slurp(log_file);
  EXPECT_FALSE(logged(waited)) << "the memo's start waited for the keyring:\n" << slurp(log_file);
  auto phase = [&] { return invoke("memo_status")["body"].value("phase", std::string()); };
  EXPECT_EQ(phase(), "recording");
  // Two seconds of the fake microphone's tone recorded.
  ASSERT_TRUE(eventually([&] { return logged("Microphone stream initialized"); })) << slurp(log_file);
  ASSERT_TRUE(eventually([&] { return invoke("memo_status")["body"].value("secs", 0) >= 2; })) << slurp(log_file);
  ASSERT_EQ(invoke("stop_memo"), (json{{"status", 200}, {"body", nullptr}}));
  // The random tiny model decodes to its longest text: slow on a loaded machine.
  std::string last;
  EXPECT_TRUE(eventually(
      [&] {
        last = phase();
        return last == "done" || last == "failed";
      },
      std::chrono::seconds(450)))
      << invoke("memo_status").dump() << slurp(log_file);
  EXPECT_EQ(last, "done") << invoke("memo_status").dump() << slurp(log_file);
  EXPECT_TRUE(logged("Voice memo of ")) << slurp(log_file);
  EXPECT_EQ(silent.keyring.answered(), 0u) << "the keyring was let go";
  silent.keyring.release();  // the page's background read ends, so the quit does not wait for its timeout
  EXPECT_EQ(stop(), 0);
}

// A keyring that answers only after the main window is up: the settings page's first answer has
// the key blank, and once the keyring answers the key reaches the page without a restart. The key
// is never written to the log.
TEST_F(InteractiveStart, AKeyringThatAnswersLateBringsItsKeyToTheSettingsPage) {
  SilentKeyring late;
  late.keyring.serve_secrets({{"openai", "sk-late-answer-1234"}});
  ASSERT_TRUE(late.serve(run, root.path / "own-bus"));
  settings({{"selected_model", "tiny-whisper"}, {"onboarding_completed", true}, {"vad_enabled", false}});
  launch({"--debug"});
  ASSERT_TRUE(eventually([&] { return logged("Main window shown"); })) << slurp(log_file);
  const json first = invoke("get_app_settings");
  ASSERT_EQ(first["status"], 200) << first.dump();
  EXPECT_EQ(first["body"]["post_process_api_keys"].value("openai", json()), "");
  ASSERT_TRUE(eventually([&] { return late.keyring.calls() > 0; })) << "the keys were never asked for";
  EXPECT_EQ(late.keyring.answered(), 0u);

  late.keyring.release();
  json page;
  EXPECT_TRUE(eventually([&] {
    page = invoke("get_app_settings");
    return page["body"]["post_process_api_keys"].value("openai", json()) == "sk-late-answer-1234";
  })) << page.dump() << slurp(log_file);
  EXPECT_EQ(page["body"]["post_process_api_keys"].value("groq", json()), "") << "a key the keyring lacks";
  EXPECT_TRUE(logged("The credential store answered; asking the windows to read the API keys")) << slurp(log_file);
  EXPECT_FALSE(logged("Could not read the API keys from the credential store")) << slurp(log_file);
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(slurp(log_file).find("sk-late-answer-1234"), std::string::npos) << "the key was logged";
}

TEST_F(InteractiveStart, QuittingDuringATranscriptionCancelsItAndExitsCleanly) {
  // A larger random model with Whisper's 30 s window and its decoder length, so that the run is
  // still going when the quit arrives: it decodes to its longest text, hundreds of steps.
  whisper_test::Geometry big;
  big.d = 384;
  big.heads = 6;
  big.enc_layers = big.dec_layers = 4;
  big.n_ctx = 448;
  big.n_samples = 480000;
  big.frames = 3000;
  big.src_pos = 1500;
  ASSERT_TRUE(
      run.add_model(whisper_test::write_model("big-whisper-quit-" + std::to_string(getpid()) + ".gguf", big), "tiny-whisper.gguf"));
  settings({{"selected_model", "tiny-whisper"}, {"onboarding_completed", true}, {"vad_enabled", false}});
  launch({"--debug"});
  ASSERT_TRUE(eventually([&] { return logged("Main window shown"); })) << slurp(log_file);
  ASSERT_EQ(run.signal(SIGUSR2), 0);
  ASSERT_TRUE(eventually([&] { return logged("Microphone is receiving samples; recording is ready"); }))
      << slurp(log_file);
  // The press loads the model beside the recording; a quit during the load would stop the run
  // before it starts.
  ASSERT_TRUE(eventually([&] { return logged("Successfully loaded transcription model"); }, std::chrono::seconds(120)))
      << slurp(log_file);
  ASSERT_EQ(run.signal(SIGUSR2), 0);
  ASSERT_TRUE(eventually([&] { return logged("Audio vector length"); }, std::chrono::seconds(120))) << slurp(log_file);
  EXPECT_EQ(stop(), 0) << slurp(log_file);
  const std::string log = slurp(log_file);
  EXPECT_NE(log.find("Asked the running transcription to stop"), std::string::npos) << log;
  EXPECT_NE(log.find("Quitting: the dictation has ended"), std::string::npos) << log;
  EXPECT_EQ(log.find("Text pasted successfully"), std::string::npos) << "nothing is pasted after a quit";
  EXPECT_FALSE(fs::exists(data / "running")) << "a clean exit leaves the marker";
}

TEST_F(InteractiveStart, TheFrameworkShortcutsDictateAndSwitchingBackEndsKeepsTheChordWorking) {
  // Stock openbox: the default chord is one it leaves free.
  settings({{"keyboard_implementation", "framework"},
            {"shortcut_activation", "push_to_talk"},
            {"selected_model", "tiny-whisper"},
            {"vad_enabled", false}});
  launch({});
  ASSERT_TRUE(eventually([&] { return logged("Main window shown"); })) << slurp(log_file);
  ASSERT_EQ(invoke("initialize_shortcuts"), (json{{"status", 200}, {"body", nullptr}}));
  ASSERT_TRUE(eventually([&] { return logged("Shortcuts initialized successfully"); })) << slurp(log_file);
  auto count = [&](const std::string& text) { return run.count_logged(text); };
  // The default push-to-talk chord, Ctrl+Alt+Space, through the framework's grab.
  ASSERT_EQ(desktop.sh("xdotool keydown ctrl keydown alt keydown space").first, 0);
  ASSERT_TRUE(eventually([&] { return logged("Recording requested for binding transcribe"); })) << slurp(log_file);
  ASSERT_EQ(desktop.sh("xdotool keyup space keyup alt keyup ctrl").first, 0);
  ASSERT_TRUE(eventually([&] { return logged("binding=transcribe, shortcut=ctrl+alt+space, state=Released"); }))
      << slurp(log_file);
  ASSERT_TRUE(eventually([&] { return logged("Microphone stream stopped"); })) << slurp(log_file);
  // The random tiny model decodes to its longest text: slow on a loaded machine.
  auto runs = [&] { return count("Transcription result:") + count("Transcription failed"); };
  auto finished = [&](size_t n) {
    return eventually([&] { return runs() >= n; },
                      std::chrono::seconds(450));
  };
  ASSERT_TRUE(finished(1)) << slurp(log_file);
  EXPECT_EQ(runs(), 1u) << "one press, one transcription";
  // The paste's synthesised Ctrl+V must be over before the next chord, or the key monitor sees
  // Ctrl held with it.
  ASSERT_TRUE(eventually([&] {
    return logged("Text pasted successfully") || logged("Failed to paste transcription") ||
           logged("Transcription failed");
  })) << slurp(log_file);

  // Over to the key monitor while the program runs: the same chord answers there.
  EXPECT_EQ(invoke("change_keyboard_implementation_setting", {{"implementation", "kelvo_keys"}}),
            (json{{"status", 200}, {"body", {{"success", true}, {"reset_bindings", json::array()}}}}));
  EXPECT_EQ(invoke("get_keyboard_implementation"), (json{{"status", 200}, {"body", "kelvo_keys"}}));
  ASSERT_EQ(desktop.sh("xdotool keydown ctrl keydown alt keydown space").first, 0);
  ASSERT_TRUE(eventually([&] { return logged("binding=transcribe, hotkey=ctrl+alt+space, state=Pressed"); }))
      << slurp(log_file);
  ASSERT_EQ(desktop.sh("xdotool keyup space keyup alt keyup ctrl").first, 0);
  ASSERT_TRUE(eventually([&] { return logged("binding=transcribe, hotkey=ctrl+alt+space, state=Released"); }))
      << slurp(log_file);
  EXPECT_TRUE(eventually([&] { return count("Recording requested for binding transcribe") == 2; })) << slurp(log_file);
  EXPECT_TRUE(finished(2)) << slurp(log_file);
  EXPECT_EQ(runs(), 2u) << "the second press, one more transcription";
  EXPECT_TRUE(alive());
  EXPECT_EQ(stop(), 0);
}

TEST_F(InteractiveStart, AFatalStepEndsTheProcessWithItsMessageADamagedHistoryOrAMissingMicrophoneDoesNot) {
  struct Case {
    const char* name;
    std::function<void()> damage;
    const char* message;  // the fatal message, or (when the start goes on) a line it logs
    bool fatal;
  };
  const std::vector<Case> cases{
      {"a recordings folder that cannot be made",
       [&] { fs::create_symlink("/nonexistent/recordings", data / "recordings"); },
       "Failed to initialize history manager: cannot create", true},
      {"a newer history database",
       [&] { sh("sqlite3 '" + (data / "history.db").string() + "' 'PRAGMA user_version = 5;'"); },
       "The history database has version 5, newer than this version supports (4)", false},
      {"a folder in place of the database", [&] { fs::create_directories(data / "history.db"); },
       "The history database could not be used (it is a folder); it was moved aside as ", false},
      {"an always-on microphone that is missing",
       [&] { settings({{"always_on_microphone", true}, {"show_tray_icon", true}}); }, "Failed to open microphone stream",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data / "history.db");
    if (std::error_code ec; fs::is_symlink(data / "recordings", ec)) fs::remove(data / "recordings", ec);
    fs::remove(data / "settings_store.json");
    fs::remove(log_file);
    c.damage();
    // No WAV for the fake host here: it has no microphone at all.
    const std::string saved = speech;
    speech = "1";
    launch({});
    speech = saved;
    if (c.fatal) {
      std::optional<int> status;
      ASSERT_TRUE(eventually([&] { return (status = run.exited()).has_value(); })) << slurp(log_file);
      EXPECT_EQ(status, 1);
      EXPECT_TRUE(logged(c.message)) << slurp(log_file);
      EXPECT_FALSE(logged("Main window shown"));
    } else {
      ASSERT_TRUE(eventually([&] { return logged("Main window shown"); })) << slurp(log_file);
      EXPECT_TRUE(logged(c.message)) << slurp(log_file);
      EXPECT_EQ(stop(), 0);
    }
  }
}

TEST_F(InteractiveStart, ARecordingKilledMidwayIsRecoveredAtTheNextStart) {
  settings({{"selected_model", "tiny-whisper"},
            {"onboarding_completed", true},
            {"show_tray_icon", true},
            {"vad_enabled", false}});
  launch({});
  ASSERT_TRUE(eventually([&] { return logged("Main window shown"); })) << slurp(log_file);
  const fs::path journal = data / "recovery" / "inflight.wav";
  ASSERT_EQ(run.signal(SIGUSR2), 0);
  // The fake microphone speaks for 3 s at its own pace: wait for more than a second in the journal.
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    return fs::file_size(journal, ec) > 44 + 40000 && !ec;
  })) << slurp(log_file);
  EXPECT_EQ(stop(SIGKILL), 128 + SIGKILL);
  ASSERT_TRUE(fs::exists(journal));

  fs::remove(log_file);
  launch({});
  ASSERT_TRUE(eventually([&] { return logged("Main window shown"); })) << slurp(log_file);
  EXPECT_TRUE(logged("Recovered an unfinished dictation (")) << slurp(log_file);
  EXPECT_TRUE(logged("Usage event unclean_exit:"));
  EXPECT_FALSE(fs::exists(journal));
  std::vector<fs::path> recovered;
  for (const auto& e : fs::directory_iterator(data / "recordings")) recovered.push_back(e.path());
  ASSERT_EQ(recovered.size(), 1u);
  EXPECT_EQ(sh("soxi -r '" + recovered[0].string() + "'").second, "16000");
  EXPECT_GE(std::stod(sh("soxi -D '" + recovered[0].string() + "'").second), 1.0);
  EXPECT_EQ(sh("sqlite3 '" + (data / "history.db").string() +
               "' \"SELECT file_name FROM transcription_history WHERE transcription_text = '';\"")
                .second,
            recovered[0].filename().string());
  EXPECT_EQ(stop(), 0);
}

// A dictation with a built-in catalog model of a speech family, installed under the entry's file
// name: SIGUSR2 twice, and the text the model makes of the recording lands in the history.
using CatalogDictation = vocrin_test::Case<vocrin_test::DictationModel>;

class CatalogDictationExe : public InteractiveStart, public testing::WithParamInterface<CatalogDictation> {};

TEST_P(CatalogDictationExe, ADictationIsStoredInTheHistory) {
  const vocrin_test::DictationModel& c = GetParam().model;
  const std::string id = c.id;
  ASSERT_TRUE(run.add_model(c.write(std::string("tiny-") + c.name + "-dictation-" + std::to_string(getpid()) + ".gguf"),
                            vocrin_test::installed_name(id)));
  nlohmann::json values = {{"selected_model", id}, {"onboarding_completed", true}, {"vad_enabled", false},
                            {"smart_capitalization", false}};
  values.update(nlohmann::json::parse(c.settings));
  settings(values);
  launch({"--debug"});
  ASSERT_TRUE(eventually([&] { return logged("Main window shown"); })) << slurp(log_file);
  ASSERT_EQ(run.signal(SIGUSR2), 0);
  ASSERT_TRUE(eventually([&] { return logged("Microphone is receiving samples; recording is ready"); }))
      << slurp(log_file);
  ASSERT_EQ(run.signal(SIGUSR2), 0);
  ASSERT_TRUE(eventually([&] { return logged("Transcription completed in") || logged("Transcription failed"); },
                         std::chrono::seconds(450)))
      << slurp(log_file);
  EXPECT_FALSE(logged("Transcription failed")) << slurp(log_file);
  EXPECT_FALSE(logged("unsupported architecture")) << slurp(log_file);
  if (c.logged) {
    EXPECT_TRUE(logged(c.logged)) << slurp(log_file);
  }
  std::string stored;
  ASSERT_TRUE(eventually([&] {
    stored = sh("sqlite3 '" + (data / "history.db").string() +
                "' \"SELECT transcription_text FROM transcription_history;\"")
                 .second;
    return !stored.empty();
  })) << slurp(log_file);
  if (c.text) {
    EXPECT_EQ(stored, c.text) << slurp(log_file);
  }
  EXPECT_EQ(stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Families, CatalogDictationExe,
                         testing::ValuesIn(vocrin_test::cases(&vocrin_test::FamilyRow::dictation)),
                         [](const testing::TestParamInfo<CatalogDictation>& info) {
                           return std::string(info.param.model.name);
                         });

// The process is its own image, named as the program; the web engine starts without an error line,
// with its collector on SIGPWR in this process and in its web processes, and draws without
// compositing where there is no GPU; closing the window hides it while a panel shows the tray icon
// and quits once none does.
TEST_F(InteractiveStart, OneImageQuietWebEngineAndClosingHidesTheWindow) {
  settings({{"onboarding_completed", true}, {"show_tray_icon", true}});
  run.capture_output = true;
  launch({});
  ASSERT_TRUE(run.shown()) << slurp(log_file);
  EXPECT_EQ(sh("ps -o comm= -p " + std::to_string(run.app)).second, "tivok-derizur");
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(run.app) + "/exe").filename(), "tivok-derizur");
  EXPECT_TRUE(catches(run.app, SIGPWR)) << "the collector's signal";
  EXPECT_TRUE(catches(run.app, SIGUSR1) && catches(run.app, SIGUSR2)) << "the dictation toggles";
  // The web process of the window runs its collector on SIGPWR as well, and SIGUSR1 there stays
  // unhandled; the network process too.
  auto web_processes_ready = [&] {
    bool page = false;
    for (const auto& [pid, comm] : webkit_children(run.app)) {
      if (!catches(pid, SIGPWR)) return false;
      page = page || comm == "WebKitWebProces";
    }
    return page;
  };
  EXPECT_TRUE(eventually(web_processes_ready)) << sh("ps -o pid,comm,stat --ppid " + std::to_string(run.app)).second;
  for (const auto& [pid, comm] : webkit_children(run.app)) {
    EXPECT_TRUE(catches(pid, SIGPWR)) << comm;
    EXPECT_FALSE(catches(pid, SIGUSR1)) << comm;
  }
  std::string id;
  ASSERT_TRUE(eventually([&] { return !(id = main_window()).empty(); }));
  id = id.substr(0, id.find('\n'));
  auto visible = [&] { return !desktop.sh("xdotool search --onlyvisible --name '^Tivok Derizur$'").second.empty(); };
  ASSERT_TRUE(eventually(visible));

  {
    TrayManager panel(desktop.display);
    ASSERT_NE(panel.d, nullptr);
    ASSERT_TRUE(request_close(desktop.display, id));
    ASSERT_TRUE(eventually([&] { return logged("Window main hidden; the tray icon is the way back"); })) << slurp(log_file);
    EXPECT_FALSE(visible());
    EXPECT_TRUE(alive());
    EXPECT_EQ(invoke("show_main_window_command")["status"], 200);
    ASSERT_TRUE(eventually(visible));
  }
  // Without a GPU the pages are drawn without compositing: no web process sets up GL for it.
  if (!has_render_node()) {
    ASSERT_TRUE(eventually([&] { return logged("Window main listens for events"); })) << slurp(log_file);
    for (const auto& [pid, comm] : webkit_children(run.app)) EXPECT_FALSE(maps_library(pid, "libGLESv2")) << comm;
  }
  ASSERT_TRUE(request_close(desktop.display, id));
  ASSERT_TRUE(eventually([&] { return logged("Main window hidden; a second launch shows it again"); }))
      << slurp(log_file);
  EXPECT_FALSE(visible());
  EXPECT_TRUE(alive()) << "closing the window does not quit";
  EXPECT_EQ(stop(), 0);
  EXPECT_FALSE(fs::exists(data / "running")) << "a clean exit";
  const std::string output = slurp(run.output_file());
  EXPECT_EQ(output.rfind("ERROR:", 0), std::string::npos) << output;
  EXPECT_EQ(output.find("\nERROR:"), std::string::npos) << output;
  EXPECT_EQ(output.find("invalid option"), std::string::npos) << output;
}

}  // namespace
