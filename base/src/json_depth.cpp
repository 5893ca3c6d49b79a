/*
 * Measures bracket nesting in one pass without parsing or recursion, stopping at the first bracket
 * past the limit: with a limit of 2, "[[]]" passes and "[[[" does not.
 */
#include "base/json_depth.h"

namespace fw {

bool json_depth_exceeds(std::string_view text, size_t max_depth) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      // Skips the escaped character, so \" does not end the string.
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > max_depth) return true;
        break;
      case ']':
      case '}':
        // Stray closing brackets never take the depth below zero.
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return false;
}

}  // namespace fw
