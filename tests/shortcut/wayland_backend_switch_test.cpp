// Switching the shortcut back end on a Wayland session while the program runs: the framework's
// shortcuts are bound through the GlobalShortcuts portal (the portal of the tests on a private
// bus), the key monitor reads input devices (pipes fed with the kernel's records). Each switch
// moves every binding: the portal session is closed or bound anew, and only the active back end
// reports the chord.
#include <gtest/gtest.h>
#include <linux/input.h>
#include <unistd.h>

#include "fw/global_shortcut.h"
#include "key_events/wayland/evdev.h"
#include "secure_input.h"
#include "shortcut/backend_switch.h"
#include "shortcut/framework_shortcuts.h"
#include "shortcut/kelvo_keys.h"
#include "shortcut_fixture.h"
#include "support/test_portal.h"

namespace tivok::test {
namespace {

namespace keys = platform::keys;

// Input devices of the key monitor: each tap reads a pipe the test writes records into.
class PipeDevices final : public keys::KeyEventSource {
 public:
  ~PipeDevices() override {
    if (writer_ >= 0) close(writer_);
  }
  fw::Result<std::unique_ptr<keys::KeyTap>> open(keys::EventCallback on_event, keys::EndCallback on_end) override {
    int p[2];
    if (pipe(p) != 0) return fw::err("no pipe");
    std::lock_guard lock(mu_);
    if (writer_ >= 0) close(writer_);
    writer_ = p[1];
    return keys::evdev::open_tap({p[0]}, std::move(on_event), std::move(on_end));
  }
  bool keyboard_grabbed_elsewhere() override { return false; }
  // Control+Space pressed and let go, as a keyboard reports it.
  void press_ctrl_space() {
    std::lock_guard lock(mu_);
    ASSERT_GE(writer_, 0) << "no tap is open";
    for (auto [code, value] : {std::pair{KEY_LEFTCTRL, 1}, {KEY_SPACE, 1}, {KEY_SPACE, 0}, {KEY_LEFTCTRL, 0}}) {
      input_event e[2] = {};
      e[0].type = EV_KEY;
      e[0].code = static_cast<uint16_t>(code);
      e[0].value = value;
      e[1].type = EV_SYN;
      ASSERT_EQ(write(writer_, e, sizeof e), static_cast<ssize_t>(sizeof e));
    }
  }

 private:
  std::mutex mu_;
  int writer_ = -1;
};

struct WaylandBackendSwitch : ShortcutFixture {
  TempDir bus_dir;
  TestPortal portal;
  std::shared_ptr<PipeDevices> devices = std::make_shared<PipeDevices>();

  void SetUp() override {
    ShortcutFixture::SetUp();
    ASSERT_TRUE(portal.start(bus_dir.path));
    setenv("WAYLAND_DISPLAY", "wayland-switch-test", 1);
    setenv("XKB_DEFAULT_LAYOUT", "us", 1);
    keys::set_key_event_source(devices);
    app.manage(std::make_shared<fw::GlobalShortcut>(app, keys::make_session_shortcut_source()));
    app.manage(std::make_shared<SecureInputState>());
    store([](AppSettings& s) {
      s.keyboard_implementation = KeyboardImplementation::Framework;
      s.post_process_enabled = false;
      s.bindings["transcribe"].current_binding = "ctrl+space";
      s.bindings["handsfree"].current_binding = "f20";
    });
  }
  void TearDown() override {
    app.unmanage<KelvoKeysState>();
    app.unmanage<fw::GlobalShortcut>();  // its portal session closes while the bus runs
    unsetenv("WAYLAND_DISPLAY");
    ShortcutFixture::TearDown();
  }

  // The portal's press and release of the bound shortcut `trigger`; its session comes back.
  std::string portal_press(const std::string& trigger) {
    std::string session, id;
    EXPECT_TRUE(portal.wait_trigger(trigger, &session, &id)) << trigger << " is not bound";
    portal.send("Activated", session, id);
    portal.send("Deactivated", session, id);
    return session;
  }
  std::vector<std::pair<std::string, bool>> inputs(size_t n) {
    std::vector<std::pair<std::string, bool>> out;
    while (out.size() < n)
      if (auto in = next_input())
        out.emplace_back(in->binding_id, in->pressed);
      else
        break;
    return out;
  }
};

using Pairs = std::vector<std::pair<std::string, bool>>;

TEST_F(WaylandBackendSwitch, EachSwitchMovesTheBindingsBetweenThePortalAndTheKeyMonitor) {
  init_plugin_shortcuts(app);
  const std::string first = portal_press("CTRL+space");
  EXPECT_EQ(inputs(2), (Pairs{{"transcribe", true}, {"transcribe", false}})) << "through the portal";

  auto r = change_keyboard_implementation_setting(app, "kelvo_keys");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(get_keyboard_implementation(app), "kelvo_keys");
  EXPECT_TRUE(portal.wait_closed(first)) << "every framework chord is unbound";
  devices->press_ctrl_space();
  EXPECT_EQ(inputs(2), (Pairs{{"transcribe", true}, {"transcribe", false}})) << "through the key monitor";

  r = change_keyboard_implementation_setting(app, "framework");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->write_json(), R"({"success":true,"reset_bindings":[]})");
  // The key monitor lets go of its bindings: its Control+Space reaches nobody, and the next
  // input is the portal's.
  devices->press_ctrl_space();
  const std::string second = portal_press("F20");
  EXPECT_NE(second, first);
  EXPECT_EQ(inputs(2), (Pairs{{"handsfree", true}, {"handsfree", false}}));
  portal_press("CTRL+space");
  EXPECT_EQ(inputs(2), (Pairs{{"transcribe", true}, {"transcribe", false}})) << "through the portal again";
}

}  // namespace
}  // namespace tivok::test
