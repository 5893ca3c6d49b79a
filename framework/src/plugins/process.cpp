#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fw/app.h"
#include "fw/kv_store.h"

#include "fw/services.h"
#include "service_plugin.h"

namespace fw {
namespace fs = std::filesystem;
using plugins_detail::ServicePlugin;

using plugins_detail::exe_path;

void ProcessControl::exit(int code) {
  KvStore::flush_all();
  app_.main_loop().quit(code);
}

Result<void> ProcessControl::restart(const std::vector<std::string>& argv) {
  std::string exe = exe_path();
  if (exe.empty()) return err("cannot find the running executable");
  KvStore::flush_all();
  std::vector<char*> args;
  args.push_back(exe.data());
  std::vector<std::string> copy(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  ::execv(exe.c_str(), args.data());
  return err("cannot restart {}: {}", exe, std::strerror(errno));
}

void ProcessControl::request_restart() {
  restart_requested_ = true;
  exit(0);
}

std::unique_ptr<Plugin> make_process_plugin() {
  return std::make_unique<ServicePlugin>("process", [](App& app) -> Result<void> {
    auto control = std::make_shared<ProcessControl>(app);
    app.manage(control);
    app.platform_ops().add("process:restart", [control](App&, const Invocation&) -> Result<json> {
      control->request_restart();
      return json(nullptr);
    });
    return {};
  });
}

}  // namespace fw
