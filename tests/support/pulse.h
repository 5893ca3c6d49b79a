#pragma once
// A private PulseAudio daemon for one test, with two null sinks: `kOutput` is the default output
// (the one a mute while recording silences), and the monitor of `kMicrophone` is the default
// input, so what is played into that sink is what a recorder hears. Clients reach the daemon
// through PULSE_SERVER (see `env`); ALSA clients such as PortAudio through the pulse plugin.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/process.h"

namespace tivok::test {

struct PulseServer {
  pid_t pid = -1;
  std::filesystem::path dir;  // runtime folder: socket, configuration, state
  std::string server;         // "unix:<dir>/native"
  static constexpr const char* kOutput = "tivok_out";
  static constexpr const char* kMicrophone = "tivok_mic";

  // `dir` must exist and be private to the test.
  bool start(const std::filesystem::path& folder) {
    dir = folder;
    server = "unix:" + (dir / "native").string();
    std::ofstream(dir / "default.pa") << "load-module module-native-protocol-unix auth-anonymous=1 socket="
                                       << (dir / "native").string() << "\n"
                                       << "load-module module-null-sink sink_name=" << kOutput
                                       << " rate=48000 channels=2\n"
                                       << "load-module module-null-sink sink_name=" << kMicrophone
                                       << " rate=48000 channels=2\n"
                                       << "set-default-sink " << kOutput << "\n"
                                       << "set-default-source " << kMicrophone << ".monitor\n";
    pid = fork();
    if (pid == 0) {
      setenv("HOME", dir.c_str(), 1);
      setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
      setenv("PULSE_RUNTIME_PATH", dir.c_str(), 1);
      setenv("PULSE_STATE_PATH", dir.c_str(), 1);
      unsetenv("DBUS_SESSION_BUS_ADDRESS");
      execlp("pulseaudio", "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
             "--disable-shm=yes", "--use-pid-file=no", "--log-target=stderr", "--log-level=error", "-F",
             (dir / "default.pa").c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // It answers once its modules are loaded; a daemon that ended will not.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
      if (waitpid(pid, nullptr, WNOHANG) != 0) {
        pid = -1;
        return false;
      }
      if (pactl("get-default-source").output.find(std::string(kMicrophone) + ".monitor") != std::string::npos)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  void stop() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    pid = -1;
  }
  ~PulseServer() { stop(); }

  // The environment a client of this server needs, as a prefix of a shell command.
  std::string env() const { return "PULSE_SERVER='" + server + "' "; }
  CommandOutput pactl(const std::string& args) const { return run_command(env() + "pactl " + args + " 2>&1"); }
  // Plays a sound file into the microphone.
  int speak(const std::string& file) const {
    return run_command(env() + "paplay --device=" + kMicrophone + " '" + file + "' 2>&1").exit_code;
  }
  // The default output's mute: "yes" or "no".
  std::string output_mute() const {
    const std::string out = pactl(std::string("get-sink-mute ") + kOutput).output;
    return out.find("yes") != std::string::npos ? "yes" : out.find("no") != std::string::npos ? "no" : out;
  }
};

}  // namespace tivok::test
