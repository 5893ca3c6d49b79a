#pragma once
// A desktop portal of the tests on a session bus: the GlobalShortcuts interface (sessions, the
// shortcuts bound in each, the Activated and Deactivated signals a test sends) and the
// RemoteDesktop keyboard (the devices granted at Start, every key notification received). It
// takes its interfaces from the XML files Debian ships with xdg-desktop-portal, so the bus
// refuses any call whose signature differs from them. It runs either on a private bus of its own
// (start) or on a bus that is already there (attach).
#include <gio/gio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <mutex>
#include <string>
#include <vector>

#include "support/bus_service.h"

namespace tivok::test {

class TestPortal {
 public:
  struct Bound {
    std::string id, description, trigger;
    bool operator==(const Bound&) const = default;
  };
  // A RemoteDesktop key notification: "keycode" or "keysym", the value, 1 pressed or 0 released.
  struct Key {
    std::string kind;
    int32_t value = 0;
    uint32_t state = 0;
    bool operator==(const Key&) const = default;
    friend void PrintTo(const Key& k, std::ostream* os) { *os << k.kind << " " << k.value << "/" << k.state; }
  };

  // What Start answers: the devices granted (1 is the keyboard) and the response code (1: the
  // user declined).
  std::atomic<uint32_t> granted_devices{1};
  std::atomic<uint32_t> start_response{0};
  // CreateSession answers a "session_handle" that is no object path's text (a faulty portal).
  std::atomic<bool> session_not_a_path{false};

  ~TestPortal() { stop(); }

  // A private bus in `folder` with this portal on it; DBUS_SESSION_BUS_ADDRESS names it.
  bool start(const std::filesystem::path& folder, bool with_portal = true) {
    if (!private_bus_.start(folder)) return false;
    return !with_portal || attach(private_bus_.address());
  }

  // Serves the portal on the bus at `address` (owning org.freedesktop.portal.Desktop there).
  bool attach(const std::string& address) {
    shortcuts_info_ = interface_from("org.freedesktop.portal.GlobalShortcuts.xml", "org.freedesktop.portal.GlobalShortcuts");
    remote_info_ = interface_from("org.freedesktop.portal.RemoteDesktop.xml", "org.freedesktop.portal.RemoteDesktop");
    session_info_ = interface_from("org.freedesktop.portal.Session.xml", "org.freedesktop.portal.Session");
    if (!shortcuts_info_ || !remote_info_ || !session_info_) return false;
    return loop_.start([this, address] { return serve(address); });
  }

  void stop() {
    loop_.stop([this] {
      if (bus_) g_object_unref(bus_);
      bus_ = nullptr;
    });
    private_bus_.stop();
  }

