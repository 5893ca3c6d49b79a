/*
 * Copies overlapping or spaced windows of whole rows into wider rows, dropping leftover input.
 */
#include "features/lfr.h"

#include <algorithm>

namespace asr_onnx::features {

Matrix apply_lfr(const Matrix& features, size_t m, size_t n) {
  const size_t d = features.cols;
  if (features.rows < m || n == 0 || m == 0) return Matrix(0, m * d);
  // With m 7 and n 6, 13 rows give two outputs, 12 give one.
  const size_t rows = (features.rows - m) / n + 1;
  Matrix out(rows, m * d);
  for (size_t i = 0; i < rows; ++i) {
    const float* src = features.data.data() + i * n * d;
    std::copy(src, src + m * d, out.data.data() + i * m * d);
  }
  return out;
}

}  // namespace asr_onnx::features
