#pragma once
// The first output of a model run as a checked [B, T, V] float block, and the last row of logits.
#include <cstdint>
#include <string>
#include <vector>

#include "ort/ort.h"
#include "session/error.h"

namespace asr_onnx::session {

struct Scores3 {
  std::vector<float> data;
  std::vector<int64_t> shape;  // three dimensions
};

// Runs `s` on the named inputs and takes its first output, which must be a 3-D float tensor.
OnnxResult<Scores3> run_first_output(const ort::Session& s, const std::vector<std::string>& names,
                                     const std::vector<const ort::Value*>& inputs);

// Whether `name` is among a graph's declared input or output `names`.
bool declares(const std::vector<std::string>& names, const std::string& name);
// Runs `s` for the named `outputs`; the first one the graph does not declare is the Inference
// error "Missing output: {name}", before anything runs.
OnnxResult<std::vector<ort::Value>> run_declared(const ort::Session& s, const std::vector<std::string>& names,
                                                 const std::vector<const ort::Value*>& inputs,
                                                 const std::vector<std::string>& outputs);
// The scores of the last position of batch 0 in a [1, S, V] logits tensor; another rank or an
// empty batch or position axis is an Inference error.
OnnxResult<std::vector<float>> last_scores(const ort::Value& logits);

// "[1, 10, 80]"
std::string shape_text(const std::vector<int64_t>& shape);

}  // namespace asr_onnx::session
