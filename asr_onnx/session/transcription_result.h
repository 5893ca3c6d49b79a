#pragma once
// What an ONNX pipeline run gives: the text and, where the model offers them, timed pieces.
#include <optional>
#include <string>
#include <vector>

namespace asr_onnx {

struct TranscriptionSegment {
  std::string text;
  float start = 0.0f;  // seconds
  float end = 0.0f;
};

struct TranscriptionResult {
  std::string text;
  std::optional<std::vector<TranscriptionSegment>> segments;
};

}  // namespace asr_onnx
