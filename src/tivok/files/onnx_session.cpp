/*
 * Checks that the model file is there, opens it as an ONNX Runtime session and logs the name,
 * element type and shape of its inputs and outputs. The accelerator setting is read on each call
 * and affects only the warning; the session options receive just the optional thread count.
 */
#include "tivok/files/onnx_session.h"

#include <filesystem>

#include "base/log.h"
#include "managers/transcription/accelerators.h"

namespace tivok::onnx {
namespace {

constexpr const char* kLog = "tivok::onnx";

std::string type_text(const fw::Result<ort::TensorInfo>& info) {
  // A failed lookup becomes text, so it costs a log entry its details and not the session.
  if (!info) return "unknown";
  std::string out = info->type == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT   ? "tensor(float)"
                    : info->type == ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64 ? "tensor(int64)"
                                                                        : "tensor(" + std::to_string(info->type) + ")";
  out += "[";
  for (size_t i = 0; i < info->shape.size(); ++i) {
    if (i) out += ",";
    // A negative dimension is one the model leaves open: a float input of shape {-1, 160} gives
    // "tensor(float)[?,160]".
    out += info->shape[i] < 0 ? std::string("?") : std::to_string(info->shape[i]);
  }
  return out + "]";
}

}  // namespace

fw::Result<ort::Session> create_session(const std::string& path, std::optional<int> intra_threads) {
  std::error_code ec;
  // With the error_code overload a failing lookup does not throw; it counts as a missing file.
  if (!std::filesystem::exists(path, ec)) return fw::err("File at `{}` does not exist", path);
  const auto accelerator = static_cast<OrtAcceleratorSetting>(ORT_ACCELERATOR.load());
  if (accelerator != OrtAcceleratorSetting::Auto && accelerator != OrtAcceleratorSetting::Cpu)
    fw::log::warn(kLog, "The {} accelerator is not enabled in this build; using the CPU", log_name(accelerator));
  ort::SessionOptions options;
  if (intra_threads) options.intra_op_threads = *intra_threads;
  FW_TRY_ASSIGN(auto session, ort::Session::open(path, options));
  for (size_t i = 0; i < session.input_names().size(); ++i)
    fw::log::info(kLog, "Model input: name={}, type={}", session.input_names()[i], type_text(session.input_info(i)));
  for (size_t i = 0; i < session.output_names().size(); ++i)
    fw::log::info(kLog, "Model output: name={}, type={}", session.output_names()[i], type_text(session.output_info(i)));
  return session;
}

}  // namespace tivok::onnx
