#pragma once
// The Moonshine vocabulary read from a "tokenizer.json", and the text of generated token ids.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "session/error.h"

namespace asr_onnx::moonshine {

struct MoonshineVocab {
  std::unordered_map<uint32_t, std::string> pieces;
  std::vector<uint32_t> special_ids;  // dropped from the text
};

// The "vocab" object inside "model" gives the pieces; the "added_tokens" marked special give
// the special ids.
OnnxResult<MoonshineVocab> load_vocab(const std::filesystem::path& tokenizer_json);

// Pieces of the ids (special and unknown ids dropped), byte pieces as bytes, word marks as
// spaces, bad UTF-8 as U+FFFD, without one leading space.
std::string decode_tokens(const MoonshineVocab& vocab, std::span<const int64_t> ids);

}  // namespace asr_onnx::moonshine
