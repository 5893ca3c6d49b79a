#include "core/names.h"

#include <cstdio>

namespace vocrin {

std::string layer_tensor_name(const char* block, int layer, const char* leaf) {
  char prefix[96];
  std::snprintf(prefix, sizeof prefix, block, layer);
  return std::string(prefix) + leaf;
}

}  // namespace vocrin
