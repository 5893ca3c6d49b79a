#include <sys/utsname.h>

#include "fw/services.h"
#include "service_plugin.h"

namespace fw {
namespace fs = std::filesystem;
using plugins_detail::ServicePlugin;

OsInfo read_os_info() {
  OsInfo info;
  struct utsname u {};
  if (::uname(&u) == 0) {
    info.version = u.release;
    info.arch = u.machine;
    info.hostname = u.nodename;
  }
  return info;
}

std::unique_ptr<Plugin> make_os_plugin() {
  return std::make_unique<ServicePlugin>("os", [](App& app) -> Result<void> {
    app.manage(std::make_shared<OsInfo>(read_os_info()));
    return {};
  });
}

}  // namespace fw
