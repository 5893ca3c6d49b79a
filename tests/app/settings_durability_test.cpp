// The real executable under kill -9 during a stream of settings changes sent through the
// interface transport, and under the terminating signals it can catch.
#include <gtest/gtest.h>
#include <httplib.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

const char* const kLevels[] = {"trace", "debug", "info", "warn", "error"};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

template <class F>
bool eventually(F done) {
  auto deadline = Clock::now() + std::chrono::seconds(120);
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The application without a display, at home in `dir`, serving the interface.
struct RunningApp {
  pid_t pid = -1;
  int port = 0;
  std::string token;

  bool start(const fs::path& dir) {
    fs::path info = dir / "ipc.json";
    fs::remove(info);
    pid = ::fork();
    if (pid == 0) {
      int err = ::open((dir / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (err >= 0) ::dup2(err, 2);
      ::unsetenv("DISPLAY");
      ::unsetenv("WAYLAND_DISPLAY");
      ::unsetenv("XDG_STATE_HOME");
      ::unsetenv("XDG_DATA_HOME");
      ::setenv("TIVOK_IPC_INFO", info.c_str(), 1);
      ::setenv("HOME", dir.c_str(), 1);
      ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
      ::execl(TIVOK_APP_EXE, TIVOK_APP_EXE, static_cast<char*>(nullptr));
      _exit(127);
    }
    json ipc;
    bool ready = eventually([&] {
      int status;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return true;  // ended before it listened
      }
      std::ifstream in(info);
      ipc = in ? json::parse(in, nullptr, /*allow_exceptions=*/false) : json();
      return ipc.is_object() && ipc.contains("token");
    });
    if (!ready || pid < 0) return false;
    std::string url = ipc["url"];
    port = std::stoi(url.substr(url.rfind(':') + 1));
    token = ipc["token"];
    return true;
  }
  // The exit status, or 128 + the signal that ended it.
  int wait() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  ~RunningApp() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

class SettingsDurability : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("tivok-durability-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path settings_file() const { return dir / ".local/share/app.tivok.derizur/settings_store.json"; }
  fs::path dir;
};

TEST_F(SettingsDurability, NoAcknowledgedChangeIsLostToKillNine) {
  std::mt19937 rng(20261215);
  constexpr int kTrials = 100;
  for (int trial = 0; trial < kTrials; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    RunningApp app;
    ASSERT_TRUE(app.start(dir)) << "the application did not come up";

    std::atomic<int> sent{-1}, acked{-1};
    std::atomic<bool> stop{false};
    std::thread client([&] {
      httplib::Client c("127.0.0.1", app.port);
      c.set_read_timeout(30, 0);
      httplib::Headers h{{"Authorization", "Bearer " + app.token}, {"X-Tivok-Window", "main"}};
      for (int n = 0; !stop; ++n) {
        sent = n;
        auto r = c.Post("/ipc/set_log_level", h, json{{"level", kLevels[n % 5]}}.dump(), "application/json");
        if (!r || r->status != 200) return;
        acked = n;
      }
    });
    // Kill at a random moment: after a random number of answered changes, plus a random delay.
    const int after = std::uniform_int_distribution<int>(0, 30)(rng);
    const auto jitter = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20000)(rng));
    bool reached = eventually([&] { return acked >= after; });
    std::this_thread::sleep_for(jitter);
    ::kill(app.pid, SIGKILL);
    EXPECT_EQ(app.wait(), 128 + SIGKILL);
    stop = true;
    client.join();
    ASSERT_TRUE(reached) << "the stream of changes stalled";

    std::string text = read_file(settings_file());
    json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
    ASSERT_TRUE(doc.is_object() && doc["settings"].is_object()) << "the file is not valid: " << text.substr(0, 200);
    const std::string stored = doc["settings"]["log_level"];
    const int last = acked, pending = sent;
    bool allowed = stored == kLevels[last % 5] || (pending > last && stored == kLevels[pending % 5]);
    EXPECT_TRUE(allowed) << "change " << last << " (" << kLevels[last % 5] << ") was answered but the file holds "
                         << stored;
    if (trial == 0) {
      EXPECT_EQ(mode_of(settings_file()), 0600u);
      EXPECT_EQ(mode_of(settings_file().parent_path()), 0700u);
      EXPECT_EQ(mode_of(dir / ".local/state/app.tivok.derizur/logs"), 0700u);
      EXPECT_EQ(mode_of(dir / ".local/state/app.tivok.derizur/logs/tivok-derizur.log"), 0600u);
    }
    if (HasFailure()) return;
  }
}

TEST_F(SettingsDurability, CatchableTerminatingSignalsEndTheRunInOrder) {
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    RunningApp app;
    ASSERT_TRUE(app.start(dir));
    ::kill(app.pid, sig);
    EXPECT_EQ(app.wait(), 0) << "ended by the signal, without flushing the stores";
  }
}

TEST_F(SettingsDurability, ADamagedDataFolderIsAClearErrorAtStart) {
  const fs::path data = dir / ".local/share/app.tivok.derizur";
  fs::create_directories(data.parent_path());
  struct Case {
    std::function<void()> damage;
    const char* says;
  };
  const Case cases[] = {
      {[&] { fs::create_symlink(data, data); }, "Too many levels of symbolic links"},
      {[&] { fs::create_directory(data); ::mkfifo((data / "settings_store.json").c_str(), 0600); }, "it is a FIFO"},
      {[&] { fs::create_directory(data); fs::create_symlink("/dev/zero", data / "settings_store.json"); }, "it is a device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    fs::remove_all(data);
    c.damage();
    RunningApp app;
    EXPECT_FALSE(app.start(dir)) << "it started on a damaged folder";
    EXPECT_NE(read_file(dir / "stderr.txt").find(std::string("Failed to initialize store: ") ), std::string::npos);
    EXPECT_NE(read_file(dir / "stderr.txt").find(c.says), std::string::npos) << read_file(dir / "stderr.txt");
  }
}

}  // namespace
