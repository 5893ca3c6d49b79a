#pragma once
// Opening an ONNX model with the accelerator chosen in the settings.
#include <optional>
#include <string>

#include "base/result.h"
#include "ort/ort.h"

namespace tivok::onnx {

// Opens `path` with the settings' accelerator (one this build cannot serve falls back to the CPU
// with a warning) and logs the model's inputs and outputs. A missing file fails with
// "File at `{}` does not exist", anything else with ONNX Runtime's message.
fw::Result<ort::Session> create_session(const std::string& path, std::optional<int> intra_threads = std::nullopt);

}  // namespace tivok::onnx
