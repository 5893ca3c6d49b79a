#include "platform/tray.h"

namespace platform {

fw::Result<void> FakeTray::record(const std::string& name, const std::string& detail) {
  calls_.push_back({name, detail});
  for (auto it = failures_.begin(); it != failures_.end(); ++it) {
    if (it->first != name) continue;
    std::string error = std::move(it->second);
    failures_.erase(it);
    return fw::err("{}", error);
  }
  return {};
}

fw::Result<void> FakeTray::set_icon(const TrayImage& image, bool template_image) {
  std::lock_guard lock(mu_);
  FW_TRY(record("set_icon", fmt::format("{}x{} template={}", image.width, image.height, template_image)));
  icon_ = image;
  template_ = template_image;
  return {};
}

fw::Result<void> FakeTray::set_menu(const TrayMenu& menu) {
  std::lock_guard lock(mu_);
  FW_TRY(record("set_menu", fmt::format("{} items", menu.size())));
  menu_ = menu;
  return {};
}

fw::Result<void> FakeTray::set_tooltip(const std::string& text) {
  std::lock_guard lock(mu_);
  FW_TRY(record("set_tooltip", text));
  tooltip_ = text;
  return {};
}

fw::Result<void> FakeTray::set_visible(bool visible) {
  std::lock_guard lock(mu_);
  FW_TRY(record("set_visible", visible ? "true" : "false"));
  visible_ = visible;
  return {};
}

void FakeTray::fail_next(const std::string& call, std::string error) {
  std::lock_guard lock(mu_);
  failures_.emplace_back(call, std::move(error));
}

std::vector<FakeTray::Call> FakeTray::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}
std::optional<TrayMenu> FakeTray::menu() const {
  std::lock_guard lock(mu_);
  return menu_;
}
std::optional<TrayImage> FakeTray::icon() const {
  std::lock_guard lock(mu_);
  return icon_;
}
bool FakeTray::icon_is_template() const {
  std::lock_guard lock(mu_);
  return template_;
}
std::string FakeTray::tooltip() const {
  std::lock_guard lock(mu_);
  return tooltip_;
}
bool FakeTray::visible() const {
  std::lock_guard lock(mu_);
  return visible_;
}

}  // namespace platform
