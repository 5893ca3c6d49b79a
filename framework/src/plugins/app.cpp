#include "fw/app.h"
#include "fw/services.h"

namespace fw {

void register_app_operations(App& app, std::string version) {
  app.platform_ops().add("app:version", [version = std::move(version)](App&, const Invocation&) -> Result<json> {
    return json(version);
  });
}

void register_page_only_window_operations(App& app) {
  for (const char* op : {"window:is_visible", "window:is_focused"})
    app.platform_ops().add(op, [](App&, const Invocation&) -> Result<json> { return json(true); });
}

}  // namespace fw
