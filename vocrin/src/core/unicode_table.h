#pragma once
// The generated code-point tables (unicode_table.cpp, written by tools/gen_unicode_table.py).
#include <cstddef>
#include <cstdint>

namespace vocrin::unicode {

struct CodepointRange {
  uint32_t first;  // first code point of the range
  uint16_t flags;  // category bit of every code point up to the next range's first
};

// Ascending, from U+0000; the last entry starts at U+110000 with flags 0.
extern const CodepointRange kCategoryRanges[];
extern const size_t kCategoryRangeCount;

// The White_Space code points, ascending.
extern const uint32_t kWhiteSpace[];
extern const size_t kWhiteSpaceCount;

}  // namespace vocrin::unicode
