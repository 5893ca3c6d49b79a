#include "fw/assets.h"

#include <brotli/decode.h>

namespace fw {

const EmbeddedAsset* find_asset(AssetTable table, std::string_view path) {
  std::string p(path);
  if (p.empty() || p.back() == '/') p += "index.html";
  for (const auto& a : table)
    if (p == a.path) return &a;
  return nullptr;
}

std::optional<std::string> decompress_asset(const EmbeddedAsset& asset) {
  std::string out(asset.size, '\0');
  size_t out_size = out.size();
  auto rc = BrotliDecoderDecompress(asset.brotli_size, asset.brotli, &out_size,
                                    reinterpret_cast<uint8_t*>(out.data()));
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || out_size != asset.size) return std::nullopt;
  return out;
}

}  // namespace fw
