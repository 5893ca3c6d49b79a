/*
 * Screen and pointer queries answer from fields a test fills in, while window calls update the
 * recorded position, size and visibility and add their name to `log`. `mu` covers only the
 * window's record. The scripted fields are read without it, so set them before another thread uses
 * the host.
 */
#pragma once
// An overlay window without a display: scripted screens and pointer, and a record of what was
// done to the window.
#include <mutex>
#include <string>
#include <vector>

#include "overlay/recording_overlay.h"

namespace tivok::test {

class FakeOverlayHost final : public OverlayHost {
 public:
  std::vector<OverlayScreen> screen_list;
  std::optional<size_t> main_index = 0;
  std::optional<std::pair<int, int>> pointer_at;
  bool fail_screens = false;
  bool fail_size_query = false;

  fw::Result<std::vector<OverlayScreen>> screens() override {
    if (fail_screens) return fw::err("no screens");
    return screen_list;
  }
  std::optional<OverlayScreen> main_screen() override {
    // With the default index 0 an empty `screen_list` still gives no main screen. `fail_screens`
    // has no effect here.
    if (!main_index || *main_index >= screen_list.size()) return std::nullopt;
    return screen_list[*main_index];
  }
  std::optional<std::pair<int, int>> pointer() override { return pointer_at; }
  fw::Result<void> create(double x, double y, double w, double h) override {
    std::lock_guard lock(mu);
    created = true;
    // A created window starts hidden; `visible` turns true only with `show`.
    visible = false;
    pos = {x, y};
    size = {w, h};
    log.push_back("create");
    return {};
  }
  bool exists() override {
    std::lock_guard lock(mu);
    return created;
  }
  fw::Result<void> set_size(double w, double h) override {
    std::lock_guard lock(mu);
    size = {w, h};
    log.push_back("set_size");
    return {};
  }
  fw::Result<void> move(double x, double y) override {
    std::lock_guard lock(mu);
    pos = {x, y};
    log.push_back("move");
    return {};
  }
  fw::Result<void> show() override {
    std::lock_guard lock(mu);
    visible = true;
    log.push_back("show");
    return {};
  }
  fw::Result<void> hide() override {
    std::lock_guard lock(mu);
    visible = false;
    log.push_back("hide");
    return {};
  }
  fw::Result<OverlaySize> size_points() override {
    std::lock_guard lock(mu);
    // Only the query fails: `size` keeps what `create` or `set_size` last stored.
    if (fail_size_query) return fw::err("no size");
    return size;
  }

  // Guards the fields below; a test that reads them while another thread drives the overlay must
  // lock it too.
  std::mutex mu;
  bool created = false;
  bool visible = false;
  OverlayPlace pos;
  OverlaySize size;
  std::vector<std::string> log;
};

}  // namespace tivok::test
