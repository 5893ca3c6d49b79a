#pragma once
// GELU with the error function on sixteen values: x * Phi(x), with erfc(z) = P(z)^-16 for
// z = |x| / sqrt 2 and P(z) = 1 + a1 z + ... + a6 z^6 (absolute error of the erf below 3e-7). No
// exponential and no division: a reciprocal estimate and one Newton step.
#include "ggml_ext/linear.h"
#include "vec.h"

namespace vocrin::ggml_ext {

#ifndef __AVX512F__
// The same on eight values in one AVX register (the 16-lane form passes through memory there).
inline v8 gelu8(v8 x) {
#ifndef __AVX__
  const v8 z0 = x < splat8(0.0f) ? -x : x, z = z0 < splat8(10.0f) ? z0 : splat8(10.0f);
#else
  __m256 xv;
  std::memcpy(&xv, &x, sizeof x);
  const __m256 neg = _mm256_cmp_ps(xv, _mm256_setzero_ps(), _CMP_LT_OQ);
  __m256 zv = _mm256_blendv_ps(xv, _mm256_sub_ps(_mm256_setzero_ps(), xv), neg);
  zv = _mm256_min_ps(zv, _mm256_set1_ps(10.0f));  // z < 10 ? z : 10
  v8 z;
  std::memcpy(&z, &zv, sizeof z);
#endif
  v8 p = splat8(0.0000430638f / 8.0f);
  p = p * z + splat8(0.0002765672f / 5.656854249f);
  p = p * z + splat8(0.0001520143f / 4.0f);
  p = p * z + splat8(0.0092705272f / 2.828427125f);
  p = p * z + splat8(0.0422820123f / 2.0f);
  p = p * z + splat8(0.0705230784f / 1.414213562f);
  p = p * z + splat8(1.0f);
  p = p * p;
  p = p * p;
  p = p * p;
  p = p * p;
  const v8 t = splat8(1.0f) / p;
  const v8 h = (t * splat8(0.5f)) * (splat8(2.0f) - p * t);
#ifndef __AVX__
  return x * (x < splat8(0.0f) ? h : splat8(1.0f) - h);
#else
  const v8 hi = splat8(1.0f) - h;
  __m256 hv, hiv;
  std::memcpy(&hv, &h, sizeof h);
  std::memcpy(&hiv, &hi, sizeof hi);
  const __m256 sel = _mm256_blendv_ps(hiv, hv, neg);
  v8 r;
  std::memcpy(&r, &sel, sizeof r);
  return x * r;
#endif
}

#endif

#if !defined(__AVX512F__) && defined(__AVX__)
inline v16 gelu16(v16 x) {
  v8 a, b;
  std::memcpy(&a, &x, sizeof a);
  std::memcpy(&b, reinterpret_cast<const char*>(&x) + sizeof a, sizeof b);
  a = gelu8(a);
  b = gelu8(b);
  std::memcpy(&x, &a, sizeof a);
  std::memcpy(reinterpret_cast<char*>(&x) + sizeof a, &b, sizeof b);
  return x;
}
#else
inline v16 gelu16(v16 x) {
  // P in |x| itself: a_k / sqrt2^k; |x| beyond 10 changes nothing but would overflow P^16.
  const v16 z = vmin(if_negative(x, -x, x), splat(10.0f));
  v16 p = splat(0.0000430638f / 8.0f);
  p = p * z + splat(0.0002765672f / 5.656854249f);
  p = p * z + splat(0.0001520143f / 4.0f);
  p = p * z + splat(0.0092705272f / 2.828427125f);
  p = p * z + splat(0.0422820123f / 2.0f);
  p = p * z + splat(0.0705230784f / 1.414213562f);
  p = p * z + splat(1.0f);
  p = p * p;
  p = p * p;
  p = p * p;
  p = p * p;
  const v16 t = vrcp(p);
  const v16 h = (t * splat(0.5f)) * (splat(2.0f) - p * t);  // erfc(z) / 2 = Phi(-|x|)
  return x * if_negative(x, h, splat(1.0f) - h);
}
#endif

// x / (1 + e^-x): vexp clamps e^-x at e^88.7, so the sum stays finite.
inline v16 silu16(v16 x) { return x / (splat(1.0f) + vexp(-x)); }

// An epilogue's activation on sixteen values.
inline v16 activate16(Activation a, v16 x) {
  switch (a) {
    case Activation::gelu_erf: return gelu16(x);
    case Activation::silu: return silu16(x);
    case Activation::relu: return vmax(x, splat(0.0f));
    case Activation::none: break;
  }
  return x;
}

#ifndef __AVX512F__
// The same on eight values (SiLU through the sixteen-value form).
inline v8 activate8(Activation a, v8 x) {
  switch (a) {
    case Activation::gelu_erf: return gelu8(x);
    case Activation::silu: {
      const v16 y = silu16(__builtin_shufflevector(x, x, 0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3, 4, 5, 6, 7));
      return __builtin_shufflevector(y, y, 0, 1, 2, 3, 4, 5, 6, 7);
    }
    case Activation::relu: return vmax8(x, splat8(0.0f));
    case Activation::none: break;
  }
  return x;
}
#endif

}  // namespace vocrin::ggml_ext
