#pragma once
// Clears a model's download state when its download ends in any way other than success.
#include <memory>
#include <mutex>
#include <string>

namespace tivok {

class ModelManager;

class DownloadGuard {
 public:
  DownloadGuard(ModelManager& manager, std::string model_id);
  ~DownloadGuard();
  DownloadGuard(const DownloadGuard&) = delete;
  DownloadGuard& operator=(const DownloadGuard&) = delete;

  void disarm() { disarmed_ = true; }

 private:
  ModelManager& manager_;
  std::string model_id_;
  bool disarmed_ = false;
};

}  // namespace tivok
