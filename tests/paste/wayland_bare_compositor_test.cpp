// A Wayland compositor with a seat and nothing else (as GNOME offers neither data-control nor a
// virtual keyboard): the Wayland engines say why they cannot work, and a paste fails with that
// reason instead of dropping the text.
#include <gtest/gtest.h>
#include <wayland-server.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "clipboard.h"
#include "input/key_synth_handle.h"
#include "paste_fixture.h"
#include "platform/key_synth.h"
#include "platform/pasteboard.h"
#include "platform/session.h"

namespace tivok::testing {
namespace {

class BareCompositor {
 public:
  BareCompositor() {
    char tmpl[] = "/tmp/tivok-bare-wl-XXXXXX";
    dir_ = mkdtemp(tmpl);
    display_ = wl_display_create();
    wl_global_create(display_, &wl_seat_interface, 1, nullptr, [](wl_client* client, void*, uint32_t version, uint32_t id) {
      wl_resource_create(client, &wl_seat_interface, static_cast<int>(version), id);
    });
    socket_ = dir_ + "/wayland-bare";
    ok_ = wl_display_add_socket(display_, socket_.c_str()) == 0;
    thread_ = std::thread([this] { wl_display_run(display_); });
  }
  ~BareCompositor() {
    wl_display_terminate(display_);
    thread_.join();
    wl_display_destroy_clients(display_);
    wl_display_destroy(display_);
    std::filesystem::remove_all(dir_);
  }
  bool ok() const { return ok_; }
  // An absolute socket path, which libwayland takes for WAYLAND_DISPLAY as it is.
  const std::string& socket() const { return socket_; }

 private:
  std::string dir_, socket_;
  wl_display* display_;
  bool ok_ = false;
  std::thread thread_;
};

TEST(WaylandBareCompositor, TheEnginesNameTheMissingProtocol) {
  BareCompositor c;
  ASSERT_TRUE(c.ok());
  auto synth = platform::make_wayland_key_synth(c.socket().c_str());
  ASSERT_FALSE(synth.ok());
  EXPECT_EQ(synth.error().rfind(platform::kCannotPasteHere, 0), 0u) << synth.error();
  EXPECT_NE(synth.error().find("zwp_virtual_keyboard_manager_v1"), std::string::npos) << synth.error();
  auto board = platform::make_wayland_pasteboard(c.socket().c_str());
  ASSERT_FALSE(board.ok());
  EXPECT_NE(board.error().find("zwlr_data_control_manager_v1"), std::string::npos) << board.error();
}

class WaylandWithoutVirtualKeyboard : public PasteFixture {};

TEST_F(WaylandWithoutVirtualKeyboard, EveryPasteFailsWithTheReason) {
  BareCompositor c;
  ASSERT_TRUE(c.ok());
  setenv("WAYLAND_DISPLAY", c.socket().c_str(), 1);
  const char* x = std::getenv("DISPLAY");
  const std::string saved_x = x ? x : "";
  unsetenv("DISPLAY");
  EXPECT_FALSE(platform::make_session_pasteboard().ok());
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto r = initialize_key_synthesis(app, [] { return platform::make_session_key_synth(); });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind(platform::kCannotPasteHere, 0), 0u) << r.error();
  }
  for (PasteMethod m : {PasteMethod::CtrlV, PasteMethod::Direct}) {
    set_settings([m](AppSettings& s) { s.paste_method = m; });
    auto pasted = on_main([&] { return paste_text("lost words", app); });
    ASSERT_FALSE(pasted.ok());
    EXPECT_NE(pasted.error().find(platform::kCannotPasteHere), std::string::npos) << pasted.error();
  }
  unsetenv("WAYLAND_DISPLAY");
  if (!saved_x.empty()) setenv("DISPLAY", saved_x.c_str(), 1);
}

}  // namespace
}  // namespace tivok::testing
