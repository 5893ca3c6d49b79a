// Reliability of reliable paste: consecutive pastes of distinct texts into the GTK paste target on
// a private Xvfb display, the clipboard restore on. Counts the pastes that were lost, doubled or
// stale (an earlier text arrived) and reports the median and p99 time from paste_text to the text
// being in the entry. Usage: paste_bench [COUNT] (default 1000).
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
#include "settings/store.h"

using namespace tivok;
using namespace tivok::testing;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 1000;
  Xvfb x;
  if (!x.start()) return std::fprintf(stderr, "Xvfb did not start\n"), 1;
  setenv("DISPLAY", x.display.c_str(), 1);
  const auto dir = std::filesystem::temp_directory_path() / ("tivok-paste-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);

  fw::App app;
  app.manage(std::make_shared<SettingsBackend>(fw::KvStore::open(dir / "settings_store.json").value(),
                                               platform::make_memory_credential_store()));
  app.manage(std::make_shared<fw::Clipboard>(platform::make_x11_pasteboard(x.display.c_str()).value()));
  if (!initialize_key_synthesis(app, [&] { return platform::make_x11_key_synth(x.display.c_str()); }))
    return std::fprintf(stderr, "no key synthesis\n"), 1;
  (void)settings_backend(&app).update([](AppSettings& s) {
    s.paste_method = PasteMethod::CtrlV;
    s.reliable_paste = true;
    s.clipboard_handling = ClipboardHandling::DontModify;
    s.auto_submit = false;
    s.append_trailing_space = false;
  });
  std::thread loop([&] { app.main_loop().run(); });

  PasteTarget target;
  if (!target.start(TIVOK_PASTE_TARGET_EXE, x.display) || !target.wait_line("focused"))
    return std::fprintf(stderr, "the paste target did not start\n"), 1;
  sh("printf 'user clipboard' | DISPLAY=" + x.display + " xclip -selection clipboard -i >/dev/null 2>&1");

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
  const std::string restored = sh("DISPLAY=" + x.display + " xclip -selection clipboard -o").second;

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
