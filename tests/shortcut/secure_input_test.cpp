// The secure-input monitor driven poll by poll with a scripted probe and clock, the holder's name
// from a process table, the status object and the fallback reconciliation on the framework
// plugin (which refuses a chord registered twice).
#include "secure_input.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "commands/shell_commands.h"
#include "fw/global_shortcut.h"
#include "shortcut/bindings.h"
#include "shortcut/secure_input_fallback.h"
#include "shortcut_fixture.h"

namespace tivok::test {
namespace {

using nlohmann::json;
namespace keys = platform::keys;

struct ScriptedProbe : SecureInputProbe {
  std::atomic<bool> on{false};
  std::optional<int32_t> pid;
  bool enabled() override { return on.load(); }
  std::optional<int32_t> holder_pid() override { return pid; }
};

struct SecureInput : ShortcutFixture {
  std::shared_ptr<SecureInputState> state = std::make_shared<SecureInputState>();
  std::shared_ptr<ScriptedProbe> probe = std::make_shared<ScriptedProbe>();
  SecureInputState::Clock::time_point clock{};
  std::mutex mu;
  std::vector<json> events;

  void SetUp() override {
    ShortcutFixture::SetUp();
    state->probe = probe;
    state->now = [this] { return clock; };
    state->proc_root = dir.path / "proc";
    app.manage(state);
    app.manage(std::make_shared<fw::GlobalShortcut>(app));
    app.events().listen("secure-input-changed", [this](const json& p) {
      std::lock_guard lock(mu);
      events.push_back(p);
    });
    write_process(4242, "keepassxc\n");
  }
  void write_process(int pid, const std::string& comm) {
    std::filesystem::create_directories(state->proc_root / std::to_string(pid));
    std::ofstream(state->proc_root / std::to_string(pid) / "comm") << comm;
  }
  // One poll per second while the flag follows `on`.
  void polls(bool on, int seconds) {
    probe->on = on;
    for (int i = 0; i < seconds; ++i) {
      secure_input_poll(app);
      clock += std::chrono::seconds(1);
    }
  }
  size_t event_count() {
    std::lock_guard lock(mu);
    return events.size();
  }
  json last_event() {
    std::lock_guard lock(mu);
    return events.empty() ? json() : events.back();
  }
  json status() { return json::parse(secure_input_status_json(app)); }
  size_t count_starting(const std::string& prefix) {
    std::lock_guard lock(log_mu);
    return std::count_if(log_lines.begin(), log_lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
  }
  bool grabbed(uint32_t keysym, uint32_t mods) {
    for (const auto& g : src->grabs())
      if (g.keysym == keysym && g.mods == mods) return true;
    return false;
  }
  // Armed shortcuts on the key monitor's side of the settings.
  void arm(const std::map<std::string, std::string>& chords) {
    store([&](AppSettings& s) {
      s.keyboard_implementation = KeyboardImplementation::KelvoKeys;
      for (const auto& [id, chord] : chords) s.bindings[id].current_binding = chord;
    });
    app.manage(std::make_shared<ShortcutsInitialized>());
  }
};

TEST_F(SecureInput, AShortEpisodeIsLoggedAndEmittedOnlyWhenItEnds) {
  probe->pid = 4242;
  polls(true, 2);
  EXPECT_TRUE(logged("SecureInput ENABLED (held by pid 4242 \"keepassxc\")"));
  EXPECT_EQ(event_count(), 0u) << "nothing is emitted when the flag comes on";
  const json held = status();
  EXPECT_EQ(held["enabled"], true);
  EXPECT_EQ(held["sustained"], false);
  EXPECT_EQ(held["culprit_pid"], 4242);
  EXPECT_EQ(held["culprit_name"], "keepassxc");
  EXPECT_EQ(held["covered_bindings"], json::array());

  polls(false, 3);
  EXPECT_TRUE(logged("SecureInput DISABLED"));
  EXPECT_EQ(count_starting("SecureInput held for"), 0u);
  EXPECT_EQ(count_starting("SecureInput fallback"), 0u);
  ASSERT_EQ(event_count(), 1u);
  const std::string cleared =
      R"({"enabled":false,"sustained":false,"culprit_pid":null,"culprit_name":null,"fallback_active":false,)"
      R"("covered_bindings":[],"degraded_bindings":[],"uncovered_bindings":[],"recorder_blocked":false})";
  EXPECT_EQ(last_event(), json::parse(cleared));
  EXPECT_EQ(secure_input_status_json(app), cleared) << "the keys in their order";
}

TEST_F(SecureInput, ALongEpisodeBecomesSustainedOnceAndEndsWithTheFallbackUndone) {
  arm({{"transcribe", "ctrl+space"}});
  polls(true, 3);
  EXPECT_TRUE(logged("SecureInput ENABLED (no visible holder)"));
  EXPECT_FALSE(state->sustained.load()) << "under 3 s at the third poll";
  polls(true, 7);
  EXPECT_TRUE(state->sustained.load());
  EXPECT_EQ(count_logged("SecureInput held for 3s — keyed shortcuts are blocked; activating fallback"), 1u);
  EXPECT_EQ(event_count(), 1u) << "the reconciliation emits once";
  EXPECT_EQ(status()["fallback_active"], true);
  EXPECT_TRUE(grabbed(0x20, keys::kControlMask));

  polls(false, 2);
  EXPECT_FALSE(state->sustained.load());
  EXPECT_EQ(event_count(), 2u);
  EXPECT_EQ(last_event()["sustained"], false);
  EXPECT_EQ(last_event()["covered_bindings"], json::array());
  EXPECT_TRUE(src->grabs().empty()) << "every shadow removed";
}

TEST_F(SecureInput, TheHolderComesFromTheProcessTable) {
  write_process(77, "/usr/lib/polkit-1/polkit-agent-helper-1\n");
  struct Case {
    std::optional<int32_t> pid;
    std::optional<SecureInputHolder> holder;
  };
  const Case cases[] = {
      {4242, SecureInputHolder{4242, "keepassxc"}},
      {77, SecureInputHolder{77, "polkit-agent-helper-1"}},
      {9999, SecureInputHolder{9999, "(process no longer running)"}},
      {std::nullopt, std::nullopt},
      {0, std::nullopt},
  };
  for (const auto& c : cases) {
    probe->pid = c.pid;
    EXPECT_EQ(find_secure_input_holder(*probe, state->proc_root), c.holder) << c.pid.value_or(-1);
  }
  // The real table: this process by its command name.
  probe->pid = static_cast<int32_t>(getpid());
  std::ifstream comm("/proc/self/comm");
  std::string own;
  std::getline(comm, own);
  auto holder = find_secure_input_holder(*probe);
  ASSERT_TRUE(holder.has_value());
  EXPECT_EQ(holder->name, own);
}

TEST_F(SecureInput, ARefusedCaptureIsShownUntilTheFirstPollWithTheFlagOff) {
  state->recorder_blocked = true;
  EXPECT_EQ(status()["recorder_blocked"], true);
  polls(false, 1);
  ASSERT_EQ(event_count(), 1u);
  EXPECT_EQ(last_event()["recorder_blocked"], false);
  polls(false, 2);
  EXPECT_EQ(event_count(), 1u) << "nothing changed since";
}

TEST_F(SecureInput, ReconciliationSortsEveryBindingAndSwapsOnlyTheChangedShadow) {
  arm({{"command", "ctrl+shift+space"},
       {"handsfree", "fn"},
       {"memo", "mouseleft"},
       {"paste_last", "fn+space"},
       {"paste_raw", "ctrl_left+option+space"},
       {"transcribe", "option+space"}});
  state->sustained = true;
  reconcile_secure_input_fallback(app);
  json s = status();
  EXPECT_EQ(s["covered_bindings"], json({"command", "transcribe"}));
  EXPECT_EQ(s["degraded_bindings"], json({"paste_raw"}));
  EXPECT_EQ(s["uncovered_bindings"], json({"paste_last"}));
  EXPECT_EQ(s["fallback_active"], true);
  EXPECT_TRUE(logged("SecureInput fallback: 'paste_last' ('fn+space') cannot be expressed via Carbon"));
  EXPECT_TRUE(logged("SecureInput fallback: 'paste_raw' registered via Carbon as 'ctrl+option+space' (widened to either side)"));
  EXPECT_TRUE(logged("SecureInput fallback: 'memo' ('mouseleft') is mouse-based — immune, no shadow needed"));
  EXPECT_TRUE(logged("SecureInput fallback active: 2 covered, 1 degraded, 1 uncovered, 2 immune (user impact: true)"));
  EXPECT_TRUE(grabbed(0x20, keys::kControlMask | keys::kMod1Mask));
  EXPECT_EQ(src->grabs().size(), 3u);

  // Shadows fire under the binding's own id.
  kb.script({"+Alt_L", "+space", "-space", "-Alt_L"});
  auto in = next_input();
  ASSERT_TRUE(in.has_value());
  EXPECT_EQ(in->binding_id, "transcribe");

  // A changed chord swaps its own shadow; a chord that widens onto a taken one is uncovered.
  store([](AppSettings& a) {
    a.bindings["transcribe"].current_binding = "option+k";
    a.bindings["paste_raw"].current_binding = "shift_left+ctrl+space";
  });
  reconcile_secure_input_fallback(app);
  EXPECT_TRUE(logged("SecureInput fallback reconciling: removing 2 Carbon shadow(s), keeping 1"));
  EXPECT_TRUE(logged("SecureInput fallback: 'command' still registered via Carbon as 'ctrl+shift+space', left untouched"));
  EXPECT_TRUE(logged("SecureInput fallback: could not cover 'paste_raw' ('ctrl+shift+space'): Shortcut 'ctrl+shift+space' "
                     "is already in use"));
  s = status();
  EXPECT_EQ(s["covered_bindings"], json({"command", "transcribe"}));
  EXPECT_EQ(s["uncovered_bindings"], json({"paste_last", "paste_raw"}));
  EXPECT_TRUE(grabbed('k', keys::kMod1Mask));
  EXPECT_FALSE(grabbed(0x20, keys::kMod1Mask));
  EXPECT_EQ(count_starting("SecureInput fallback: 'command' registered"), 1u) << "registered once, not again";
}

// Where the key monitor still hears keys through another client's grab (X11's raw events), its
// chords keep firing; a shadow would be a passive grab, which cannot fire then. No shadow is
// registered and none is reported as cover: only what cannot fire is listed.
TEST_F(SecureInput, WhereTheMonitorHearsThroughTheGrabOnlyWhatCannotFireIsReported) {
  src->set_taps_hear_keys_while_grabbed_elsewhere(true);
  arm({{"command", "ctrl+shift+space"},
       {"handsfree", "fn"},
       {"paste_last", "fn+space"},
       {"paste_raw", "ctrl_left+option+space"},
       {"transcribe", "option+space"}});
  state->sustained = true;
  reconcile_secure_input_fallback(app);
  const json s = status();
  EXPECT_EQ(s["covered_bindings"], json::array());
  EXPECT_EQ(s["degraded_bindings"], json::array());
  EXPECT_EQ(s["uncovered_bindings"], json({"paste_last"}));
  EXPECT_EQ(s["fallback_active"], false);
  EXPECT_TRUE(src->grabs().empty());
  EXPECT_TRUE(logged("SecureInput fallback: 'paste_raw' ('ctrl_left+option+space') is still heard by the key monitor "
                     "— immune, no shadow needed"));
  EXPECT_EQ(count_starting("SecureInput fallback active: 0 covered, 0 degraded, 1 uncovered,"), 1u);
}

TEST_F(SecureInput, CancelOnlyDuringARecordingAndNothingBeforeArming) {
  store([](AppSettings& s) {
    s.keyboard_implementation = KeyboardImplementation::KelvoKeys;
    s.post_process_enabled = false;
  });
  state->sustained = true;
  reconcile_secure_input_fallback(app);
  EXPECT_TRUE(logged("SecureInput fallback deferred until shortcuts are initialized"));
  EXPECT_TRUE(src->grabs().empty());

  app.manage(std::make_shared<ShortcutsInitialized>());
  reconcile_secure_input_fallback(app);
  auto all_ids = [&] {
    json s = status();
    std::vector<std::string> ids;
    for (const char* k : {"covered_bindings", "degraded_bindings", "uncovered_bindings"})
      for (const auto& id : s[k]) ids.push_back(id);
    return ids;
  };
  auto has = [](const std::vector<std::string>& v, const char* id) { return std::find(v.begin(), v.end(), id) != v.end(); };
  EXPECT_FALSE(has(all_ids(), "cancel"));
  EXPECT_FALSE(has(all_ids(), "transcribe_with_post_process"));
  EXPECT_TRUE(has(all_ids(), "transcribe"));

  state->recording_active = true;
  reconcile_secure_input_fallback(app);
  EXPECT_TRUE(has(all_ids(), "cancel"));
  EXPECT_TRUE(grabbed(0xff1b, 0));
  state->recording_active = false;
  reconcile_secure_input_fallback(app);
  EXPECT_FALSE(has(all_ids(), "cancel"));
  EXPECT_FALSE(grabbed(0xff1b, 0));

  // On the framework back end no shadow exists and no summary is logged.
  const size_t summaries = count_starting("SecureInput fallback active:");
  store([](AppSettings& s) { s.keyboard_implementation = KeyboardImplementation::Framework; });
  reconcile_secure_input_fallback(app);
  EXPECT_TRUE(src->grabs().empty());
  EXPECT_EQ(count_starting("SecureInput fallback active:"), summaries);
  EXPECT_EQ(status()["fallback_active"], false);
}

TEST_F(SecureInput, AShadowThePluginKeepsIsRetriedNotForgotten) {
  arm({{"transcribe", "ctrl+space"}});
  state->sustained = true;
  reconcile_secure_input_fallback(app);
  ASSERT_TRUE(grabbed(0x20, keys::kControlMask));

  state->sustained = false;
  src->fail_ungrab("the X server refused to release the chord (error 10)");
  reconcile_secure_input_fallback(app);
  EXPECT_TRUE(logged("SecureInput fallback: failed to unregister 'ctrl+space': Failed to unregister shortcut "
                     "'ctrl+space': the X server refused to release the chord (error 10)"));
  EXPECT_EQ(status()["fallback_active"], true) << "the shadow may still fire";

  src->fail_ungrab("");
  reconcile_secure_input_fallback(app);
  EXPECT_FALSE(grabbed(0x20, keys::kControlMask));
  EXPECT_EQ(status()["fallback_active"], false);
}

// The monitor's thread polls on its own and ends with the stop, before the application does: a
// flag that comes up while it runs is seen, one that goes down after the stop is not.
TEST_F(SecureInput, TheMonitorPollsUntilItIsStopped) {
  probe->on = true;
  start_secure_input_monitor(app);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!state->enabled.load() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(state->enabled.load()) << "the monitor never polled";
  stop_secure_input_monitor(app);
  probe->on = false;
  start_secure_input_monitor(app);  // a stopped monitor stays stopped
  stop_secure_input_monitor(app);
  EXPECT_TRUE(state->enabled.load()) << "a poll ran after the stop";
  EXPECT_EQ(count_starting("secure-input monitor started"), 1u);
}

}  // namespace
}  // namespace tivok::test
