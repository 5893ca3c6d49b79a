#pragma once
// Reading and writing caller-owned records by their own struct_size.
#include <algorithm>
#include <cstdint>
#include <cstring>

namespace vocrin {

// Writes `full` into the caller's record `dst` with at most min(dst->struct_size, sizeof(T))
// bytes, keeping the caller's struct_size.
template <class T>
void copy_out(T* dst, T full) {
  full.struct_size = dst->struct_size;
  std::memcpy(dst, &full, std::min<uint64_t>(dst->struct_size, sizeof(T)));
}

// A full-size copy of the caller's record: `defaults` overlaid with min(src->struct_size,
// sizeof(T)) bytes of `src`.
template <class T>
T copy_in(const T* src, T defaults) {
  std::memcpy(&defaults, src, std::min<uint64_t>(src->struct_size, sizeof(T)));
  return defaults;
}

}  // namespace vocrin
