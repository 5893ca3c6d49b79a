#pragma once
// The embedded web assets: each file of the built interface, brotli-compressed into the executable.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace fw {

struct EmbeddedAsset {
  const char* path;  // "/index.html", "/assets/main.js"
  const char* mime;
  const uint8_t* brotli;
  size_t brotli_size;
  size_t size;  // uncompressed
};

using AssetTable = std::span<const EmbeddedAsset>;

// The asset for a request path: "/" and directories map to their "index.html".
const EmbeddedAsset* find_asset(AssetTable table, std::string_view path);

// The uncompressed bytes, or nullopt when the stored data is corrupt.
std::optional<std::string> decompress_asset(const EmbeddedAsset& asset);

}  // namespace fw
