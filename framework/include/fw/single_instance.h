#pragma once
// One interactive instance per user. The first launch listens on a Unix socket in a folder of its
// own (mode 0700) under $XDG_RUNTIME_DIR; a later launch connects, hands over its arguments and
// working directory, and ends with status 0. The first instance accepts a hand-over only from a
// peer of its own user id (SO_PEERCRED).
#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fw/plugin.h"
#include "base/result.h"

namespace fw {

struct SecondLaunch {
  std::vector<std::string> args;
  std::string cwd;
};

// The listening end.
class InstanceChannel {
 public:
  using Handler = std::function<void(SecondLaunch)>;
  // Binds `socket` (replacing a stale one) and serves hand-overs from `allowed_uid` on a thread.
  static Result<std::unique_ptr<InstanceChannel>> listen(const std::filesystem::path& socket, uid_t allowed_uid,
                                                         Handler handler);
  ~InstanceChannel();

 private:
  InstanceChannel() = default;
  void serve();
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  uid_t allowed_uid_ = 0;
  Handler handler_;
  std::filesystem::path path_;
  std::thread thread_;
};

enum class ForwardOutcome { NoInstance, HandedOver };

// Connects to a running instance and hands `launch` over. NoInstance when nobody listens.
Result<ForwardOutcome> forward_to_instance(const std::filesystem::path& socket, const SecondLaunch& launch);

// $XDG_RUNTIME_DIR/<app_id>, created with mode 0700 and checked to be ours (not a link, our
// owner, no access for others). Without $XDG_RUNTIME_DIR: /tmp/<app_id>-<uid>, checked the same way.
Result<std::filesystem::path> instance_channel_dir(const std::string& app_id);

// The single-instance plugin: forwards and ends the process with status 0 when an instance runs,
// else listens and runs `on_second` on the main thread for each later launch.
std::unique_ptr<Plugin> make_single_instance_plugin(std::string app_id, SecondLaunch self,
                                                    std::function<void(App&, SecondLaunch)> on_second);

}  // namespace fw
