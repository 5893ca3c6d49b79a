#include "fw/single_instance.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path = fs::temp_directory_path() / ("tivok-instance-" + std::to_string(getpid()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  TempDir() { fs::create_directories(path); }
  ~TempDir() { fs::remove_all(path); }
};

TEST(SingleInstance, ASecondLaunchHandsItsArgumentsToTheFirst) {
  TempDir dir;
  const fs::path socket = dir.path / "instance.sock";
  EXPECT_EQ(fw::forward_to_instance(socket, {}).value(), fw::ForwardOutcome::NoInstance);

  std::promise<fw::SecondLaunch> got;
  auto channel = fw::InstanceChannel::listen(socket, getuid(), [&](fw::SecondLaunch l) { got.set_value(std::move(l)); });
  ASSERT_TRUE(channel.ok()) << channel.error();
  struct stat st {};
  ASSERT_EQ(stat(socket.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  fw::SecondLaunch launch{{"--cancel", "a \"quoted\" arg"}, "/some/where"};
  EXPECT_EQ(fw::forward_to_instance(socket, launch).value(), fw::ForwardOutcome::HandedOver);
  auto received = got.get_future().get();
  EXPECT_EQ(received.args, launch.args);
  EXPECT_EQ(received.cwd, "/some/where");

  channel.value().reset();
  EXPECT_EQ(fw::forward_to_instance(socket, launch).value(), fw::ForwardOutcome::NoInstance)
      << "the socket outlived its instance";
}

// Peers that send part of a message and then nothing hold up no later launch, and each is
// dropped once its deadline has passed.
TEST(SingleInstance, StalledPeersDoNotHoldUpALaunch) {
  TempDir dir;
  const fs::path socket = dir.path / "instance.sock";
  std::promise<fw::SecondLaunch> got;
  auto channel = fw::InstanceChannel::listen(socket, getuid(), [&](fw::SecondLaunch l) { got.set_value(std::move(l)); });
  ASSERT_TRUE(channel.ok()) << channel.error();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  std::vector<int> stalled;
  for (int i = 0; i < 3; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::send(fd, "{\"args\":[", 9, MSG_NOSIGNAL), 9);
    stalled.push_back(fd);
  }
  const fw::SecondLaunch launch{{"--toggle-transcription"}, "/"};
  auto handed = fw::forward_to_instance(socket, launch);
  ASSERT_TRUE(handed.ok()) << handed.error();
  EXPECT_EQ(handed.value(), fw::ForwardOutcome::HandedOver);
  EXPECT_EQ(got.get_future().get().args, launch.args);
  for (int fd : stalled) {
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 60'000), 1) << "a stalled peer was kept";
    char c;
    EXPECT_EQ(::recv(fd, &c, 1, 0), 0);
    ::close(fd);
  }
}

TEST(SingleInstance, APeerOfAnotherUserIsRefused) {
  TempDir dir;
  const fs::path socket = dir.path / "instance.sock";
  bool called = false;
  auto channel = fw::InstanceChannel::listen(socket, getuid() + 1, [&](fw::SecondLaunch) { called = true; });
  ASSERT_TRUE(channel.ok());
  auto r = fw::forward_to_instance(socket, {{"--debug"}, "/"});
  EXPECT_FALSE(r.ok()) << "a foreign peer's hand-over was taken";
  channel.value().reset();
  EXPECT_FALSE(called);
}

TEST(SingleInstance, ItsFolderIsPrivateToTheUser) {
  TempDir dir;
  setenv("XDG_RUNTIME_DIR", dir.path.c_str(), 1);
  fs::create_directories(dir.path / "app.test");
  chmod((dir.path / "app.test").c_str(), 0755);
  auto d = fw::instance_channel_dir("app.test");
  ASSERT_TRUE(d.ok()) << d.error();
  struct stat st {};
  ASSERT_EQ(stat(d->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  fs::create_directory_symlink("/tmp", dir.path / "app.link");
  EXPECT_FALSE(fw::instance_channel_dir("app.link").ok()) << "followed a link";

  // A runtime folder that is named but missing falls back to a private folder in /tmp.
  setenv("XDG_RUNTIME_DIR", (dir.path / "missing").c_str(), 1);
  auto fallback = fw::instance_channel_dir("app.test");
  ASSERT_TRUE(fallback.ok()) << fallback.error();
  EXPECT_EQ(fallback->parent_path(), fs::temp_directory_path());
  fs::remove_all(*fallback);
  unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
