// The focused application on a wlroots desktop: the foreign-toplevel protocol lists every window
// with its application id, title and state; the activated one is in front. A connection per query,
// as the X11 source opens its display per query.
#include <wayland-client.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/frontmost_app.h"
#include "wlr-foreign-toplevel-management-unstable-v1-client.h"

namespace platform {
namespace {

struct Toplevel {
  zwlr_foreign_toplevel_handle_v1* handle = nullptr;
  std::string app_id, title;
  bool activated = false;
};

struct Query {
  zwlr_foreign_toplevel_manager_v1* manager = nullptr;
  std::vector<std::unique_ptr<Toplevel>> toplevels;
};

void on_toplevel(void* data, zwlr_foreign_toplevel_manager_v1*, zwlr_foreign_toplevel_handle_v1* handle) {
  auto* q = static_cast<Query*>(data);
  q->toplevels.push_back(std::make_unique<Toplevel>());
  Toplevel* t = q->toplevels.back().get();
  t->handle = handle;
  static const zwlr_foreign_toplevel_handle_v1_listener listener = {
      [](void* d, zwlr_foreign_toplevel_handle_v1*, const char* title) { static_cast<Toplevel*>(d)->title = title; },
      [](void* d, zwlr_foreign_toplevel_handle_v1*, const char* id) { static_cast<Toplevel*>(d)->app_id = id; },
      [](void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {},
      [](void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {},
      [](void* d, zwlr_foreign_toplevel_handle_v1*, wl_array* states) {
        auto* t = static_cast<Toplevel*>(d);
        t->activated = false;
        const auto* s = static_cast<const uint32_t*>(states->data);
        for (size_t i = 0; i < states->size / sizeof(uint32_t); ++i)
          if (s[i] == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_ACTIVATED) t->activated = true;
      },
      [](void*, zwlr_foreign_toplevel_handle_v1*) {},
      [](void*, zwlr_foreign_toplevel_handle_v1*) {},
      [](void*, zwlr_foreign_toplevel_handle_v1*, zwlr_foreign_toplevel_handle_v1*) {}};
  zwlr_foreign_toplevel_handle_v1_add_listener(handle, &listener, t);
}

class ForeignToplevelFrontmostApp final : public FrontmostAppSource {
 public:
  explicit ForeignToplevelFrontmostApp(std::string display) : display_(std::move(display)) {}

  std::optional<FrontmostApp> frontmost() override {
    wl_display* dpy = wl_display_connect(display_.empty() ? nullptr : display_.c_str());
    if (!dpy) return std::nullopt;
    Query q;
    wl_registry* registry = wl_display_get_registry(dpy);
    static const wl_registry_listener registry_listener = {
        [](void* data, wl_registry* reg, uint32_t name, const char* iface, uint32_t version) {
          auto* q = static_cast<Query*>(data);
          if (std::strcmp(iface, zwlr_foreign_toplevel_manager_v1_interface.name) == 0 && !q->manager)
            q->manager = static_cast<zwlr_foreign_toplevel_manager_v1*>(wl_registry_bind(
                reg, name, &zwlr_foreign_toplevel_manager_v1_interface, std::min<uint32_t>(version, 3)));
        },
        [](void*, wl_registry*, uint32_t) {}};
    wl_registry_add_listener(registry, &registry_listener, &q);
    std::optional<FrontmostApp> out;
    if (wl_display_roundtrip(dpy) >= 0 && q.manager) {
      static const zwlr_foreign_toplevel_manager_v1_listener manager_listener = {
          on_toplevel, [](void*, zwlr_foreign_toplevel_manager_v1*) {}};
      zwlr_foreign_toplevel_manager_v1_add_listener(q.manager, &manager_listener, &q);
      // The first round trip brings the windows, the second their properties.
      if (wl_display_roundtrip(dpy) >= 0 && wl_display_roundtrip(dpy) >= 0) {
        for (const auto& t : q.toplevels)
          if (t->activated && !t->app_id.empty()) out = FrontmostApp{t->app_id, t->app_id, 0};
      }
      for (const auto& t : q.toplevels) zwlr_foreign_toplevel_handle_v1_destroy(t->handle);
      zwlr_foreign_toplevel_manager_v1_stop(q.manager);
      zwlr_foreign_toplevel_manager_v1_destroy(q.manager);
    }
    wl_registry_destroy(registry);
    wl_display_disconnect(dpy);
    return out;
  }

 private:
  std::string display_;
};

}  // namespace

std::shared_ptr<FrontmostAppSource> make_wayland_frontmost_app(const char* display) {
  return std::make_shared<ForeignToplevelFrontmostApp>(display ? display : "");
}

}  // namespace platform
