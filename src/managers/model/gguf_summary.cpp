/*
 * Pulls a handful of metadata values from the start of a GGUF file without loading the rest.
 * read_gguf_metadata reads a window of bytes and passes it to parse_head, which walks the
 * key/value pairs with a Cursor, keeps the collected keys and skips the others; summarize turns
 * what was kept into the summary. The parser reports trouble by exception: NeedMore leads to a
 * larger window and a fresh parse from the first byte, while Invalid ends in the empty summary.
 */
#include "managers/model/gguf_summary.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <string_view>
#include <variant>

namespace tivok {
namespace {

constexpr size_t kFirstWindow = 65536;
constexpr size_t kMaxWindow = 16777216;
constexpr uint64_t kMaxPairs = 1000000;
constexpr uint64_t kMaxString = 67108864;
constexpr uint64_t kMaxArray = 16777216;
// Applies to arrays that are kept; an array that is merely skipped may have up to kMaxArray
// elements.
constexpr uint64_t kMaxStoredArray = 4096;

// The order is the file's own type numbering, from U8 = 0 through STRING = 8 and ARRAY = 9 to F64
// = 12, so entries must not be moved or inserted.
enum : uint32_t { U8, I8, U16, I16, U32, I32, F32, BOOL, STRING, ARRAY, U64, I64, F64 };

// parse_head stops as soon as it holds this many distinct keys, so a key added here that files
// rarely carry makes it read through all the pairs.
constexpr std::array<std::string_view, 7> kCollected = {
    "general.architecture",     "general.name",             "stt.variant",
    "general.languages",        "stt.capability.streaming", "stt.capability.translate",
    "stt.capability.lang_detect"};

constexpr std::array<std::string_view, 21> kSpeechArchitectures = {
    "whisper",    "qwen3_asr", "voxtral",        "voxtral_realtime", "cohere",     "cohere_asr",
    "canary",     "canary_qwen", "moonshine",    "moonshine_streaming", "sensevoice", "gigaam",
    "granite",    "granite_speech", "granite_nar", "granite_speech_nar", "funasr_nano", "medasr",
    "sortformer", "parakeet",  "moss"};

// Zero stands for a type without a fixed width: a string, an array or an unknown number. Callers
// use it as the test for that.
size_t fixed_size(uint32_t type) {
  switch (type) {
    case U8: case I8: case BOOL: return 1;
    case U16: case I16: return 2;
    case U32: case I32: case F32: return 4;
    case U64: case I64: case F64: return 8;
    default: return 0;
  }
}

struct Value {
  uint32_t type = 0;
  // Signed values are not sign-extended and floats stay as their raw bit pattern, which is enough
  // for the test against zero in flag().
  uint64_t bits = 0;  // scalars, as read
  std::string text;   // STRING
  std::vector<Value> items;  // ARRAY
  uint32_t element_type = 0;
};

struct Invalid {};
struct NeedMore {
  // An absolute offset from the start of the file, not the number of bytes lacking, so it can
  // serve directly as the next window size.
  uint64_t upto;
};

// Cursor over the bytes read; throws NeedMore or Invalid.
class Cursor {
 public:
  explicit Cursor(std::string_view bytes) : bytes_(bytes) {}

  // Checks without moving the position. At position 65530 in a window of 65536 bytes, a request
  // for 10 bytes throws NeedMore with 65540.
  void need(uint64_t n) {
    uint64_t end = pos_ + n;
    if (end < pos_) throw Invalid{};  // length overflow
    if (end > bytes_.size()) throw NeedMore{end};
  }
  void skip(uint64_t n) {
    need(n);
    pos_ += n;
  }
  uint64_t uint(size_t width) {
    need(width);
    uint64_t v = 0;
    // Assembles the number from little-endian bytes whatever the host's byte order: 03 00 00 00
    // gives 3. The width must not exceed 8.
    for (size_t i = 0; i < width; ++i) v |= uint64_t(uint8_t(bytes_[pos_ + i])) << (8 * i);
    pos_ += width;
    return v;
  }
  uint64_t string_length() {
    uint64_t n = uint(8);
    if (n > kMaxString) throw Invalid{};  // string length too large
    return n;
  }
  std::string string() {
    uint64_t n = string_length();
    need(n);
    std::string s(bytes_.substr(pos_, n));
    pos_ += n;
    return s;
  }
  uint64_t pos() const { return pos_; }

