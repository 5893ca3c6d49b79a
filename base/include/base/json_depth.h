#pragma once
// A bound on the nesting of JSON documents, checked on the text before it is parsed, so that no
// recursive copy, comparison or dump ever meets a document deeper than the bound.
#include <cstddef>
#include <string_view>

namespace fw {

inline constexpr size_t kMaxJsonDepth = 256;

// True when arrays and objects in `text` nest deeper than `max_depth`. Brackets inside strings do
// not count; the text need not be valid JSON.
bool json_depth_exceeds(std::string_view text, size_t max_depth = kMaxJsonDepth);

}  // namespace fw