  // The open shortcut session and what it binds, once `count` shortcuts are bound.
  bool wait_bound(size_t count, std::string* session, std::vector<Bound>* bound) {
    std::unique_lock lock(mu_);
    const bool ok = cv_.wait_for(lock, std::chrono::seconds(60), [&] {
      return !open_session_.empty() && binds_[open_session_].size() == count;
    });
    if (ok) {
      *session = open_session_;
      *bound = binds_[open_session_];
    }
    return ok;
  }
  // The open shortcut session once it binds `trigger` ("CTRL+space"), and that shortcut's id.
  bool wait_trigger(const std::string& trigger, std::string* session, std::string* id) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] {
      if (open_session_.empty()) return false;
      for (const auto& b : binds_[open_session_])
        if (b.trigger == trigger) {
          *session = open_session_;
          *id = b.id;
          return true;
        }
      return false;
    });
  }
  std::vector<std::string> closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }
  bool wait_closed(const std::string& session) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60),
                        [&] { return std::find(closed_.begin(), closed_.end(), session) != closed_.end(); });
  }
  // The portal's signal that the user pressed (Activated) or let go of (Deactivated) a shortcut.
  void send(const char* signal, const std::string& session, const std::string& id) {
    g_dbus_connection_emit_signal(bus_, nullptr, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.GlobalShortcuts",
                                  signal, g_variant_new("(ost@a{sv})", session.c_str(), id.c_str(), guint64{1},
                                                        g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
                                  nullptr);
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
  }

  // A GlobalShortcuts signal with any body, as a faulty portal might send it.
  void send_raw(const char* signal, GVariant* body) {
    g_dbus_connection_emit_signal(bus_, nullptr, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.GlobalShortcuts",
                                  signal, body, nullptr);
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
  }
  // The bus this portal serves, and the unique name of its last caller.
  std::string bus_address() const { return private_bus_.address(); }
  std::string last_caller() {
    std::lock_guard lock(mu_);
    return last_caller_;
  }

  // The RemoteDesktop calls in their order ("CreateSession", "SelectDevices types=1", "Start").
  std::vector<std::string> remote_calls() {
    std::lock_guard lock(mu_);
    return remote_calls_;
  }
  // The key notifications of started remote-desktop sessions, in order.
  std::vector<Key> keys() {
    std::lock_guard lock(mu_);
    return keys_;
  }
  // Notifications refused because their session was not started, or closed.
  size_t refused_keys() {
    std::lock_guard lock(mu_);
    return refused_keys_;
  }
  bool wait_keys(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return keys_.size() >= n; });
  }

 private:
  static GDBusInterfaceInfo* interface_from(const std::string& file, const char* name) {
    std::ifstream in("/usr/share/dbus-1/interfaces/" + file);
    const std::string xml((std::istreambuf_iterator<char>(in)), {});
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml.c_str(), nullptr);
    if (!node) return nullptr;
    GDBusInterfaceInfo* info = g_dbus_node_info_lookup_interface(node, name);
    if (info) g_dbus_interface_info_ref(info);
    g_dbus_node_info_unref(node);
    return info;
  }

  bool serve(const std::string& address) {
    bus_ = connect_bus(address);
    if (!bus_) return false;
    static const GDBusInterfaceVTable vtable = {&TestPortal::on_call, nullptr, nullptr, {}};
    for (GDBusInterfaceInfo* info : {shortcuts_info_, remote_info_})
      if (!g_dbus_connection_register_object(bus_, "/org/freedesktop/portal/desktop", info, &vtable, this, nullptr,
                                             nullptr))
        return false;
    return own_name(bus_, "org.freedesktop.portal.Desktop");
  }

  static std::string option(GVariant* dict, const char* key) {
    const char* v = nullptr;
    return g_variant_lookup(dict, key, "&s", &v) ? v : "";
  }

  static GVariant* empty_results() { return g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0); }

  // A new session object for `who`, answering Close.
  std::string new_session(GDBusConnection* bus, const std::string& who, GVariant* options) {
    const std::string session =
        "/org/freedesktop/portal/desktop/session/" + who + "/" + option(options, "session_handle_token");
    static const GDBusInterfaceVTable vtable = {&TestPortal::on_call, nullptr, nullptr, {}};
    g_dbus_connection_register_object(bus, session.c_str(), session_info_, &vtable, this, nullptr, nullptr);
    return session;
  }

  static void on_call(GDBusConnection* bus, const char* sender, const char* path, const char* iface, const char* method,
                      GVariant* params, GDBusMethodInvocation* call, gpointer self) {
    auto* p = static_cast<TestPortal*>(self);
    {
      std::lock_guard lock(p->mu_);
      p->last_caller_ = sender;
    }
    std::string who = sender + 1;
    for (char& c : who)
      if (c == '.') c = '_';
    const std::string name = method;
    if (std::string(iface) == "org.freedesktop.portal.Session") {
      {
        std::lock_guard lock(p->mu_);
        p->closed_.push_back(path);
        if (p->open_session_ == path) p->open_session_.clear();
        p->started_.erase(path);
        p->cv_.notify_all();
      }
      g_dbus_method_invocation_return_value(call, nullptr);
      return;
    }
    const bool remote = std::string(iface) == "org.freedesktop.portal.RemoteDesktop";
    if (remote && (name == "NotifyKeyboardKeycode" || name == "NotifyKeyboardKeysym")) {
      const char* session = nullptr;
      int32_t value = 0;
      uint32_t state = 0;
      g_variant_get(params, "(&o@a{sv}iu)", &session, nullptr, &value, &state);
      std::lock_guard lock(p->mu_);
      if (!p->started_.count(session)) {
        ++p->refused_keys_;
        g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.portal.Error.Failed", "session not started");
        return;
      }
      p->keys_.push_back({name == "NotifyKeyboardKeycode" ? "keycode" : "keysym", value, state});
      p->cv_.notify_all();
      g_dbus_method_invocation_return_value(call, nullptr);
      return;
    }
    GVariant* results = nullptr;
    uint32_t response = 0;
    std::string token;
    if (name == "CreateSession") {
      GVariant* options = g_variant_get_child_value(params, 0);
      token = option(options, "handle_token");
      const std::string session = p->new_session(bus, who, options);
      g_variant_unref(options);
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&b, "{sv}", "session_handle",
                            g_variant_new_string(p->session_not_a_path ? "session 1" : session.c_str()));
      results = g_variant_builder_end(&b);
      if (remote) {
        std::lock_guard lock(p->mu_);
        p->remote_calls_.push_back("CreateSession");
      }
    } else if (remote && name == "SelectDevices") {
      GVariant* options = nullptr;
      g_variant_get(params, "(&o@a{sv})", nullptr, &options);
      token = option(options, "handle_token");
      uint32_t types = 0;
      g_variant_lookup(options, "types", "u", &types);
      g_variant_unref(options);
      std::lock_guard lock(p->mu_);
      p->remote_calls_.push_back("SelectDevices types=" + std::to_string(types));
      results = empty_results();
    } else if (remote && name == "Start") {
      const char* session = nullptr;
      GVariant* options = nullptr;
      g_variant_get(params, "(&o&s@a{sv})", &session, nullptr, &options);
      token = option(options, "handle_token");
      g_variant_unref(options);
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
      std::lock_guard lock(p->mu_);
      p->remote_calls_.push_back("Start");
      response = p->start_response;
      if (response == 0) {
        const uint32_t devices = p->granted_devices;
        g_variant_builder_add(&b, "{sv}", "devices", g_variant_new_uint32(devices));
        p->started_.insert({session, devices});
      }
      results = g_variant_builder_end(&b);
    } else if (!remote && name == "BindShortcuts") {
      const char* session = nullptr;
      GVariantIter* shortcuts = nullptr;
      const char* parent = nullptr;
      GVariant* options = nullptr;
      g_variant_get(params, "(&oa(sa{sv})&s@a{sv})", &session, &shortcuts, &parent, &options);
      token = option(options, "handle_token");
      g_variant_unref(options);
      std::vector<Bound> bound;
      const char* id = nullptr;
      GVariant* props = nullptr;
      while (g_variant_iter_next(shortcuts, "(&s@a{sv})", &id, &props)) {
        bound.push_back({id, option(props, "description"), option(props, "preferred_trigger")});
        g_variant_unref(props);
      }
      g_variant_iter_free(shortcuts);
      {
        std::lock_guard lock(p->mu_);
        p->binds_[session] = bound;
        p->open_session_ = session;
        p->cv_.notify_all();
      }
      results = empty_results();
    } else {
      g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.portal.Error.NotSupported", method);
      return;
    }
    const std::string request = "/org/freedesktop/portal/desktop/request/" + who + "/" + token;
    g_dbus_method_invocation_return_value(call, g_variant_new("(o)", request.c_str()));
    g_dbus_connection_emit_signal(bus, sender, request.c_str(), "org.freedesktop.portal.Request", "Response",
                                  g_variant_new("(u@a{sv})", response, results), nullptr);
  }

  PrivateBus private_bus_;
  GDBusInterfaceInfo* shortcuts_info_ = nullptr;
  GDBusInterfaceInfo* remote_info_ = nullptr;
  GDBusInterfaceInfo* session_info_ = nullptr;
  LoopThread loop_;
  GDBusConnection* bus_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::vector<Bound>> binds_;
  std::string open_session_;
  std::vector<std::string> closed_;
  std::map<std::string, uint32_t> started_;  // remote-desktop session -> devices granted
  std::vector<std::string> remote_calls_;
  std::vector<Key> keys_;
  size_t refused_keys_ = 0;
  std::string last_caller_;
};

}  // namespace tivok::test
