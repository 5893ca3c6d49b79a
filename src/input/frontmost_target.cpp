/*
 * Takes the focused application from a managed source, which the first call creates if none is
 * there, and drops answers that cannot be a paste target.
 */
#include "input/frontmost_target.h"

#include <unistd.h>

#include <mutex>

#include "fw/app.h"

namespace tivok {

std::optional<FrontmostTarget> frontmost_target(fw::App& app) {
  auto service = app.try_state<FrontmostAppService>();
  if (!service) {
    static std::mutex mu;
    std::lock_guard lock(mu);
    // Looked up again under the lock, as another thread may have managed the service since the
    // first look.
    if (!(service = app.try_state<FrontmostAppService>())) {
      app.manage(std::make_shared<FrontmostAppService>(FrontmostAppService{platform::make_session_frontmost_app()}));
      service = app.try_state<FrontmostAppService>();
    }
  }
  if (!service || !service->source) return std::nullopt;
  auto front = service->source->frontmost();
  if (!front || front->bundle_id.empty()) return std::nullopt;
  if (front->pid == ::getpid()) return std::nullopt;
  return FrontmostTarget{front->bundle_id, front->name.empty() ? front->bundle_id : front->name};
}

}  // namespace tivok
