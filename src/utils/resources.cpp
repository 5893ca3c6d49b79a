/*
 * Joins the relative name onto the registered folder's path without looking whether the file
 * exists.
 */
#include "utils/resources.h"

#include "fw/app.h"

namespace tivok {

fw::Result<std::filesystem::path> resolve_resource(fw::App& app, const std::string& relative) {
  auto dir = app.try_state<ResourceDir>();
  if (!dir) return fw::err("resource folder is not known");
  return dir->path / relative;
}

}  // namespace tivok
