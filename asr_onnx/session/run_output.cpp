/*
 * Runs an ONNX session and turns its output tensors into plain float vectors. Both run functions
 * consult the session's declared output names first, so a graph without the wanted output gives an
 * Inference error before any run. Runtime errors pass through ort_error_to_engine_error, and
 * shapes are checked before the float data is fetched.
 */
#include "session/run_output.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "session/session.h"

namespace asr_onnx::session {

bool declares(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

OnnxResult<std::vector<ort::Value>> run_declared(const ort::Session& s, const std::vector<std::string>& names,
                                                 const std::vector<const ort::Value*>& inputs,
                                                 const std::vector<std::string>& outputs) {
  for (const std::string& name : outputs)
    if (!declares(s.output_names(), name)) return OnnxEngineError::inference("Missing output: " + name);
  auto out = s.run(names, inputs, outputs);
  if (!out) return ort_error_to_engine_error(out.error());
  return std::move(out).value();
}

std::string shape_text(const std::vector<int64_t>& shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

OnnxResult<Scores3> run_first_output(const ort::Session& s, const std::vector<std::string>& names,
                                     const std::vector<const ort::Value*>& inputs) {
  if (s.output_names().empty()) return OnnxEngineError::inference("the model has no output");
  // One name is requested, so index 0 below is the graph's first declared output.
  auto outs = s.run(names, inputs, {s.output_names()[0]});
  if (!outs) return ort_error_to_engine_error(outs.error());
  auto info = (*outs)[0].info();
  if (!info) return ort_error_to_engine_error(info.error());
  if (info->shape.size() != 3)
    return OnnxEngineError::inference(fmt::format("expected a 3-D output, got shape {}", shape_text(info->shape)));
  auto data = (*outs)[0].to_f32();
  if (!data) return ort_error_to_engine_error(data.error());
  return Scores3{std::move(data).value(), info->shape};
}

OnnxResult<std::vector<float>> last_scores(const ort::Value& logits) {
  auto info = logits.info();
  if (!info) return ort_error_to_engine_error(info.error());
  const auto& shape = info->shape;
  // A position count of 0 would make shape[1] - 1 negative and the offset huge once cast. A last
  // dimension of 0 passes and gives an empty vector.
  if (shape.size() != 3 || shape[0] < 1 || shape[1] < 1)
    return OnnxEngineError::inference(fmt::format("logits have shape {}, expected [1, S, vocabulary]", shape_text(shape)));
  auto data = logits.to_f32();
  if (!data) return ort_error_to_engine_error(data.error());
  const auto vocab = static_cast<size_t>(shape[2]);
  // Values lie row after row with batch 0 first: shape [1, 10, 80] gives 9 * 80 = 720, and values
  // 720 to 799 are copied. Later batches lie beyond that range and are ignored.
  const size_t at = static_cast<size_t>(shape[1] - 1) * vocab;
  return std::vector<float>(data->begin() + static_cast<std::ptrdiff_t>(at),
                            data->begin() + static_cast<std::ptrdiff_t>(at + vocab));
}

}  // namespace asr_onnx::session
