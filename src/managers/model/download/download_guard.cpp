/*
 * On destruction, unless disarmed, clears the model's downloading flag and then erases its token.
 */
#include "managers/model/download/download_guard.h"

#include "managers/model/model_manager.h"

namespace tivok {

DownloadGuard::DownloadGuard(ModelManager& manager, std::string model_id)
    : manager_(manager), model_id_(std::move(model_id)) {}

DownloadGuard::~DownloadGuard() {
  if (disarmed_) return;
  {
    // Released at the end of this block, so the two manager locks are not held together.
    std::lock_guard lock(manager_.available_models_mu);
    auto it = manager_.available_models.find(model_id_);
    if (it != manager_.available_models.end()) it->second.is_downloading = false;
  }
  std::lock_guard lock(manager_.active_downloads->mu);
  manager_.active_downloads->tokens.erase(model_id_);
}

}  // namespace tivok
