// From an XTest key press to the hotkey manager's Pressed, on a private X server: median and p99.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "kelvo_keys/hotkey_manager.h"
#include "kelvo_keys/x_session.h"
// Last: its macros would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace {

// Sends a synthetic F5 through a private X server and times its way back out of the manager's
// queue. A separate Xlib connection injects the key, and press and release alternate, each
// received before the next is sent. The X session is declared first, so it outlives both the
// connection and the manager.
void BM_KeyPressToPressed(benchmark::State& state) {
  kelvo::testing::XSession x;
  if (!x.start()) {
    state.SkipWithError("Xvfb did not start");
    return;
  }
  auto created = kelvo::HotkeyManager::create(platform::keys::make_x11_key_event_source());
  if (!created) {
    state.SkipWithError(created.error().message().c_str());
    return;
  }
  auto manager = std::move(created).value();
  const auto id = manager->register_hotkey(kelvo::parse_hotkey("f5").value()).value();
  Display* dpy = XOpenDisplay(nullptr);
  const KeyCode code = XKeysymToKeycode(dpy, XStringToKeysym("F5"));
  std::vector<double> micros;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    XTestFakeKeyEvent(dpy, code, True, CurrentTime);
    // Xlib buffers requests; without the flush the press could stay in this process while recv_for
    // waits.
    XFlush(dpy);
    auto pressed = manager->recv_for(std::chrono::seconds(10));
    const auto t1 = std::chrono::steady_clock::now();
    if (!pressed || pressed->id != id || pressed->state != kelvo::HotkeyState::Pressed) {
      state.SkipWithError("no Pressed");
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    XTestFakeKeyEvent(dpy, code, False, CurrentTime);
    XFlush(dpy);
    // Drained outside the measured interval; left queued, it would be read by the next iteration
    // and fail its Pressed check.
    manager->recv_for(std::chrono::seconds(10));  // Released
  }
  XCloseDisplay(dpy);
  manager.reset();
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["median_us"] = micros[micros.size() / 2];
  // With 1000 sorted samples this is index 990, and the median is index 500.
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}
BENCHMARK(BM_KeyPressToPressed)->UseManualTime()->Iterations(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
