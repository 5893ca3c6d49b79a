/*
 * Adds two platform operations for the pages: turning a name into a path inside the resource
 * folder, and opening a file there. The handlers check the shape of the arguments and take the
 * folder from managed state, then leave the decision to the two path functions, which compare
 * paths as text without reading the disk.
 */
#include "commands/resource_ops.h"

#include "fw/app.h"
#include "fw/platform_ops.h"
#include "fw/services.h"
#include "utils/resources.h"

namespace tivok {
namespace fs = std::filesystem;

fw::Result<fs::path> resource_path(const fs::path& root, const std::string& name) {
  const fs::path rel(name);
  // An empty name would give the folder itself. The root name is tested separately because on
  // Windows "C:file" has one without being absolute.
  if (name.empty() || rel.is_absolute() || rel.has_root_name()) return fw::err("{} is not a name inside the resources", name);
  // Whole components are compared: "a..b" passes, while "a/../b" is refused even though it would
  // stay inside.
  for (const auto& part : rel)
    if (part == "..") return fw::err("{} is not a name inside the resources", name);
  return (root / rel).lexically_normal();
}

bool openable_resource(const fs::path& root, const fs::path& path) {
  // Both sides are normalised, so "<root>/./LICENSE" equals "<root>/LICENSE".
  const fs::path p = path.lexically_normal();
  for (const char* name : {"NOTICE.md", "LICENSE"})
    if (p == (root / name).lexically_normal()) return true;
  return false;
}

namespace {

fw::Result<fs::path> root_of(fw::App& app) {
  auto dir = app.try_state<ResourceDir>();
  if (!dir) return fw::err("resource folder is not known");
  return dir->path;
}

}  // namespace

void register_resource_operations(fw::App& app) {
  app.platform_ops().add("path:resolve_directory", [](fw::App& a, const fw::Invocation& inv) -> fw::Result<fw::json> {
    const auto& args = inv.args;
    // A missing "directory" reads as null here, which differs from "Resource" and is refused too.
    if (!args.is_object() || args.value("directory", fw::json()) != "Resource") return fw::err("only the Resource folder is known");
    if (!args.contains("path") || !args["path"].is_string()) return fw::err("path must be a text");
    FW_TRY_ASSIGN(fs::path root, root_of(a));
    FW_TRY_ASSIGN(fs::path p, resource_path(root, args["path"].get<std::string>()));
    return fw::json(p.string());
  });
  app.platform_ops().add("opener:open_path", [](fw::App& a, const fw::Invocation& inv) -> fw::Result<fw::json> {
    if (!inv.args.is_object() || !inv.args.contains("path") || !inv.args["path"].is_string()) return fw::err("path must be a text");
    FW_TRY_ASSIGN(fs::path root, root_of(a));
    const fs::path path(inv.args["path"].get<std::string>());
    // Decided before the opener is fetched, so a refused path never reaches it.
    if (!openable_resource(root, path)) return fw::err("Opening {} is not allowed", path.string());
    auto opener = a.try_state<fw::Opener>();
    if (!opener) return fw::err("no opener");
    FW_TRY(opener->open_path(path));
    return fw::json(nullptr);
  });
}

}  // namespace tivok
