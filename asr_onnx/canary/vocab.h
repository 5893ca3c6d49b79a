#pragma once
// The Canary vocabulary ("vocab.txt": token text, a space, a decimal id per line) and the
// nine-token prompt that selects languages, punctuation and inverse text normalisation.
#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "session/error.h"

namespace asr_onnx::canary {

inline constexpr const char* kEndOfText = "<|endoftext|>";

struct CanaryVocab {
  std::unordered_map<std::string, int64_t> token_to_id;
  std::unordered_map<int64_t, std::string> id_to_token;
  int64_t end_id = 0;  // "<|endoftext|>"

  size_t size() const { return token_to_id.size(); }
};

// Blank lines are skipped but counted in the line numbers of errors; a token may hold spaces
// (the id follows the last one); a later line replaces an earlier one with its token or id.
OnnxResult<CanaryVocab> load_vocab(const std::filesystem::path& path);

// The ids of "<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>", the source and
// target language tags, "<|pnc|>"/"<|nopnc|>", "<|itn|>"/"<|noitn|>", "<|notimestamp|>" and
// "<|nodiarize|>".
OnnxResult<std::vector<int64_t>> build_prompt(const CanaryVocab& vocab, const std::string& source,
                                              const std::string& target, bool punctuation, bool normalisation);

}  // namespace asr_onnx::canary
