#pragma once
// The records of the local formatter and voice-edit servers and the formatter-model download
// slot. The servers are not built yet: creating a record starts nothing.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tivok {

struct LocalLlm {
  explicit LocalLlm(std::string pid_suffix = "") : pid_suffix(std::move(pid_suffix)) {}
  const std::string pid_suffix;  // part of the pid-file name

  // Where the running server listens, set by whoever started it; nothing while none runs.
  struct Endpoint {
    uint16_t port = 0;
    std::string api_key;
  };
  std::optional<Endpoint> endpoint() const {
    std::lock_guard<std::mutex> lock(mu_);
    return endpoint_;
  }
  void set_endpoint(std::optional<Endpoint> e) {
    std::lock_guard<std::mutex> lock(mu_);
    endpoint_ = std::move(e);
  }

 private:
  mutable std::mutex mu_;
  std::optional<Endpoint> endpoint_;
};

struct EditLlm {
  EditLlm() : server("-edit") {}
  LocalLlm server;
};

// The cancel flag of the one running formatter-model download, when there is one.
struct ModelDownloadSlot {
  std::mutex mu;
  std::optional<std::shared_ptr<std::atomic<bool>>> cancel;
};

}  // namespace tivok
