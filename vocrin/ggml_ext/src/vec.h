#pragma once
// 16-float vectors through the compiler's vector extension (AVX-512 registers where there are
// any, pairs of AVX registers or NEON quads elsewhere) and the few functions the kernels need.
#include <cstdint>
#include <cstring>

#if defined(__AVX512F__) || defined(__AVX__) || defined(__F16C__)
#include <immintrin.h>
#endif

namespace vocrin::ggml_ext {

typedef float v16 __attribute__((vector_size(64)));
typedef int32_t i16v __attribute__((vector_size(64)));
constexpr int kLanes = 16;

// Every lane x (written out: v16{} + x would cost a scalar addition first).
inline v16 splat(float x) { return v16{x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x}; }
inline v16 load(const float* p) {
  v16 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store(float* p, v16 v) { std::memcpy(p, &v, sizeof v); }

// 8-float vectors: one AVX register, for the blocks of machines without AVX-512 (their sixteen
// registers hold half as many 16-float accumulators).
typedef float v8 __attribute__((vector_size(32)));
inline v8 splat8(float x) { return v8{x, x, x, x, x, x, x, x}; }
inline v8 load8(const float* p) {
  v8 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store8(float* p, v8 v) { std::memcpy(p, &v, sizeof v); }

#if !defined(__AVX512F__) && defined(__AVX__)
// Selections of 16 lanes through the two AVX halves (the compiler makes a 16-lane selection a
// scalar loop there); each gives what the plain selection gives, unordered compares included.
template <typename F>
inline v16 halves(v16 a, v16 b, v16 c, F f) {
  __m256 x[2], y[2], z[2];
  std::memcpy(x, &a, sizeof a);
  std::memcpy(y, &b, sizeof b);
  std::memcpy(z, &c, sizeof c);
  x[0] = f(x[0], y[0], z[0]);
  x[1] = f(x[1], y[1], z[1]);
  std::memcpy(&a, x, sizeof a);
  return a;
}
inline v16 vmax(v16 a, v16 b) {
  return halves(a, b, b, [](__m256 x, __m256 y, __m256) { return _mm256_max_ps(x, y); });  // x > y ? x : y
}
inline v16 vmin(v16 a, v16 b) {
  return halves(a, b, b, [](__m256 x, __m256 y, __m256) { return _mm256_min_ps(x, y); });  // x < y ? x : y
}
// x < 0 ? a : b
inline v16 if_negative(v16 x, v16 a, v16 b) {
  return halves(x, a, b, [](__m256 v, __m256 y, __m256 n) {
    return _mm256_blendv_ps(n, y, _mm256_cmp_ps(v, _mm256_setzero_ps(), _CMP_LT_OQ));
  });
}
// Eight-lane forms for the kernels that keep their values in AVX registers (the 16-lane ones pass
// through memory there).
inline v8 vmax8(v8 a, v8 b) {
  __m256 x, y;
  std::memcpy(&x, &a, sizeof a);
  std::memcpy(&y, &b, sizeof b);
  x = _mm256_max_ps(x, y);  // x > y ? x : y
  std::memcpy(&a, &x, sizeof a);
  return a;
}
#else
inline v16 vmax(v16 a, v16 b) { return a > b ? a : b; }
inline v16 vmin(v16 a, v16 b) { return a < b ? a : b; }
inline v16 if_negative(v16 x, v16 a, v16 b) { return x < 0 ? a : b; }
inline v8 vmax8(v8 a, v8 b) { return a > b ? a : b; }
#endif

// 1 / x to about 14 bits (a Newton step from it gives full precision); the division elsewhere.
inline v16 vrcp(v16 x) {
#ifdef __AVX512F__
  const __m512 xv = reinterpret_cast<__m512>(x);
  return reinterpret_cast<v16>(_mm512_mask_rcp14_ps(xv, 0xffff, xv));  // (masked: see vexp2_nonpositive)
#else
  return splat(1.0f) / x;
#endif
}

// e^x for x <= 88.7; values below -87.3 give about 1e-38 (relative error about 2e-7).
inline v16 vexp(v16 x) {
  x = vmin(vmax(x, splat(-87.3f)), splat(88.7f));
  const v16 magic = splat(12582912.0f);  // 1.5 * 2^23: adding it rounds to an integer
  const v16 nf = x * splat(1.44269504f) + magic;
  v16 n = nf - magic;
  const v16 r = x - n * splat(0.693359375f) - n * splat(-2.12194440e-4f);
  v16 p = splat(1.0f / 720);
  p = p * r + splat(1.0f / 120);
  p = p * r + splat(1.0f / 24);
  p = p * r + splat(1.0f / 6);
  p = p * r + splat(0.5f);
  p = p * r + splat(1.0f);
  p = p * r + splat(1.0f);
  i16v bits;
  std::memcpy(&bits, &nf, sizeof bits);
  bits = (bits - 0x4B400000 + 127) << 23;  // 2^n
  v16 scale;
  std::memcpy(&scale, &bits, sizeof scale);
  return p * scale;
}

// 2^x for x <= 0 (below -126 it gives zero or a subnormal; relative error about 3e-7 above).
inline v16 vexp2_nonpositive(v16 x) {
  x = vmax(x, splat(-150.0f));
#ifdef __AVX512F__
  // (the masked forms with every lane set: the plain ones start from an undefined register)
  const __m512 xv = reinterpret_cast<__m512>(x);
  const __m512 n = _mm512_mask_roundscale_ps(xv, 0xffff, xv, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  const v16 r = x - reinterpret_cast<v16>(n);
#else
  const v16 magic = splat(12582912.0f);  // 1.5 * 2^23: adding it rounds to an integer
  const v16 nf = x + magic;
  const v16 r = x - (nf - magic);
#endif
  // 2^r on [-1/2, 1/2]: the polynomial through the Chebyshev nodes
  v16 p = splat(1.3390863e-3f);
  p = p * r + splat(9.6760318e-3f);
  p = p * r + splat(5.5503570e-2f);
  p = p * r + splat(2.4022107e-1f);
  p = p * r + splat(6.9314718e-1f);
  p = p * r + splat(1.0000001f);
#ifdef __AVX512F__
  const __m512 pv = reinterpret_cast<__m512>(p);
  return reinterpret_cast<v16>(_mm512_mask_scalef_ps(pv, 0xffff, pv, n));
#else
  // 2^n in two factors, so that n down to -150 stays representable
  i16v bits;
  std::memcpy(&bits, &nf, sizeof bits);
  const i16v n = bits - 0x4B400000, half = n >> 1;
  const i16v b1 = (half + 127) << 23, b2 = (n - half + 127) << 23;
  v16 s1, s2;
  std::memcpy(&s1, &b1, sizeof s1);
  std::memcpy(&s2, &b2, sizeof s2);
  return p * s1 * s2;
#endif
}

#ifndef __AVX512F__
typedef int32_t i8v __attribute__((vector_size(32)));

// 2^x as p * 2^n for an x already clamped: n the integer nearest x, p the polynomial of the rest.
inline v8 exp2_poly8(v8 x, i8v& n) {
  const v8 magic = splat8(12582912.0f);  // 1.5 * 2^23: adding it rounds to an integer
  const v8 nf = x + magic;
  const v8 r = x - (nf - magic);
  v8 p = splat8(1.3390863e-3f);
  p = p * r + splat8(9.6760318e-3f);
  p = p * r + splat8(5.5503570e-2f);
  p = p * r + splat8(2.4022107e-1f);
  p = p * r + splat8(6.9314718e-1f);
  p = p * r + splat8(1.0000001f);
  i8v bits;
  std::memcpy(&bits, &nf, sizeof bits);
  n = bits - 0x4B400000;
  return p;
}

// 2^n for a normal exponent n.
inline v8 pow2_8(i8v n) {
  const i8v b = (n + 127) << 23;
  v8 s;
  std::memcpy(&s, &b, sizeof s);
  return s;
}

// vexp2_nonpositive for eight lanes: the same operations, so the same values lane by lane.
inline v8 vexp2_nonpositive8(v8 x) {
  i8v n;
  const v8 p = exp2_poly8(vmax8(x, splat8(-150.0f)), n);
  const i8v half = n >> 1;
  return p * pow2_8(half) * pow2_8(n - half);
}

// 2^x for x <= 0 with one scale factor: below -125 it gives 2^-125 or so, nothing beside the
// maximum's 1 in a sum, and no subnormal values.
inline v8 exp2_score8(v8 x) {
  i8v n;
  const v8 p = exp2_poly8(vmax8(x, splat8(-125.0f)), n);
  return p * pow2_8(n);
}
#endif

// The sum of the lanes (halves added pairwise).
inline float hsum(v16 v) {
  typedef float v8 __attribute__((vector_size(32)));
  typedef float v4 __attribute__((vector_size(16)));
  const v8 a = __builtin_shufflevector(v, v, 0, 1, 2, 3, 4, 5, 6, 7) +
               __builtin_shufflevector(v, v, 8, 9, 10, 11, 12, 13, 14, 15);
  const v4 b = __builtin_shufflevector(a, a, 0, 1, 2, 3) + __builtin_shufflevector(a, a, 4, 5, 6, 7);
  return (b[0] + b[2]) + (b[1] + b[3]);
}

// Sixteen half-precision values (IEEE binary16 bits) as floats.
inline v16 load_half16(const uint16_t* p) {
#ifdef __AVX512F__
  __m256i h;
  std::memcpy(&h, p, sizeof h);
  return reinterpret_cast<v16>(_mm512_mask_cvtph_ps(_mm512_setzero_ps(), 0xffff, h));
#elif defined(__F16C__)
  __m128i lo, hi;
  std::memcpy(&lo, p, sizeof lo);
  std::memcpy(&hi, p + 8, sizeof hi);
  const __m256 a = _mm256_cvtph_ps(lo), b = _mm256_cvtph_ps(hi);
  v16 v;
  std::memcpy(&v, &a, sizeof a);
  std::memcpy(reinterpret_cast<char*>(&v) + sizeof a, &b, sizeof b);
  return v;
#else
  v16 v;
  for (int i = 0; i < kLanes; ++i) {
    const uint32_t h = p[i], sign = (h & 0x8000u) << 16, e = (h >> 10) & 0x1f, m = h & 0x3ff;
    uint32_t bits;
    if (e == 0x1f) bits = sign | 0x7f800000u | (m << 13);
    else if (e != 0) bits = sign | ((e + 112) << 23) | (m << 13);
    else if (m == 0) bits = sign;
    else {
      const float sub = float(m) * 0x1p-24f;
      std::memcpy(&bits, &sub, sizeof bits);
      bits |= sign;
    }
    float f;
    std::memcpy(&f, &bits, sizeof f);
    v[i] = f;
  }
  return v;
#endif
}

// Sixteen weights as floats, whether stored as F32 or as F16.
inline v16 load16(const float* p) { return load(p); }
inline v16 load16(const uint16_t* p) { return load_half16(p); }

inline float hmax(v16 v) {
  float m = v[0];
  for (int i = 1; i < kLanes; ++i) m = v[i] > m ? v[i] : m;
  return m;
}

// `f(in, out)` on each whole vector of the n floats at x into y, the threads taking whole vectors
// in turn; the last, partial vector goes through a zeroed buffer.
template <typename F>
inline void map_vectors(const float* x, float* y, int64_t n, int ith, int nth, F&& f) {
  const int64_t vecs = (n + kLanes - 1) / kLanes;
  const int64_t v0 = vecs * ith / nth, v1 = vecs * (ith + 1) / nth;
  for (int64_t i = v0; i < v1; ++i) {
    const int64_t at = i * kLanes;
    if (at + kLanes <= n) {
      f(x + at, y + at);
    } else {
      float buf[kLanes] = {};
      for (int64_t j = at; j < n; ++j) buf[j - at] = x[j];
      f(buf, buf);
      for (int64_t j = at; j < n; ++j) y[j] = buf[j - at];
    }
  }
}

}  // namespace vocrin::ggml_ext
