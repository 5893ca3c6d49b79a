#pragma once
// The white-space clean-up of text joined from transducer pieces.
#include <string>

namespace asr_onnx::decode {

// Applies the pattern \A\s|\s\B|(\s)\b with Unicode white space and word characters, each match
// becoming one space when its group took part and nothing otherwise: white space at the very
// start, before punctuation, before more white space and at the end goes, any other becomes " ".
// Text that is not valid UTF-8 comes back unchanged.
std::string cleanup_spaces(const std::string& text);

}  // namespace asr_onnx::decode
