#pragma once
// A nesting bound for JSON read from outside (request bodies, stored documents), checked on the
// text before any parse or recursive copy can run out of stack.
#include <cstddef>
#include <string_view>

namespace fw {

inline constexpr std::size_t kJsonMaxDepth = 256;

// True when arrays and objects in `text` nest deeper than `limit`; brackets inside strings do not
// count. The text need not be valid JSON.
inline bool json_depth_exceeds(std::string_view text, std::size_t limit = kJsonMaxDepth) {
  std::size_t depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > limit) return true;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return false;
}

}  // namespace fw
