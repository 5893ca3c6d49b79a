// The layout the user chose in the compositor: a compositor of the test hands its clients'
// keyboards a German keymap, ours, or no keyboard at all, and the key monitor on input devices
// reads key codes in the German layout (Y and Z change places) and in no keymap of ours.
#include <gtest/gtest.h>
#include <linux/input.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-server.h>
#include <xkbcommon/xkbcommon-keysyms.h>
#include <xkbcommon/xkbcommon.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "key_events/wayland/compositor_keymap.h"
#include "key_events/wayland/evdev.h"
#include "key_synth/wayland/keymap.h"
#include "platform/key_synth.h"
#include "support/sway.h"

namespace {

namespace keys = platform::keys;

// A compositor whose seat has a keyboard with `keymap` (none: a seat without a keyboard).
class KeyboardCompositor {
 public:
  explicit KeyboardCompositor(std::string keymap) : keymap_(std::move(keymap)) {
    char tmpl[] = "/tmp/tivok-kb-wl-XXXXXX";
    dir_ = mkdtemp(tmpl);
    display_ = wl_display_create();
    wl_global_create(display_, &wl_seat_interface, 5, this, &KeyboardCompositor::bind_seat);
    socket_ = dir_ + "/wayland-kb";
    ok_ = wl_display_add_socket(display_, socket_.c_str()) == 0;
    thread_ = std::thread([this] { wl_display_run(display_); });
  }
  ~KeyboardCompositor() {
    wl_display_terminate(display_);
    thread_.join();
    wl_display_destroy_clients(display_);
    wl_display_destroy(display_);
    std::filesystem::remove_all(dir_);
  }
  bool ok() const { return ok_; }
  const std::string& socket() const { return socket_; }

 private:
  static void bind_seat(wl_client* client, void* data, uint32_t version, uint32_t id) {
    auto* self = static_cast<KeyboardCompositor*>(data);
    wl_resource* seat = wl_resource_create(client, &wl_seat_interface, static_cast<int>(version), id);
    static const struct wl_seat_interface impl = {
        [](wl_client*, wl_resource*, uint32_t) {},
        [](wl_client* c, wl_resource* seat, uint32_t id) {
          auto* s = static_cast<KeyboardCompositor*>(wl_resource_get_user_data(seat));
          wl_resource* kb = wl_resource_create(c, &wl_keyboard_interface, wl_resource_get_version(seat), id);
          static const struct wl_keyboard_interface kb_impl = {[](wl_client*, wl_resource* r) { wl_resource_destroy(r); }};
          wl_resource_set_implementation(kb, &kb_impl, nullptr, nullptr);
          const int fd = memfd_create("keymap", MFD_CLOEXEC);
          const std::string& text = s->keymap_;
          if (write(fd, text.c_str(), text.size() + 1) == static_cast<ssize_t>(text.size() + 1))
            wl_keyboard_send_keymap(kb, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, static_cast<uint32_t>(text.size() + 1));
          close(fd);
        },
        [](wl_client*, wl_resource*, uint32_t) {},
        [](wl_client*, wl_resource* r) { wl_resource_destroy(r); },
    };
    wl_resource_set_implementation(seat, &impl, self, nullptr);
    wl_seat_send_capabilities(seat, self->keymap_.empty() ? 0 : WL_SEAT_CAPABILITY_KEYBOARD);
  }

  std::string keymap_;
  std::string dir_, socket_;
  wl_display* display_;
  bool ok_ = false;
  std::thread thread_;
};

std::string layout_keymap(const char* layout) {
  xkb_context* ctx = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  const xkb_rule_names names{nullptr, nullptr, layout, nullptr, nullptr};
  xkb_keymap* keymap = xkb_keymap_new_from_names(ctx, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
  std::string text;
  if (keymap) {
    char* s = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
    text = s;
    free(s);
    xkb_keymap_unref(keymap);
  }
  xkb_context_unref(ctx);
  return text;
}

TEST(CompositorKeymap, TheSeatsKeymapUnlessItIsOursOrThereIsNone) {
  const std::string german = layout_keymap("de");
  ASSERT_FALSE(german.empty()) << "xkbcommon has no German layout";
  const struct {
    std::string keymap;
    const char* error;  // none: the keymap itself
  } cases[] = {
      {german, nullptr},
      {platform::wayland::Keymap::build().text(), "the Wayland seat's keymap is our own virtual keyboard's"},
      {"", "the Wayland seat has no keyboard"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error ? c.error : "German");
    KeyboardCompositor compositor(c.keymap);
    ASSERT_TRUE(compositor.ok());
    auto keymap = keys::compositor_keymap(compositor.socket().c_str());
    if (!c.error) {
      ASSERT_TRUE(keymap.ok()) << keymap.error();
      EXPECT_EQ(*keymap, c.keymap);
    } else {
      ASSERT_FALSE(keymap.ok());
      EXPECT_EQ(keymap.error(), c.error);
    }
  }
  EXPECT_FALSE(keys::compositor_keymap("/nonexistent/wayland-socket").ok());
}

// A real compositor passes on the keymap our virtual keyboard uploads (sway has no other
// keyboard here): it is recognised as ours, not taken for the user's layout.
TEST(CompositorKeymap, SwayPassesOnOurVirtualKeyboardsKeymapWhichIsNotTheUsers) {
  tivok::test::SwaySession sway;
  ASSERT_TRUE(sway.start()) << sway.log();
  const std::string socket = (sway.runtime_dir / sway.display).string();
  EXPECT_EQ(keys::compositor_keymap(socket.c_str()).error(), "the Wayland seat has no keyboard");
  auto synth = platform::make_wayland_key_synth(socket.c_str());
  ASSERT_TRUE(synth.ok()) << synth.error();
  auto keymap = keys::compositor_keymap(socket.c_str());
  ASSERT_FALSE(keymap.ok()) << "taken for the user's layout:\n" << keymap->substr(0, 200);
  EXPECT_EQ(keymap.error(), "the Wayland seat's keymap is our own virtual keyboard's");
}

// The device's Y key is Z in the German layout: the monitor reads it so with the seat's keymap,
// and as Y in xkbcommon's default (US here) without one.
TEST(CompositorKeymap, TheKeyMonitorReadsKeysInTheSeatsLayout) {
  setenv("XKB_DEFAULT_LAYOUT", "us", 1);
  const std::string german = layout_keymap("de");
  ASSERT_FALSE(german.empty());
  for (const auto& [keymap, expected] : {std::pair{german, XKB_KEY_z}, {std::string(), XKB_KEY_y}}) {
    SCOPED_TRACE(keymap.empty() ? "default layout" : "German");
    int device[2];
    ASSERT_EQ(pipe(device), 0);
    std::mutex mu;
    std::condition_variable cv;
    std::vector<uint32_t> syms;
    auto tap = keys::evdev::open_tap(
        {device[0]},
        [&](const keys::RawEvent& e) {
          std::lock_guard lock(mu);
          syms.push_back(e.keysym);
          cv.notify_all();
        },
        [] {}, keymap);
    ASSERT_TRUE(tap.ok()) << tap.error();
    input_event e[2]{};
    e[0].type = EV_KEY;
    e[0].code = KEY_Y;
    e[0].value = 1;
    e[1].type = EV_SYN;
    ASSERT_EQ(write(device[1], e, sizeof e), static_cast<ssize_t>(sizeof e));
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return !syms.empty(); }));
    EXPECT_EQ(syms[0], static_cast<uint32_t>(expected));
    lock.unlock();
    tap->reset();
    close(device[1]);
  }
}

}  // namespace
