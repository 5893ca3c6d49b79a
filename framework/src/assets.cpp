/*
 * Turns a request target into the response for an embedded asset. serve_asset normalises the path,
 * then tries up to four table keys; each try goes through load, which finds the slot by perfect
 * hash and decompresses its Brotli bytes, and the name that matched decides the content type. A
 * missing key moves the search on to the next candidate, while damaged data ends it with status
 * 500. No decoded asset is kept between calls, so each request decodes its own copy.
 * navigation_allowed stands apart from this and compares the origins of two URLs.
 */
#include "fw/assets.h"

#include <brotli/decode.h>

#include <array>
#include <cstring>

#include "base/ascii.h"
#include "base/log.h"
#include "base/utf8.h"
#include "fw/siphash.h"

namespace fw {

namespace {

constexpr const char* kTarget = "fw::assets";
constexpr size_t kStep = 4096;

// Malformed or cut-off escapes stay as they are: "%41b" gives "Ab", while "%4" and "%zz" pass
// through unchanged. A plus sign does not become a space. The result may hold arbitrary bytes,
// which is why serve_asset repairs its UTF-8 afterwards.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_digit(s[i + 1]), lo = hex_digit(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// Invalid sequences become U+FFFD, one per offending byte.
std::string replace_invalid_utf8(const std::string& s) {
  if (is_valid_utf8(s)) return s;
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the expected length, or 0 when it cannot start a sequence. A failed
    // sequence skips one byte only, so E2 82 41 becomes two U+FFFD followed by "A".
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    if (len && i + len <= s.size() && is_valid_utf8(std::string_view(s).substr(i, len))) {
      out.append(s, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

// A match needs `bytes` exactly at `offset` from the start of the content: "WEBP" is looked for at
// 8, behind the RIFF tag and size.
struct Signature {
  size_t offset;
  std::string_view bytes;
  const char* type;
};

using namespace std::string_view_literals;

// Well-known leading bytes, tried in order.
constexpr std::array kSignatures{
    Signature{0, "\x89PNG\r\n\x1a\n"sv, "image/png"},
    Signature{0, "\xFF\xD8\xFF"sv, "image/jpeg"},
    Signature{0, "GIF87a"sv, "image/gif"},
    Signature{0, "GIF89a"sv, "image/gif"},
    Signature{8, "WEBP"sv, "image/webp"},
    Signature{0, "BM"sv, "image/bmp"},
    Signature{0, "II*\0"sv, "image/tiff"},
    Signature{0, "MM\0*"sv, "image/tiff"},
    Signature{0, "\0\0\1\0"sv, "image/vnd.microsoft.icon"},
    Signature{4, "ftypavif"sv, "image/avif"},
    Signature{4, "ftypheic"sv, "image/heif"},
    Signature{0, "wOFF"sv, "application/font-woff"},
    Signature{0, "wOF2"sv, "application/font-woff"},
    Signature{0, "\0\1\0\0\0"sv, "application/font-sfnt"},
    Signature{0, "OTTO"sv, "application/font-sfnt"},
    Signature{0, "%PDF"sv, "application/pdf"},
    Signature{0, "\0asm"sv, "application/wasm"},
    Signature{0, "PK\x03\x04"sv, "application/zip"},
    Signature{0, "\x1F\x8B"sv, "application/gzip"},
    Signature{0, "7z\xBC\xAF\x27\x1C"sv, "application/x-7z-compressed"},
    Signature{0, "\x7F" "ELF"sv, "application/x-executable"},
    Signature{0, "OggS"sv, "audio/ogg"},
    Signature{0, "fLaC"sv, "audio/x-flac"},
    Signature{0, "ID3"sv, "audio/mpeg"},
    Signature{8, "WAVE"sv, "audio/x-wav"},
    Signature{4, "ftypM4A"sv, "audio/m4a"},
    Signature{4, "ftypisom"sv, "video/mp4"},
    Signature{4, "ftypmp42"sv, "video/mp4"},
    Signature{0, "\x1A\x45\xDF\xA3"sv, "video/webm"},
    Signature{0, "SQLite format 3\0"sv, "application/vnd.sqlite3"},
};

// The length test comes first because substr throws when the offset lies past the end of short
// content.
const char* sniff(std::string_view content) {
  for (const auto& s : kSignatures)
    if (content.size() >= s.offset + s.bytes.size() && content.substr(s.offset, s.bytes.size()) == s.bytes)
      return s.type;
  return nullptr;
}

// A name without a dot counts as binary, but an extension missing from the table counts as HTML.
// Extensions are compared exactly, case included.
const char* type_by_extension(std::string_view path) {
  auto dot = path.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string_view ext = path.substr(dot + 1);
  struct Row {
    std::string_view ext;
    const char* type;
  };
  static constexpr Row rows[] = {
      {"bin", "application/octet-stream"}, {"css", "text/css"}, {"less", "text/css"},
      {"sass", "text/css"}, {"styl", "text/css"}, {"csv", "text/csv"}, {"html", "text/html"},
      {"ico", "image/vnd.microsoft.icon"}, {"js", "text/javascript"}, {"mjs", "text/javascript"},
      {"json", "application/json"}, {"jsonld", "application/ld+json"}, {"mp4", "video/mp4"},
      {"rtf", "application/rtf"}, {"svg", "image/svg+xml"}, {"txt", "text/plain"},
  };
  for (const auto& r : rows)
    if (r.ext == ext) return r.type;
  return "text/html";
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// `corrupt` is kept apart from `no` so that serve_asset stops at a damaged asset and does not fall
// back to another page.
enum class Found { no, yes, corrupt };

// `out` is written only on success, so serve_asset can pass the same response to several tries.
// The slot pointer leads into `table`, which must outlive its use.
Found load(const AssetTable& table, const std::string& key, AssetResponse& out) {
  const AssetSlot* slot = find_asset(table, key);
  if (!slot) return Found::no;
  auto bytes = decode_asset(*slot);
  if (!bytes) return Found::corrupt;
  out.body = std::move(*bytes);
  out.slot = slot;
  return Found::yes;
}

}  // namespace

// The two style hashes are the toast library's own style element (empty, then filled); the
// browser tests fail when an update of the library changes it.
const char* const kAssetContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'sha256-StEaX+se6YS7pqjzrzMIA0KaX9zF/8zAhvQXZAe5epY=' "
    "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='; font-src 'self' data:; img-src 'self' data:; "
    "media-src 'self' blob:; connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

const AssetSlot* find_asset(const AssetTable& table, std::string_view key) {
  // An empty table would make one of the modulo operations below divide by zero.
  if (table.displacements.empty() || table.slots.empty()) return nullptr;
  const PhfHashes h = phf_hashes(table.hash_key, key);
  // g picks a displacement pair, and the pair moves f1 and f2 to a slot. With g = 10 and 3 pairs,
  // pair 1 is used; if it holds d1 = 2 and d2 = 1, then f1 = 5 and f2 = 4 in 7 slots give (1 + 5 *
  // 2 + 4) % 7 = 1.
  const AssetDisplacement& d = table.displacements[h.g % table.displacements.size()];
  const AssetSlot& slot = table.slots[phf_slot(h, d.d1, d.d2, static_cast<uint32_t>(table.slots.size()))];
  // Unknown keys land on some slot as well, so only comparing the stored key tells a hit from a
  // miss.
  if (slot.key_len != key.size() || std::memcmp(slot.key, key.data(), key.size()) != 0) return nullptr;
  return &slot;
}

// Feeds the value in blocks of up to kStep bytes, 10000 bytes going in as 4096, 4096 and 1808. The
// result is none unless the stream ends exactly at the value's last byte, so an empty value fails
// too.
std::optional<std::string> decode_asset(const AssetSlot& slot) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) std::abort();
  std::string out;
  out.reserve(slot.value_len);
  std::array<uint8_t, kStep> in_buf{}, out_buf{};
  size_t fed = 0;
  size_t avail_in = 0;
  const uint8_t* next_in = in_buf.data();
  BrotliDecoderResult rc = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
  while (true) {
    // Refill only on request: when the decoder stops for lack of output space, in_buf may still
    // hold unread bytes that a refill would overwrite.
    if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
      if (fed == slot.value_len) break;  // the stream ended early
      const size_t n = std::min(kStep, slot.value_len - fed);
      std::memcpy(in_buf.data(), slot.value + fed, n);
      fed += n;
      avail_in = n;
      next_in = in_buf.data();
    }
    size_t avail_out = out_buf.size();
    uint8_t* next_out = out_buf.data();
    rc = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(out_buf.data()), out_buf.size() - avail_out);
    if (rc == BROTLI_DECODER_RESULT_SUCCESS || rc == BROTLI_DECODER_RESULT_ERROR) break;
  }
  BrotliDecoderDestroyInstance(state);
  // Bytes after the end of the stream are damage too.
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0 || fed != slot.value_len) return std::nullopt;
  return out;
}

