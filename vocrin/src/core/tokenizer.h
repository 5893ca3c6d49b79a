#pragma once
// The model's tokenizer, filled from the tokenizer.ggml.* GGUF keys (or a raw vocabulary):
// decoding of ids for every kind, encoding by byte-level BPE ("gpt2") or by BPE over raw byte
// strings whose ids are the merge priorities.
#include <gguf.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "vocrin.h"

namespace vocrin {

class Tokenizer {
 public:
  enum Kind : int32_t { piece = 0, byte_level = 1, raw_bytes = 2 };

  vocrin_status load(const gguf_context* gguf);
  vocrin_status encode(const std::string& text, std::vector<int32_t>& ids) const;
  std::string decode(const int32_t* ids, size_t count) const;
  // A raw byte-string vocabulary (the legacy Whisper files).
  vocrin_status set_vocab(std::vector<std::string> pieces, int32_t unknown, int32_t bos, int32_t eos, int32_t blank);

  const std::string& token_text(int32_t id) const;
  bool is_control(int32_t id) const;
  int32_t token_id(const std::string& text) const;
  void add_special_token(const std::string& text, int32_t id);
  bool can_encode() const;

  std::string model;
  std::string pre = "qwen2";
  int32_t kind = piece;
  std::vector<std::string> tokens;
  std::vector<float> scores;
  std::vector<int32_t> token_types;
  std::unordered_map<std::string, int32_t> token_to_id;
  std::unordered_map<std::string, int32_t> added_tokens;
  std::unordered_map<std::string, int32_t> merge_ranks;  // left + '\x1F' + right -> rank
  int32_t unknown_id = -1;
  int32_t bos_id = -1;
  int32_t eos_id = -1;
  int32_t blank_id = -1;

 private:
  void rebuild_token_map();
  vocrin_status encode_raw(const std::string& text, std::vector<int32_t>& ids) const;
  vocrin_status encode_byte_level(const std::string& text, std::vector<int32_t>& ids) const;
};

}  // namespace vocrin
