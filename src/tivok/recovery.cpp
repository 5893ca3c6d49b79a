#include "tivok/recovery.h"

#include <system_error>

namespace tivok::recovery {

std::filesystem::path inflight_path(const std::filesystem::path& data_dir) {
  return data_dir / "recovery" / "inflight.wav";
}

void clear_inflight(const std::filesystem::path& data_dir) {
  std::error_code ec;
  std::filesystem::remove(inflight_path(data_dir), ec);
}

}  // namespace tivok::recovery
