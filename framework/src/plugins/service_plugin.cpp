#include "service_plugin.h"

#include <unistd.h>

#include <climits>

namespace fw::plugins_detail {

std::string exe_path() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  buf[n] = '\0';
  return buf;
}

}  // namespace fw::plugins_detail
