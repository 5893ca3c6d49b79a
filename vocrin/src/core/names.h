#pragma once
// The one helper for the families' layer tensor names.
#include <string>

namespace vocrin {

// `block` (a pattern with the layer index, such as "enc.blocks.%d.") with `layer`, then `leaf`.
std::string layer_tensor_name(const char* block, int layer, const char* leaf);

}  // namespace vocrin
