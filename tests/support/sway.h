#pragma once
// A headless sway (no outputs of the machine, no input devices) in a runtime folder of its own, so
// that its socket and every client's are the test's alone. Started by root, it runs as "nobody";
// root's clients reach its socket all the same.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace tivok::test {

// A screenshot of the session's output: 8-bit RGB, row by row.
struct Picture {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
  const uint8_t* at(int x, int y) const { return rgb.data() + (static_cast<size_t>(y) * width + x) * 3; }
};

// A rectangle of the output, in its pixels.
struct Box {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Box&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const Box& b) {
  return os << b.width << "x" << b.height << " at (" << b.x << ", " << b.y << ")";
}

// The bounding box of the pixels for which `pick(pixel)` holds; none when there are none.
template <class Pick>
std::optional<Box> pixels_where(const Picture& p, Pick pick) {
  int left = p.width, top = p.height, right = -1, bottom = -1;
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x) {
      if (!pick(p.at(x, y))) continue;
      left = std::min(left, x);
      right = std::max(right, x);
      top = std::min(top, y);
      bottom = std::max(bottom, y);
    }
  if (right < 0) return std::nullopt;
  return Box{left, top, right - left + 1, bottom - top + 1};
}

// The windows of the compositor's tree, and the one that has the keyboard focus.
struct WindowTree {
  std::vector<std::string> names;
  std::string focused;
};

struct SwaySession {
  pid_t pid = -1;
  std::filesystem::path runtime_dir;  // XDG_RUNTIME_DIR of the session
  std::string display;                // the socket's name, WAYLAND_DISPLAY of the session
  std::string extra_config;           // lines added to the configuration, read at start

  // Starts sway; true once its socket takes clients (the bound only stops a broken run).
  bool start() {
    char tmpl[] = "/tmp/tivok-sway-XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    runtime_dir = tmpl;
    chmod(tmpl, 0700);
    if (geteuid() == 0 && chown(tmpl, 65534, 65534) != 0) return false;
    const auto config = runtime_dir / "config";
    std::ofstream(config) << "xwayland disable\n"
                             "output HEADLESS-1 resolution 1024x768\n"
                             "default_border none\n"
                             "focus_on_window_activation focus\n"
                          << extra_config << "\n";
    const auto log = runtime_dir / "sway.log";
    pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);  // gone with the test process, however it ends
      const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      dup2(out, 1);
      dup2(out, 2);
      setenv("XDG_RUNTIME_DIR", runtime_dir.c_str(), 1);
      setenv("WLR_BACKENDS", "headless", 1);
      setenv("WLR_LIBINPUT_NO_DEVICES", "1", 1);
      setenv("WLR_RENDERER", "pixman", 1);
      setenv("HOME", runtime_dir.c_str(), 1);
      unsetenv("WAYLAND_DISPLAY");
      unsetenv("DISPLAY");
      unsetenv("SWAYSOCK");
      if (geteuid() == 0) {
        // sway refuses to run as root: the session belongs to the unprivileged user "nobody".
        // The parent-death signal is set anew after the change of user, which clears it.
        execlp("setpriv", "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--pdeathsig", "TERM", "sway",
               "-c", config.c_str(), static_cast<char*>(nullptr));
      }
      execlp("sway", "sway", "-c", config.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    if (pid < 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (waitpid(pid, nullptr, WNOHANG) != 0) {
        pid = -1;
        return false;
      }
      display = socket_name();
      if (!display.empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // The environment prefix of a shell command that runs as a client of this session.
  std::string env() const {
    return "XDG_RUNTIME_DIR=" + runtime_dir.string() + " WAYLAND_DISPLAY=" + display + " ";
  }
  // Makes this process a client of the session (the factories read these variables).
  void enter() const {
    setenv("XDG_RUNTIME_DIR", runtime_dir.c_str(), 1);
    setenv("WAYLAND_DISPLAY", display.c_str(), 1);
  }
  std::string log() const {
    std::ifstream in(runtime_dir / "sway.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // What the output shows now (grim); none when the picture cannot be taken.
  std::optional<Picture> screenshot() const {
    const auto shot = runtime_dir / "shot.ppm";
    std::filesystem::remove(shot);
    if (std::system((env() + "grim -t ppm '" + shot.string() + "' >/dev/null 2>&1").c_str()) != 0) return std::nullopt;
    std::ifstream in(shot, std::ios::binary);
    std::string magic;
    Picture p;
    int max = 0;
    in >> magic >> p.width >> p.height >> max;
    in.get();
    if (magic != "P6" || p.width <= 0 || p.height <= 0 || max != 255) return std::nullopt;
    p.rgb.resize(static_cast<size_t>(p.width) * p.height * 3);
    if (!in.read(reinterpret_cast<char*>(p.rgb.data()), static_cast<std::streamsize>(p.rgb.size()))) return std::nullopt;
    return p;
  }

  // Runs `swaymsg` with these arguments on the session's IPC socket: {exit code, output}.
  std::pair<int, std::string> swaymsg(const std::string& args) const {
    std::string sock;
    for (const auto& e : std::filesystem::directory_iterator(runtime_dir))
      if (e.path().filename().string().rfind("sway-ipc.", 0) == 0) sock = e.path().string();
    if (sock.empty()) return {-1, {}};
    std::string out;
    FILE* f = popen(("swaymsg -s '" + sock + "' " + args + " 2>&1").c_str(), "r");
    if (!f) return {-1, {}};
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    const int status = pclose(f);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
  }

  // The compositor's windows, empty when it cannot be asked.
  WindowTree windows() const {
    WindowTree tree;
    const auto [code, out] = swaymsg("-r -t get_tree");
    if (code == 0) walk(nlohmann::json::parse(out, nullptr, false), tree);
    return tree;
  }

  void stop() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    pid = -1;
    if (!runtime_dir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(runtime_dir, ec);
    }
    runtime_dir.clear();
  }
  ~SwaySession() { stop(); }

 private:
  static void walk(const nlohmann::json& node, WindowTree& out) {
    if (!node.is_object()) return;
    const std::string type = node.value("type", "");
    if ((type == "con" || type == "floating_con") && node.contains("name") && node["name"].is_string()) {
      out.names.push_back(node["name"]);
      if (node.value("focused", false)) out.focused = node["name"];
    }
    for (const char* key : {"nodes", "floating_nodes"})
      if (node.contains(key))
        for (const auto& child : node[key]) walk(child, out);
  }

  // "wayland-N" once the compositor listens: its ".lock" file comes first, then the socket file
  // (at bind), and a client is refused until the listen that follows.
  std::string socket_name() const {
    for (const auto& e : std::filesystem::directory_iterator(runtime_dir)) {
      const std::string name = e.path().filename().string();
      if (name.rfind("wayland-", 0) == 0 && e.is_socket() && accepts(e.path())) return name;
    }
    return {};
  }
  static bool accepts(const std::filesystem::path& socket) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socket.native().size() >= sizeof addr.sun_path) return false;
    std::strcpy(addr.sun_path, socket.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
  }
};

}  // namespace tivok::test
