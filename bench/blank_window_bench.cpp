// How long the real main window stays blank at start: the executable on two cores (taskset 0,1)
// on a private desktop (Xvfb, openbox, a D-Bus session), its window read back from the X server
// each time the server reports it drawn (XDamage; reading it on a timer would slow the very
// server that draws it). From the launch it gives the time until the window is on the screen,
// until the log says "Main window shown", and until the window first shows the page (more than a
// few hundred pixels off its main colour); the blank time is the last less the first. Medians over
// TIVOK_BENCH_RUNS launches (default 7), for a first start (onboarding) and a start after it.
// TIVOK_BENCH_EXE names another executable to start (an older build, for a paired run).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "startup/app_session.h"

// After the session's headers: Xlib's macros would clash with the HTTP client's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>

namespace {

using Clock = std::chrono::steady_clock;

// Pixels that differ from the image's main colour before the page counts as painted: more than
// a cursor or a stray edge, fewer than one line of text.
constexpr size_t kPaintedPixels = 400;

std::optional<unsigned long> cardinal(Display* d, Window w, const char* name) {
  Atom type = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  std::optional<unsigned long> out;
  if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 1, False, XA_CARDINAL, &type, &format, &n, &after,
                         &data) == Success &&
      data && n == 1 && format == 32)
    out = *reinterpret_cast<unsigned long*>(data);
  if (data) XFree(data);
  return out;
}

// The viewable window of `pid` titled `title`, or None.
Window find_window(Display* d, Window under, pid_t pid, const std::string& title) {
  Window root = None, parent = None;
  Window* children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, under, &root, &parent, &children, &n)) return None;
  Window found = None;
  for (unsigned i = 0; i < n && found == None; ++i) {
    char* name = nullptr;
    XWindowAttributes a{};
    if (XFetchName(d, children[i], &name) && name && title == name && cardinal(d, children[i], "_NET_WM_PID") == pid &&
        XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable)
      found = children[i];
    if (name) XFree(name);
    if (found == None) found = find_window(d, children[i], pid, title);
  }
  if (children) XFree(children);
  return found;
}

// How many pixels of the window differ from its most frequent colour; none while it cannot be read.
std::optional<size_t> pixels_off_main_colour(Display* d, Window w) {
  XWindowAttributes a{};
  if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable || a.width <= 0 || a.height <= 0) return std::nullopt;
  XImage* image = XGetImage(d, w, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height), AllPlanes, ZPixmap);
  if (!image) return std::nullopt;
  std::map<unsigned long, size_t> counts;
  // Every other row and column: enough to see text, a quarter of the work.
  size_t seen = 0;
  for (int y = 0; y < a.height; y += 2)
    for (int x = 0; x < a.width; x += 2, ++seen) ++counts[XGetPixel(image, x, y) & 0xffffff];
  XDestroyImage(image);
  size_t main = 0;
  for (const auto& [colour, n] : counts) main = std::max(main, n);
  return (seen - main) * 4;
}

struct Run {
  double mapped_ms = 0, shown_logged_ms = 0, painted_ms = 0;
};

int ms_since(Clock::time_point start) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

int damage_event = 0;

std::optional<Run> one_start(const startup_test::Desktop& desktop, bool onboarded, Display* d) {
  startup_test::TempDir root;
  startup_test::AppSession app{desktop, root.path};
  app.capture_output = true;
  if (onboarded) app.write_settings({{"onboarding_completed", true}});
  const auto start = Clock::now();
  const char* other = std::getenv("TIVOK_BENCH_EXE");
  if (!app.launch("taskset", {"-c", "0,1", other ? other : TIVOK_APP_EXE}, {{"TIVOK_FAKE_AUDIO", "1"}})) return std::nullopt;
  Run run;
  Window window = None;
  Damage damage = 0;
  bool drawn = false;
  const auto give_up = start + std::chrono::seconds(120);
  while (Clock::now() < give_up && run.painted_ms == 0) {
    if (run.shown_logged_ms == 0 && app.logged("Main window shown")) run.shown_logged_ms = ms_since(start);
    if (window == None) {
      window = find_window(d, DefaultRootWindow(d), app.app, "Tivok Derizur");
      if (window == None) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      run.mapped_ms = ms_since(start);
      damage = XDamageCreate(d, window, XDamageReportNonEmpty);
      XFlush(d);
      drawn = true;  // what it showed before the damage was tracked
    }
    // Drawn since the last look: look again; else wait for the server's word.
    while (XPending(d)) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == damage_event + XDamageNotify) drawn = true;
    }
    if (drawn) {
      drawn = false;
      XDamageSubtract(d, damage, None, None);
      if (auto off = pixels_off_main_colour(d, window); off && *off >= kPaintedPixels) run.painted_ms = ms_since(start);
      continue;
    }
    pollfd fd{ConnectionNumber(d), POLLIN, 0};
    poll(&fd, 1, 20);
  }
  if (damage) XDamageDestroy(d, damage);
  XSync(d, True);
  if (run.shown_logged_ms == 0) run.shown_logged_ms = app.logged("Main window shown") ? ms_since(start) : 0;
  app.stop();
  if (run.painted_ms == 0) return std::nullopt;
  return run;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main() {
  const int runs = std::getenv("TIVOK_BENCH_RUNS") ? std::max(1, std::atoi(std::getenv("TIVOK_BENCH_RUNS"))) : 7;
  startup_test::Desktop desktop;
  if (!desktop.start()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  Display* d = XOpenDisplay(desktop.display.c_str());
  // A window that goes or is not wholly on the screen fails a request: it is read again later.
  XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; });
  int damage_error = 0;
  if (!d || !XDamageQueryExtension(d, &damage_event, &damage_error)) {
    std::fprintf(stderr, "no display with the damage extension at %s\n", desktop.display.c_str());
    return 1;
  }
  int failed = 0;
  for (const bool onboarded : {false, true}) {
    const char* name = onboarded ? "after onboarding" : "first start";
    std::vector<double> mapped, logged, painted, blank;
    for (int i = 0; i < runs; ++i) {
      const auto r = one_start(desktop, onboarded, d);
      if (!r) {
        std::printf("%-17s run %d: the window never showed the page\n", name, i + 1);
        ++failed;
        continue;
      }
      std::printf("%-17s run %d: on screen %5.0f ms, logged shown %5.0f ms, page painted %5.0f ms, blank %5.0f ms\n",
                  name, i + 1, r->mapped_ms, r->shown_logged_ms, r->painted_ms, r->painted_ms - r->mapped_ms);
      mapped.push_back(r->mapped_ms);
      logged.push_back(r->shown_logged_ms);
      painted.push_back(r->painted_ms);
      blank.push_back(r->painted_ms - r->mapped_ms);
    }
    std::printf("%-17s median of %zu: on screen %.0f ms, logged shown %.0f ms, page painted %.0f ms, blank %.0f ms\n",
                name, painted.size(), median(mapped), median(logged), median(painted), median(blank));
    std::fflush(stdout);
  }
  XCloseDisplay(d);
  return failed == 0 ? 0 : 1;
}
