#include "shell/updater_config.h"

#include <sys/utsname.h>

#include <cstdlib>

#include "base/log.h"
#include "fw/update_transfer.h"
#include "gen/update_check.h"
#include "log_target.h"

namespace tivok {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

fw::UpdaterConfig updater_config(const AppContext& context) {
  fw::UpdaterConfig c;
  const auto& updater = context.config.plugins.at("updater");
  c.endpoint = updater.at("endpoints").at(0).get<std::string>();
  c.public_key = updater.at("pubkey").get<std::string>();
  c.current_version = context.config.version;
  c.release_name = context.config.main_binary_name;
  struct utsname u {};
  c.target = std::string("linux-") + (::uname(&u) == 0 ? u.machine : "x86_64");
  std::error_code ec;
  c.install_path = std::filesystem::read_symlink("/proc/self/exe", ec);
  const std::string local = env("TIVOK_UPDATE_ENDPOINT");
  if (fw::loopback_http_address(local)) {
    c.endpoint = local;
    if (auto key = env("TIVOK_UPDATE_PUBKEY"); !key.empty()) c.public_key = key;
    if (auto target = env("TIVOK_UPDATE_TARGET"); !target.empty()) c.install_path = target;
    fw::log::info(TIVOK_LOG_ROOT, "Update checks go to {}", c.endpoint);
  } else if (!local.empty()) {
    fw::log::warn(TIVOK_LOG_ROOT, "Ignoring TIVOK_UPDATE_ENDPOINT: only a loopback address is accepted");
  }
  c.fetch_manifest = fetch_update_manifest;
  c.verify = verify_minisign;
  c.newer = semantic_version_newer;
  return c;
}

}  // namespace tivok
