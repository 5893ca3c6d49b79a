#pragma once
// GELU with the error function on sixteen values: erf by the rational form
// 1 - t (a1 + t (a2 + ... a5 t)) e^(-z^2), t = 1 / (1 + p z), z = |x| / sqrt 2.
#include "vec.h"

namespace vocrin::ggml_ext {

inline v16 gelu16(v16 x) {
  const v16 z = (x < 0 ? -x : x) * splat(0.70710678f);
  const v16 t = splat(1.0f) / (splat(1.0f) + splat(0.3275911f) * z);
  v16 poly = splat(1.061405429f);
  poly = poly * t + splat(-1.453152027f);
  poly = poly * t + splat(1.421413741f);
  poly = poly * t + splat(-0.284496736f);
  poly = poly * t + splat(0.254829592f);
  const v16 erf_abs = splat(1.0f) - poly * t * vexp(-z * z);
  const v16 erf = x < 0 ? -erf_abs : erf_abs;
  return splat(0.5f) * x * (splat(1.0f) + erf);
}

}  // namespace vocrin::ggml_ext
