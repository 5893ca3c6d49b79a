// The focused application on an EWMH desktop: the window manager names the active window on the
// root window; the window names its class and, usually, its process. Read over XCB, whose errors
// come back per request, so a window that goes away between the reads costs only the answer.
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "platform/frontmost_app.h"

namespace platform {
namespace {

xcb_atom_t intern(xcb_connection_t* c, const char* name) {
  auto cookie = xcb_intern_atom(c, 1, static_cast<uint16_t>(std::strlen(name)), name);
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c, cookie, nullptr);
  if (!reply) return XCB_ATOM_NONE;
  const xcb_atom_t atom = reply->atom;
  std::free(reply);
  return atom;
}

// The bytes of a property of the given type, or nothing.
std::optional<std::vector<uint8_t>> property(xcb_connection_t* c, xcb_window_t w, xcb_atom_t prop, xcb_atom_t type,
                                             uint32_t max_words) {
  if (prop == XCB_ATOM_NONE) return std::nullopt;
  auto cookie = xcb_get_property(c, 0, w, prop, type, 0, max_words);
  xcb_generic_error_t* error = nullptr;
  xcb_get_property_reply_t* reply = xcb_get_property_reply(c, cookie, &error);
  std::free(error);
  if (!reply) return std::nullopt;
  std::optional<std::vector<uint8_t>> out;
  if (reply->type == type) {
    const auto* data = static_cast<const uint8_t*>(xcb_get_property_value(reply));
    // The length is in bytes already, whatever the format.
    out.emplace(data, data + xcb_get_property_value_length(reply));
  }
  std::free(reply);
  return out;
}

std::optional<uint32_t> cardinal(xcb_connection_t* c, xcb_window_t w, xcb_atom_t prop, xcb_atom_t type) {
  auto bytes = property(c, w, prop, type, 1);
  if (!bytes || bytes->size() != 4) return std::nullopt;
  uint32_t v = 0;
  std::memcpy(&v, bytes->data(), 4);
  return v;
}

class X11FrontmostApp : public FrontmostAppSource {
 public:
  explicit X11FrontmostApp(std::optional<std::string> display) : display_(std::move(display)) {}

  std::optional<FrontmostApp> frontmost() override {
    int screen_number = 0;
    xcb_connection_t* c = xcb_connect(display_ ? display_->c_str() : nullptr, &screen_number);
    std::optional<FrontmostApp> out;
    if (!xcb_connection_has_error(c)) out = read(c, screen_number);
    xcb_disconnect(c);
    return out;
  }

 private:
  static std::optional<FrontmostApp> read(xcb_connection_t* c, int screen_number) {
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) return std::nullopt;
    const xcb_window_t root = it.data->root;
    auto active = cardinal(c, root, intern(c, "_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW);
    if (!active || *active == XCB_WINDOW_NONE) return std::nullopt;
    // WM_CLASS: instance name and class name, each ending in a zero byte.
    auto wm_class = property(c, *active, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 256);
    if (!wm_class || wm_class->empty()) return std::nullopt;
    const std::string raw(wm_class->begin(), wm_class->end());
    const std::string instance = raw.substr(0, raw.find('\0'));
    std::string klass;
    if (const size_t z = raw.find('\0'); z != std::string::npos && z + 1 < raw.size()) {
      klass = raw.substr(z + 1);
      klass = klass.substr(0, klass.find('\0'));
    }
    FrontmostApp app;
    app.bundle_id = klass.empty() ? instance : klass;
    if (app.bundle_id.empty()) return std::nullopt;
    if (auto pid = cardinal(c, *active, intern(c, "_NET_WM_PID"), XCB_ATOM_CARDINAL)) app.pid = static_cast<pid_t>(*pid);
    app.name = app.pid > 0 ? process_name(app.pid).value_or(app.bundle_id) : app.bundle_id;
    return app;
  }

  std::optional<std::string> display_;
};

}  // namespace

std::optional<std::string> process_name(pid_t pid, const std::string& proc_root) {
  std::ifstream in(proc_root + "/" + std::to_string(pid) + "/comm");
  std::string name;
  if (!in || !std::getline(in, name)) return std::nullopt;
  while (!name.empty() && (name.back() == ' ' || name.back() == '\r')) name.pop_back();
  if (name.empty()) return std::nullopt;
  return name;
}

std::shared_ptr<FrontmostAppSource> make_x11_frontmost_app(const char* display) {
  return std::make_shared<X11FrontmostApp>(display ? std::optional<std::string>(display) : std::nullopt);
}

}  // namespace platform
