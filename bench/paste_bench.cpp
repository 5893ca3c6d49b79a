// Reliability of reliable paste: consecutive pastes of distinct texts into the GTK paste target on
// a private Xvfb display (or, with --wayland, as a native client of a headless sway), the
// clipboard restore on. Counts the pastes that were lost, doubled or stale (an earlier text
// arrived) and reports the median and p99 time from paste_text to the text being in the entry.
// Usage: paste_bench [--wayland] [COUNT] (default 1000).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <set>

#include "clipboard.h"
#include "fw/app.h"
#include "fw/clipboard.h"
#include "fw/kv_store.h"
#include "input/key_synth_handle.h"
#include "paste/x_session.h"
#include "paste_tx/reliable_paste.h"
#include "platform/credentials.h"
#include "support/sway.h"
#include "settings/store.h"

using namespace tivok;
using namespace tivok::testing;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  const bool wayland = argc > 1 && std::string(argv[1]) == "--wayland";
  const int count = argc > 1 + wayland ? std::atoi(argv[1 + wayland]) : 1000;
  Xvfb x;
  tivok::test::SwaySession sway;
  if (wayland) {
    if (!sway.start()) return std::fprintf(stderr, "sway did not start\n"), 1;
    sway.enter();
  } else {
    if (!x.start()) return std::fprintf(stderr, "Xvfb did not start\n"), 1;
    setenv("DISPLAY", x.display.c_str(), 1);
  }
  // Runs a clipboard command line of the session: xclip or wl-clipboard.
  const std::string session_env = wayland ? sway.env() : "DISPLAY=" + x.display + " ";
  const auto dir = std::filesystem::temp_directory_path() / ("tivok-paste-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);

  fw::App app;
  app.manage(std::make_shared<SettingsBackend>(fw::KvStore::open(dir / "settings_store.json").value(),
                                               platform::make_memory_credential_store()));
  auto board = wayland ? platform::make_wayland_pasteboard() : platform::make_x11_pasteboard(x.display.c_str());
  if (!board) return std::fprintf(stderr, "no clipboard: %s\n", board.error().c_str()), 1;
  app.manage(std::make_shared<fw::Clipboard>(board.value()));
  auto synth = initialize_key_synthesis(app, [&] {
    return wayland ? platform::make_wayland_key_synth() : platform::make_x11_key_synth(x.display.c_str());
  });
  if (!synth) return std::fprintf(stderr, "no key synthesis: %s\n", synth.error().c_str()), 1;
  (void)settings_backend(&app).update([](AppSettings& s) {
    s.paste_method = PasteMethod::CtrlV;
    s.reliable_paste = true;
    s.clipboard_handling = ClipboardHandling::DontModify;
    s.auto_submit = false;
    s.append_trailing_space = false;
  });
  std::thread loop([&] { app.main_loop().run(); });

  PasteTarget target;
  const bool started =
      wayland ? target.start(TIVOK_PASTE_TARGET_EXE, {{"XDG_RUNTIME_DIR", sway.runtime_dir.string()},
                                                      {"WAYLAND_DISPLAY", sway.display},
                                                      {"GDK_BACKEND", "wayland"}})
              : target.start(TIVOK_PASTE_TARGET_EXE, x.display);
  if (!started || !target.wait_line("focused")) return std::fprintf(stderr, "the paste target did not start\n"), 1;
  const std::string copy = wayland ? "wl-copy" : "xclip -selection clipboard -i";
  const std::string read_back = wayland ? "wl-paste -n" : "xclip -selection clipboard -o";
  sh("printf 'user clipboard' | " + session_env + copy + " >/dev/null 2>&1");
  // The copying program serves the clipboard from the background once it has taken it.
  while (sh(session_env + read_back).second != "user clipboard") std::this_thread::sleep_for(std::chrono::milliseconds(20));

  int lost = 0, doubled = 0, stale = 0, other = 0;
  std::vector<double> ms;
  std::set<std::string> earlier;
  for (int i = 0; i < count; ++i) {
    target.send("clear");
    if (!target.wait_line("cleared")) return std::fprintf(stderr, "the paste target ended\n"), 1;
    const std::string text = "paste " + std::to_string(i) + " of " + std::to_string(count);
    const auto t0 = Clock::now();
    std::packaged_task<fw::Result<void>()> task([&] { return paste_text(text, app); });
    auto done = task.get_future();
    app.run_on_main_thread([&] { task(); });
    if (auto r = done.get(); !r) std::fprintf(stderr, "paste %d failed: %s\n", i, r.error().c_str());
    // The first non-empty text of the entry after the paste.
    std::optional<std::string> got;
    while (auto line = target.next_line(std::chrono::seconds(10))) {
      if (line->rfind("text ", 0) != 0) continue;
      auto value = nlohmann::json::parse(line->substr(5)).get<std::string>();
      if (!value.empty()) {
        got = value;
        break;
      }
    }
    const auto t1 = Clock::now();
    if (!got) ++lost;
    else if (*got == text) ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    else if (*got == text + text) ++doubled;
    else if (earlier.count(*got)) ++stale;
    else ++other, std::fprintf(stderr, "paste %d: unexpected %s\n", i, got->c_str());
    earlier.insert(text);
  }
  // A late second paste would show up as one more change before the final clear.
  target.send("clear");
  target.wait_line("cleared");
  for (const auto& l : target.pending())
    if (l.rfind("text ", 0) == 0 && l != "text \"\"") ++doubled;
  // The last transaction completes, then the user's clipboard must be back.
  while (pending_paste()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::packaged_task<int()> drain([] { return 0; });
  auto drained = drain.get_future();
  app.run_on_main_thread([&] { drain(); });
  drained.get();
  const std::string restored = sh(session_env + read_back).second;

  std::sort(ms.begin(), ms.end());
  auto pct = [&](double p) { return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, static_cast<size_t>(p * ms.size()))]; };
  std::printf("pastes %d: landed %zu, lost %d, doubled %d, stale %d, other %d\n", count, ms.size(), lost, doubled, stale,
              other);
  std::printf("paste_text -> text in the entry: median %.1f ms, p99 %.1f ms, max %.1f ms\n", pct(0.5), pct(0.99),
              ms.empty() ? 0.0 : ms.back());
  std::printf("clipboard afterwards: \"%s\"\n", restored.c_str());

  app.main_loop().quit(0);
  loop.join();
  fw::KvStore::flush_all();
  std::filesystem::remove_all(dir);
  return lost + doubled + stale + other == 0 && restored == "user clipboard" ? 0 : 1;
}
