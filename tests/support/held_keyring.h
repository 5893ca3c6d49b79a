#pragma once
// A credential store (org.freedesktop.secrets) on a session bus that answers nothing until the
// test lets it: every call is held, as a keyring daemon that is slow to come up. Once released,
// the held calls and every later one are refused with an error, so that the caller goes on
// without keys, or, with `serve_secrets`, answered as an unlocked keyring that holds them.
#include <gio/gio.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/bus_service.h"

namespace tivok::test {

class HeldKeyring {
 public:
  ~HeldKeyring() { stop(); }

  // Owns the name on the bus at `address`; false when it cannot.
  bool attach(const std::string& address) {
    bus_ = connect_bus(address);
    if (!bus_) return false;
    filter_ = g_dbus_connection_add_filter(bus_, &HeldKeyring::on_message, this, nullptr);
    return own_name(bus_, "org.freedesktop.secrets");
  }

  // Calls received so far, and how many of them were answered.
  size_t calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  size_t answered() {
    std::lock_guard lock(mu_);
    return calls_ - held_.size();
  }

  // Once released, the keyring answers lookups of these accounts (account -> secret) in a plain
  // session; other calls are refused.
  void serve_secrets(std::map<std::string, std::string> secrets) {
    std::lock_guard lock(mu_);
    secrets_ = std::move(secrets);
  }

  // Answers (or refuses) the held calls and every later one at once.
  void release() {
    std::vector<GDBusMessage*> held;
    {
      std::lock_guard lock(mu_);
      released_ = true;
      held.swap(held_);
    }
    for (GDBusMessage* m : held) answer(m);
  }

  void stop() {
    if (!bus_) return;
    release();
    g_dbus_connection_remove_filter(bus_, filter_);
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
    bus_ = nullptr;
  }

 private:
  static constexpr const char* kItems = "/org/freedesktop/secrets/collection/login/";

  void send(GDBusMessage* call, GDBusMessage* reply) {
    g_dbus_connection_send_message(bus_, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
    g_object_unref(reply);
    g_object_unref(call);
  }
  void refuse(GDBusMessage* call, const char* error = "org.freedesktop.DBus.Error.Failed") {
    send(call, g_dbus_message_new_method_error_literal(call, error, "the keyring is locked"));
  }
  void reply(GDBusMessage* call, GVariant* body) {
    GDBusMessage* r = g_dbus_message_new_method_reply(call);
    g_dbus_message_set_body(r, body);
    send(call, r);
  }

  // The service's part of the Secret Service protocol that a lookup uses: its properties, a plain
  // session, the search by attributes and the secrets of the items found.
  void answer(GDBusMessage* call) {
    std::map<std::string, std::string> secrets;
    {
      std::lock_guard lock(mu_);
      secrets = secrets_;
    }
    const std::string member = g_dbus_message_get_member(call) ? g_dbus_message_get_member(call) : "";
    GVariant* body = g_dbus_message_get_body(call);
    if (secrets.empty() || body == nullptr) return refuse(call);
    if (member == "GetAll") {
      GVariantBuilder props;
      g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
      g_variant_builder_add(&props, "{sv}", "Collections", g_variant_new_objv(nullptr, 0));
      return reply(call, g_variant_new("(a{sv})", &props));
    }
    if (member == "OpenSession") {
      const gchar* algorithm = nullptr;
      g_variant_get_child(body, 0, "&s", &algorithm);
      if (algorithm == nullptr || std::string(algorithm) != "plain")
        return refuse(call, "org.freedesktop.DBus.Error.NotSupported");
      return reply(call, g_variant_new("(vo)", g_variant_new_string(""), "/org/freedesktop/secrets/session/1"));
    }
    if (member == "SearchItems") {
      GVariant* attributes = g_variant_get_child_value(body, 0);
      const gchar* account = nullptr;
      g_variant_lookup(attributes, "account", "&s", &account);
      std::vector<std::string> found;
      if (account != nullptr && secrets.count(account)) found.push_back(kItems + std::string(account));
      g_variant_unref(attributes);
      std::vector<const gchar*> paths;
      for (const auto& f : found) paths.push_back(f.c_str());
      GVariant* unlocked = g_variant_new_objv(paths.data(), gssize(paths.size()));
      return reply(call, g_variant_new("(@ao@ao)", unlocked, g_variant_new_objv(nullptr, 0)));
    }
    if (member == "GetSecrets") {
      GVariant* items = g_variant_get_child_value(body, 0);
      const gchar* session = nullptr;
      g_variant_get_child(body, 1, "&o", &session);
      GVariantBuilder out;
      g_variant_builder_init(&out, G_VARIANT_TYPE("a{o(oayays)}"));
      GVariantIter it;
      g_variant_iter_init(&it, items);
      const gchar* path = nullptr;
      while (g_variant_iter_next(&it, "&o", &path)) {
        const std::string p(path);
        if (p.rfind(kItems, 0) != 0) continue;
        auto secret = secrets.find(p.substr(std::string(kItems).size()));
        if (secret == secrets.end()) continue;
        GVariant* value = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, secret->second.data(), secret->second.size(), 1);
        GVariant* params = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, nullptr, 0, 1);
        g_variant_builder_add(&out, "{o(o@ay@ays)}", path, session, params, value, "text/plain");
      }
      GVariant* r = g_variant_new("(a{o(oayays)})", &out);
      g_variant_unref(items);
      return reply(call, r);
    }
    refuse(call);
  }

  // On the connection's worker thread: every call to this connection is taken out of the stream.
  static GDBusMessage* on_message(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer self_ptr) {
    auto* self = static_cast<HeldKeyring*>(self_ptr);
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
    bool refuse_now = false;
    {
      std::lock_guard lock(self->mu_);
      ++self->calls_;
      if (self->released_)
        refuse_now = true;
      else
        self->held_.push_back(message);
    }
    if (refuse_now) self->answer(message);
    return nullptr;
  }

  GDBusConnection* bus_ = nullptr;
  guint filter_ = 0;
  std::mutex mu_;
  std::vector<GDBusMessage*> held_;
  size_t calls_ = 0;
  bool released_ = false;
  std::map<std::string, std::string> secrets_;
};

}  // namespace tivok::test