// Content wins over the extension, so JPEG bytes named "a.png" are image/jpeg. An .svg name skips
// the sniffing.
std::string asset_content_type(std::string_view path, std::string_view content) {
  if (!ends_with(path, ".svg")) {
    const char* sniffed = sniff(content);
    if (sniffed && std::strcmp(sniffed, "text/plain") != 0) return sniffed;
  }
  return type_by_extension(path);
}

namespace {

// "scheme://host[:port]" of an absolute URL, lower-cased; empty when it has none.
std::string origin_of(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return {};
  const auto host_end = url.find_first_of("/?#", scheme_end + 3);
  std::string origin(url.substr(0, host_end));
  if (origin.size() == scheme_end + 3 || origin.find('@') != std::string::npos) return {};
  return fw::ascii_lower(origin);
}

}  // namespace

bool navigation_allowed(std::string_view page_url, std::string_view target) {
  const std::string own = origin_of(page_url);
  // Without the test for an empty origin, two URLs that both lack one would compare equal. A
  // relative target has none and is refused.
  return !own.empty() && origin_of(target) == own;
}

// "/docs/?x=1" is looked up as "/docs", "/docs.html", "/docs/index.html" and last "/index.html".
AssetResponse serve_asset(const AssetTable& table, std::string_view target) {
  // Query and fragment are cut before decoding, so an escaped "%3F" remains part of the path.
  std::string_view raw = target.substr(0, target.find_first_of("?#"));
  if (raw.empty() || raw.front() != '/') raw = {};
  if (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
  std::string path = replace_invalid_utf8(percent_decode(raw));
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }

  AssetResponse res;
  // Follows the key that matched, because the type may come from its extension: "docs" found as
  // "docs.html" is text/html, where the bare "docs" would give application/octet-stream.
  std::string served = path;
  Found found = load(table, "/" + path, res);
  if (found == Found::no) {
    served = path + ".html";
    found = load(table, "/" + served, res);
  }
  if (found == Found::no) {
    served = path + "/index.html";
    found = load(table, "/" + served, res);
  }
  if (found == Found::no) {
    log::debug(kTarget, "Asset `{}` not found; fallback to index.html", path);
    served = "index.html";
    found = load(table, "/index.html", res);
  }
  if (found == Found::corrupt) {
    log::error(kTarget, "Embedded asset `{}` is corrupt", served);
    return {500, "text/plain", "asset corrupt: " + served};
  }
  // Reached only when "/index.html" is not in the table either.
  if (found == Found::no) return {500, "text/plain", "asset not found: " + path};
  res.content_type = asset_content_type(served, res.body);
  return res;
}

}  // namespace fw