 private:
  std::string_view bytes_;
  uint64_t pos_ = 0;
};

// Invalid UTF-8 sequences become U+FFFD.
std::string lossy_utf8(const std::string& s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    // The lead byte sets the sequence length; 0 marks a byte that cannot start a sequence, such as
    // a stray continuation byte.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len > 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) ok = (uint8_t(s[i + k]) & 0xC0) == 0x80;
    if (ok && len > 1) {
      // Keeps the payload bits of the lead byte: for a length of 2 the mask is 0xFF >> 3 = 0x1F,
      // for 3 it is 0x0F and for 4 it is 0x07.
      uint32_t cp = c & (0xFF >> (len + 1));
      for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (uint8_t(s[i + k]) & 0x3F);
      static constexpr uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
      // Refuses overlong forms, surrogates and values past the Unicode range. C0 80, for example,
      // decodes to 0, below the minimum of 0x80 for two bytes.
      ok = cp >= kMin[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (ok) {
      out.append(s, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Moves on by a single byte so that valid text right after the damage survives: E2 82 41
      // becomes two replacement characters followed by "A".
      ++i;
    }
  }
  return out;
}

// Must consume exactly the bytes parse_value would for the same type, or the next key would be
// read from the wrong place. It copies nothing, but skipped bytes still have to lie within the
// window.
void skip_value(Cursor& c, uint32_t type) {
  if (size_t n = fixed_size(type)) return c.skip(n);
  if (type == STRING) return c.skip(c.string_length());
  if (type != ARRAY) throw Invalid{};  // unknown value type
  uint32_t element = uint32_t(c.uint(4));
  uint64_t count = c.uint(8);
  if (element == ARRAY) throw Invalid{};  // nested arrays are not allowed
  if (count > kMaxArray) throw Invalid{};  // array length too large
  if (size_t n = fixed_size(element)) {
    return c.skip(count * n);  // count <= 2^24, so no overflow
  }
  if (element != STRING) throw Invalid{};  // unknown array element type
  for (uint64_t i = 0; i < count; ++i) c.skip(c.string_length());
}

Value parse_value(Cursor& c, uint32_t type) {
  Value v;
  v.type = type;
  if (size_t n = fixed_size(type)) {
    v.bits = c.uint(n);
  } else if (type == STRING) {
    v.text = c.string();
  } else if (type == ARRAY) {
    v.element_type = uint32_t(c.uint(4));
    uint64_t count = c.uint(8);
    if (v.element_type == ARRAY) throw Invalid{};
    if (count > kMaxArray) throw Invalid{};
    if (count > kMaxStoredArray) throw Invalid{};  // stored array length too large
    // Refuses an unknown element type even when the array is empty and no element would be parsed.
    // Since nested arrays are refused too, the recursion below goes one level deep at most.
    if (v.element_type > F64) throw Invalid{};
    v.items.reserve(count);
    for (uint64_t i = 0; i < count; ++i) v.items.push_back(parse_value(c, v.element_type));
  } else {
    throw Invalid{};  // unknown value type
  }
  return v;
}

using Stored = std::map<std::string, Value, std::less<>>;

// Complete: the stored values. Otherwise Invalid or NeedMore is thrown.
Stored parse_head(std::string_view bytes) {
  Cursor c(bytes);
  c.need(4);
  if (bytes.substr(0, 4) != "GGUF") throw Invalid{};
  c.skip(4);
  uint64_t version = c.uint(4);
  if (version != 2 && version != 3) throw Invalid{};
  c.uint(8);  // tensor count
  uint64_t pairs = c.uint(8);
  if (pairs > kMaxPairs) throw Invalid{};
  Stored stored;
  for (uint64_t i = 0; i < pairs; ++i) {
    std::string key = lossy_utf8(c.string());
    uint32_t type = uint32_t(c.uint(4));
    if (std::find(kCollected.begin(), kCollected.end(), key) != kCollected.end()) {
      // A repeated key overwrites the earlier value and does not raise the size, so the early exit
      // below counts distinct keys. That exit spares reading whatever large values follow.
      stored[key] = parse_value(c, type);
      if (stored.size() == kCollected.size()) break;
    } else {
      skip_value(c, type);
    }
  }
  return stored;
}

// None means that the file does not say, which differs from a stored false. Writers may use a
// boolean or one of the listed integer types; a value of another type counts as absent.
std::optional<bool> flag(const Stored& s, std::string_view key) {
  auto it = s.find(key);
  if (it == s.end()) return std::nullopt;
  const Value& v = it->second;
  switch (v.type) {
    case BOOL: case U8: case I8: case U32: case I32: return v.bits != 0;
    default: return std::nullopt;
  }
}

std::optional<std::string> text(const Stored& s, std::string_view key) {
  auto it = s.find(key);
  if (it == s.end() || it->second.type != STRING) return std::nullopt;
  return lossy_utf8(it->second.text);
}

GgufSummary summarize(const Stored& s) {
  GgufSummary out;
  out.name = text(s, "general.name");
  out.architecture = text(s, "general.architecture");
  if (auto it = s.find(std::string_view("general.languages")); it != s.end() && it->second.type == ARRAY) {
    const auto& items = it->second.items;
    // An empty array passes this test as well and yields an empty list rather than none.
    if (std::all_of(items.begin(), items.end(), [](const Value& v) { return v.type == STRING; })) {
      std::vector<std::string> langs;
      for (const auto& v : items) langs.push_back(lossy_utf8(v.text));
      out.languages = std::move(langs);
    }
  }
  out.streaming = flag(s, "stt.capability.streaming");
  out.translate = flag(s, "stt.capability.translate");
  out.lang_detect = flag(s, "stt.capability.lang_detect");
  bool recognised = out.architecture && std::find(kSpeechArchitectures.begin(), kSpeechArchitectures.end(),
                                                  *out.architecture) != kSpeechArchitectures.end();
  // Also true when the architecture is missing. Only the empty summary of an unreadable file
  // leaves this field unset.
  out.architecture_unrecognized = !recognised;
  return out;
}

// Reads up to `window` bytes; none on an open or read error.
std::optional<std::string> read_window(const std::filesystem::path& path, size_t window) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string buf(window, '\0');
  size_t got = 0;
  // One read may return fewer bytes than asked for, so the loop goes on until the window is full
  // or the file ends. A buffer shorter than the window therefore tells the caller that the end was
  // reached.
  while (got < window) {
    ssize_t n = ::read(fd, buf.data() + got, window - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    got += size_t(n);
  }
  ::close(fd);
  buf.resize(got);
  return buf;
}

}  // namespace

GgufSummary read_gguf_metadata(const std::filesystem::path& path) {
  size_t window = kFirstWindow;
  for (;;) {
    auto bytes = read_window(path, window);
    if (!bytes) return {};
    try {
      return summarize(parse_head(*bytes));
    } catch (const Invalid&) {
      return {};
    } catch (const NeedMore& more) {
      // The whole file is already in memory, so a larger window could not supply the bytes asked
      // for.
      if (bytes->size() < window) return {};
      // At least doubles the window, or jumps to the offset needed: from 65536, a need of 70000
      // gives 131072 and a need of 200000 gives 200000. Once the window stands at kMaxWindow it
      // can no longer grow, and the check below ends the loop.
      uint64_t next = std::min<uint64_t>(std::max<uint64_t>(uint64_t(window) * 2, more.upto), kMaxWindow);
      if (next <= window) return {};
      window = size_t(next);
    }
  }
}

}  // namespace tivok
