#pragma once
// Turning token pieces into text; U+2581 marks a word boundary.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace asr_onnx::decode {

inline constexpr const char* kWordMark = "\xE2\x96\x81";

std::string replace_word_marks(const std::string& text);
// "<0x41>" gives 0x41; anything else none.
std::optional<uint8_t> parse_byte_piece(const std::string& piece);
// Pieces of the ids without tags, "<unk>", "<pad>" and blank pieces; byte pieces as bytes;
// decoded as UTF-8 with U+FFFD for bad bytes, trimmed, " '" joined to "'".
std::string decode_ids(const std::vector<std::string>& pieces, std::span<const uint64_t> ids);
// The pieces of the ids in range, without "<unk>".
std::vector<std::string> visible_pieces_next(const std::vector<std::string>& pieces, std::span<const int64_t> ids);
// Concatenated with word marks as spaces, trimmed, " '" joined to "'".
std::string join_pieces(const std::vector<std::string>& pieces);

// Helpers shared by the pipelines.
std::string trim_space(const std::string& text);  // Unicode white space at both ends
std::string join_apostrophes(std::string text);   // every " '" becomes "'"
std::string utf8_lossy(const std::string& bytes);

}  // namespace asr_onnx::decode
