#pragma once
// What the D-Bus services of the tests share: a private bus daemon of their own, a connection to
// a bus, owning a name on it, and a main loop of their own on a thread.
#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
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

// A GLib main loop with a context of its own, run on a thread of its own.
class LoopThread {
 public:
  ~LoopThread() { stop(); }

  // Starts the thread: `setup` runs there first, with the loop's context as the thread's default
  // (so that what it registers is served by the loop); answers what it returned.
  bool start(const std::function<bool()>& setup) {
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    std::promise<bool> ready;
    auto up = ready.get_future();
    thread_ = std::thread([&] {
      g_main_context_push_thread_default(ctx_);
      ready.set_value(setup());
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(ctx_);
    });
    return up.get();
  }

  // Quits the loop from inside (it may not be running yet), waits for the thread, then runs
  // `after` (what the service frees before the loop's context goes).
  void stop(const std::function<void()>& after = {}) {
    if (!loop_) return;
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit, +[](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_, nullptr);
    g_source_attach(quit, ctx_);
    g_source_unref(quit);
    if (thread_.joinable()) thread_.join();
    if (after) after();
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
    loop_ = nullptr;
    ctx_ = nullptr;
  }

 private:
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
};

// A session bus daemon without the machine's service files (nothing real is started on it),
// listening in a folder of the test; gone with the test process however it ends.
class PrivateBus {
 public:
  ~PrivateBus() { stop(); }

  // Starts the daemon; `as_session` also makes it DBUS_SESSION_BUS_ADDRESS until stop. True once
  // the daemon accepts connections: it prints its address then. Its socket file alone is no sign,
  // as it appears at bind, one step before listen, and a client in between is refused.
  bool start(const std::filesystem::path& folder, bool as_session = true) {
    const std::string socket = (folder / "bus").string();
    address_ = "unix:path=" + socket;
    const std::string config = (folder / "bus.conf").string();
    std::ofstream(config) << "<busconfig><type>session</type><listen>" << address_
                          << "</listen><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                             "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return false;
    // Made before the fork: the child of a threaded process only sets up and calls exec.
    const std::string config_arg = "--config-file=" + config;
    const std::string print_arg = "--print-address=" + std::to_string(ready[1]);
    daemon_ = fork();
    if (daemon_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      fcntl(ready[1], F_SETFD, 0);  // the daemon's end, kept across exec
      execlp("dbus-daemon", "dbus-daemon", config_arg.c_str(), print_arg.c_str(), "--nofork", "--nopidfile",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(ready[1]);
    const bool listening = daemon_ > 0 && first_line(ready[0]).rfind("unix:", 0) == 0;
    close(ready[0]);
    if (!listening) {
      stop();
      return false;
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
  // The first line written to `fd`; what came before the end when the writer exits without one.
  // The bound only stops a broken run.
  static std::string first_line(int fd) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      const int polled = left.count() > 0 ? poll(&p, 1, static_cast<int>(left.count())) : 0;
      if (polled < 0 && errno == EINTR) continue;
      if (polled <= 0) return line;
      char buf[256];
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return line;
      line.append(buf, static_cast<size_t>(n));
      if (const auto end = line.find('\n'); end != std::string::npos) return line.substr(0, end);
    }
  }

  pid_t daemon_ = -1;
  bool set_env_ = false;
  std::string address_;
};

}  // namespace tivok::test
