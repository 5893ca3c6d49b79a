#pragma once
// GELU with the error function on sixteen values: x * Phi(x), with erfc(z) = P(z)^-16 for
// z = |x| / sqrt 2 and P(z) = 1 + a1 z + ... + a6 z^6 (absolute error of the erf below 3e-7). No
// exponential and no division: a reciprocal estimate and one Newton step.
#include "vec.h"

namespace vocrin::ggml_ext {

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

}  // namespace vocrin::ggml_ext
