#pragma once
// What the tokenizer needs of Unicode: strict UTF-8 decoding, code-point flags, the byte-level
// alphabet and the gpt2 / qwen2 / granite pre-tokenizers. Malformed UTF-8 raises
// std::invalid_argument.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vocrin::unicode {

// Code-point flags: one category bit, plus the White_Space bit.
enum : uint16_t {
  kFlagUnassigned = 0x001,
  kFlagNumber = 0x002,
  kFlagLetter = 0x004,
  kFlagSeparator = 0x008,
  kFlagMark = 0x010,
  kFlagPunctuation = 0x020,
  kFlagSymbol = 0x040,
  kFlagOther = 0x080,
  kFlagWhitespace = 0x100,
};
constexpr uint16_t kCategoryMask = 0x0FF;

// Sequence length from the lead byte (no validation; continuation bytes count as 1).
size_t utf8_len(uint8_t lead);

// 1 to 4 bytes; above U+10FFFF throws "vocrin::unicode: codepoint out of range".
std::string codepoint_to_utf8(uint32_t cp);

// The code point at `*offset`; advances the offset past it.
uint32_t decode_utf8(const std::string& s, size_t* offset);
std::vector<uint32_t> utf8_to_codepoints(const std::string& s);

uint16_t codepoint_flags(uint32_t cp);

// The byte-level alphabet: every byte as one printable character.
const std::string& byte_to_unicode(uint8_t byte);
// The byte whose character is the whole of `s`, or -1.
int unicode_to_byte(const std::string& s);

// Pieces in the byte-level alphabet.
std::vector<std::string> split_gpt2(const std::string& text);
std::vector<std::string> split_qwen2(const std::string& text);
std::vector<std::string> split_granite(const std::string& text);
// The gpt2 split with the pieces left as plain UTF-8.
std::vector<std::string> split_gpt2_raw(const std::string& text);

}  // namespace vocrin::unicode
