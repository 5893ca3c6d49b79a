#pragma once
// Low-frame-rate stacking: each output row joins `m` input rows, rows `n` apart.
#include <cstddef>

#include "features/matrix.h"

namespace asr_onnx::features {

// [rows, m·D] with rows = (T − m) / n + 1, or 0 rows when T < m (or n is 0).
Matrix apply_lfr(const Matrix& features, size_t m, size_t n);

}  // namespace asr_onnx::features
