#pragma once
// The embedded web interface: every file of the built interface, Brotli-compressed into the
// executable, found through a perfect-hash index generated at build time.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace fw {

struct AssetSlot {
  const char* key;  // "/index.html", "/assets/main-XXXX.js"
  size_t key_len;
  const uint8_t* value;  // Brotli stream
  size_t value_len;
};

struct AssetDisplacement {
  uint32_t d1;
  uint32_t d2;
};

struct AssetTable {
  uint64_t hash_key = 0;
  std::span<const AssetDisplacement> displacements;
  std::span<const AssetSlot> slots;
};

// The slot of `key` (compared byte for byte), or nullptr. One hash, one comparison.
const AssetSlot* find_asset(const AssetTable& table, std::string_view key);

// The decoded bytes, or nullopt when the stored stream is corrupt or truncated.
std::optional<std::string> decode_asset(const AssetSlot& slot);

// The content type of a served file: by its leading bytes, else by the extension of `path`.
std::string asset_content_type(std::string_view path, std::string_view content);

// The policy both windows' pages are served with: scripts, styles and fonts from our own origin.
extern const char* const kAssetContentSecurityPolicy;

// Whether a window showing `page_url` may navigate to `target`: only within the page's own origin.
bool navigation_allowed(std::string_view page_url, std::string_view target);

struct AssetResponse {
  int status = 200;
  std::string content_type;
  std::string body;                 // decoded
  const AssetSlot* slot = nullptr;  // the entry served, whose stored stream a client may take as is
};

// Answers a request for `target` (its path with any query, as sent): the file, the `.html` and
// `/index.html` fall-backs, then the main page; 500 when even that is missing or a stored file is
// corrupt.
AssetResponse serve_asset(const AssetTable& table, std::string_view target);

}  // namespace fw
