#pragma once
// A dense row-major matrix of 32-bit floats.
#include <cstddef>
#include <vector>

namespace asr_onnx::features {

struct Matrix {
  size_t rows = 0;
  size_t cols = 0;
  std::vector<float> data;  // rows * cols values, row after row

  Matrix() = default;
  Matrix(size_t r, size_t c) : rows(r), cols(c), data(r * c, 0.0f) {}
  float& at(size_t r, size_t c) { return data[r * cols + c]; }
  float at(size_t r, size_t c) const { return data[r * cols + c]; }
};

}  // namespace asr_onnx::features
