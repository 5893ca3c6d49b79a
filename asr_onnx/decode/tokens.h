#pragma once
// The two token-file readers: "tokens.txt" (piece, white space, id) and "vocab.txt" (piece, one
// space, id), and the Base64 form of FunASR-Nano token pieces.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/result.h"

namespace asr_onnx::decode {

using TokenTable = std::unordered_map<int64_t, std::string>;

struct VocabTable {
  std::vector<std::string> pieces;  // by id; word marks already spaces; unnamed ids empty
  std::optional<int32_t> blank_id;  // the id of "<blk>"
};

// Ids above this are skipped: the table is as long as its highest id.
inline constexpr uint64_t kMaxVocabId = (uint64_t{1} << 24) - 1;

// The whole file; a failure to open or read (a folder, say) gives "{system's text} (os error {})".
fw::Result<std::string> read_file(const std::filesystem::path& path);

// Both fail only with the file's I/O error text; malformed lines are skipped.
fw::Result<TokenTable> load_tokens(const std::filesystem::path& path);
fw::Result<VocabTable> load_vocab(const std::filesystem::path& path);

// Standard alphabet, canonical padding; none for anything else.
std::optional<std::string> base64_decode(const std::string& text);
// Every piece that decodes as Base64 into valid UTF-8 becomes the decoded text.
void decode_base64_pieces(TokenTable& table);

}  // namespace asr_onnx::decode
