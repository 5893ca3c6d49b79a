#pragma once
// Decoding and encoding images: 8-bit red, green, blue and alpha samples, rows top to bottom.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace platform {

struct RgbaImage {
  int width = 0;
  int height = 0;
  std::string pixels;  // width * height * 4 bytes
};

// Any image format the desktop's decoder reads; the decoder's own error text on failure.
fw::Result<RgbaImage> decode_image(std::string_view bytes);
fw::Result<std::string> encode_png(const RgbaImage& image);

}  // namespace platform
