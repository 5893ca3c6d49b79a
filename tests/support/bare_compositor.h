#pragma once
// A Wayland compositor with a seat and nothing else (as GNOME offers neither data-control nor a
// virtual keyboard), on a thread of its own, with its socket in a folder of its own.
#include <wayland-server.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace tivok::test {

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

}  // namespace tivok::test
