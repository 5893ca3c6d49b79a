#include "platform/frontmost_app.h"

namespace platform {

std::optional<FrontmostApp> FakeFrontmostApp::frontmost() {
  std::lock_guard lock(mu_);
  ++queries_;
  return app_;
}

void FakeFrontmostApp::set(std::optional<FrontmostApp> app) {
  std::lock_guard lock(mu_);
  app_ = std::move(app);
}

int FakeFrontmostApp::queries() const {
  std::lock_guard lock(mu_);
  return queries_;
}

}  // namespace platform
