#pragma once
// The records of the local formatter and voice-edit servers and the formatter-model download
// slot. The servers are not built yet: creating a record starts nothing.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tivok {

struct LocalLlm {
  explicit LocalLlm(std::string pid_suffix = "") : pid_suffix(std::move(pid_suffix)) {}
  const std::string pid_suffix;  // part of the pid-file name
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
