#pragma once
// What the D-Bus services of the tests share: a private bus daemon of their own, a connection to
// a bus, and owning a name on it.
#include <gio/gio.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace tivok::test {

// A connection of its own to the bus at `address`; null when there is none.
inline GDBusConnection* connect_bus(const std::string& address) {
  return g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

// Asks the bus for `name`: true once `bus` is its primary owner. Objects are registered first,
// so that a caller who sees the name finds them.
inline bool own_name(GDBusConnection* bus, const char* name) {
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", name, 0u),
                                            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (!r) return false;
  guint32 code = 0;
  g_variant_get(r, "(u)", &code);
  g_variant_unref(r);
  return code == 1;  // DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER
}

// A session bus daemon without the machine's service files (nothing real is started on it),
// listening in a folder of the test; gone with the test process however it ends.
class PrivateBus {
 public:
  ~PrivateBus() { stop(); }

  // Starts the daemon; `as_session` also makes it DBUS_SESSION_BUS_ADDRESS until stop.
  bool start(const std::filesystem::path& folder, bool as_session = true) {
    const std::string socket = (folder / "bus").string();
    address_ = "unix:path=" + socket;
    const std::string config = (folder / "bus.conf").string();
    std::ofstream(config) << "<busconfig><type>session</type><listen>" << address_
                          << "</listen><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                             "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    daemon_ = fork();
    if (daemon_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      const std::string arg = "--config-file=" + config;
      execlp("dbus-daemon", "dbus-daemon", arg.c_str(), "--nofork", "--nopidfile", static_cast<char*>(nullptr));
      _exit(127);
    }
    if (daemon_ < 0) return false;
    // The socket appears once the daemon listens; the bound only stops a broken run.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!std::filesystem::exists(socket)) {
      if (std::chrono::steady_clock::now() > deadline || waitpid(daemon_, nullptr, WNOHANG) != 0) {
        daemon_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (as_session) {
      setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
      set_env_ = true;
    }
    return true;
  }

  const std::string& address() const { return address_; }

  void stop() {
    if (daemon_ > 0) {
      kill(daemon_, SIGTERM);
      waitpid(daemon_, nullptr, 0);
      daemon_ = -1;
    }
    if (set_env_) unsetenv("DBUS_SESSION_BUS_ADDRESS");
    set_env_ = false;
  }

 private:
  pid_t daemon_ = -1;
  bool set_env_ = false;
  std::string address_;
};

}  // namespace tivok::test
