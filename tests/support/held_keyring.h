#pragma once
// A credential store (org.freedesktop.secrets) on a session bus that answers nothing until the
// test lets it: every call is held, as a keyring daemon that is slow to come up. Once released,
// the held calls and every later one are refused with an error, so that the caller goes on
// without keys.
#include <gio/gio.h>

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

  // Refuses the held calls and answers every later one at once.
  void release() {
    std::vector<GDBusMessage*> held;
    {
      std::lock_guard lock(mu_);
      released_ = true;
      held.swap(held_);
    }
    for (GDBusMessage* m : held) refuse(m);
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
  void refuse(GDBusMessage* call) {
    GDBusMessage* reply =
        g_dbus_message_new_method_error_literal(call, "org.freedesktop.DBus.Error.Failed", "the keyring is locked");
    g_dbus_connection_send_message(bus_, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
    g_object_unref(reply);
    g_object_unref(call);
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
    if (refuse_now) self->refuse(message);
    return nullptr;
  }

  GDBusConnection* bus_ = nullptr;
  guint filter_ = 0;
  std::mutex mu_;
  std::vector<GDBusMessage*> held_;
  size_t calls_ = 0;
  bool released_ = false;
};

}  // namespace tivok::test
