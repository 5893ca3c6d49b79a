#pragma once
// SipHash with its 128-bit output, as the embedded asset table hashes its keys (the table's
// generator and its lookup share this one definition).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace fw {

struct Hash128 {
  uint64_t h1 = 0;
  uint64_t h2 = 0;
};

namespace detail {
inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
inline void sip_round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
  v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
  v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
  v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
  v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
}
}  // namespace detail

// C compression rounds, D finalisation rounds; siphash128<1, 3> is SipHash-1-3.
template <int C, int D>
Hash128 siphash128(uint64_t k0, uint64_t k1, std::string_view data) {
  uint64_t v0 = k0 ^ 0x736f6d6570736575ULL, v1 = k1 ^ 0x646f72616e646f6dULL;
  uint64_t v2 = k0 ^ 0x6c7967656e657261ULL, v3 = k1 ^ 0x7465646279746573ULL;
  v1 ^= 0xee;
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const size_t n = data.size();
  size_t i = 0;
  auto block = [&](uint64_t m) {
    v3 ^= m;
    for (int r = 0; r < C; ++r) detail::sip_round(v0, v1, v2, v3);
    v0 ^= m;
  };
  for (; i + 8 <= n; i += 8) {
    uint64_t m = 0;
    for (int b = 0; b < 8; ++b) m |= uint64_t(p[i + b]) << (8 * b);
    block(m);
  }
  uint64_t last = uint64_t(n & 0xff) << 56;
  for (size_t b = 0; i + b < n; ++b) last |= uint64_t(p[i + b]) << (8 * b);
  block(last);
  v2 ^= 0xee;
  for (int r = 0; r < D; ++r) detail::sip_round(v0, v1, v2, v3);
  Hash128 out;
  out.h1 = v0 ^ v1 ^ v2 ^ v3;
  v1 ^= 0xdd;
  for (int r = 0; r < D; ++r) detail::sip_round(v0, v1, v2, v3);
  out.h2 = v0 ^ v1 ^ v2 ^ v3;
  return out;
}

// The three numbers the perfect-hash index works with.
struct PhfHashes {
  uint32_t g = 0;
  uint32_t f1 = 0;
  uint32_t f2 = 0;
};

inline PhfHashes phf_hashes(uint64_t key, std::string_view data) {
  Hash128 h = siphash128<1, 3>(0, key, data);
  return {static_cast<uint32_t>(h.h1 >> 32), static_cast<uint32_t>(h.h1), static_cast<uint32_t>(h.h2)};
}

inline uint32_t phf_slot(const PhfHashes& h, uint32_t d1, uint32_t d2, uint32_t slots) {
  return (d2 + h.f1 * d1 + h.f2) % slots;
}

}  // namespace fw
