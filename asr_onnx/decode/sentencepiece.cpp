/*
 * Builds text from token pieces by two routes. decode_ids gathers raw bytes and repairs them as
 * UTF-8 at the end, while join_pieces takes strings, such as those picked by visible_pieces_next,
 * and turns word marks into spaces. Both finish with trimming and then apostrophe joining.
 */
#include "decode/sentencepiece.h"

#include "base/ascii.h"
#include "base/utf8.h"

namespace asr_onnx::decode {
namespace {

void replace_all(std::string& s, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so nothing is replaced twice: two spaces before an
  // apostrophe shrink to one. `from` must not be empty.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

}  // namespace

std::string replace_word_marks(const std::string& text) {
  std::string out = text;
  replace_all(out, kWordMark, " ");
  return out;
}

std::optional<uint8_t> parse_byte_piece(const std::string& piece) {
  if (piece.size() != 6 || piece.compare(0, 3, "<0x") != 0 || piece[5] != '>') return std::nullopt;
  const int hi = fw::hex_digit(piece[3]), lo = fw::hex_digit(piece[4]);
  if (hi < 0 || lo < 0) return std::nullopt;
  return static_cast<uint8_t>(hi * 16 + lo);
}

std::string trim_space(const std::string& text) {
  // Invalid UTF-8, such as half a character, is trimmed of ASCII space only.
  if (fw::is_valid_utf8(text)) return std::string(fw::trim_unicode_space(text));
  return std::string(fw::trim_ascii_space(text));
}

std::string join_apostrophes(std::string text) {
  replace_all(text, " '", "'");
  return text;
}

std::string utf8_lossy(const std::string& bytes) {
  static const std::string kReplacement = "\xEF\xBF\xBD";
  std::string out;
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    size_t len = 0;
    // Narrowed below to refuse overlong forms (E0, F0), surrogates (ED) and values above U+10FFFF
    // (F4).
    unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
    if (c < 0x80) len = 1;
    else if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    // A stray continuation byte, C0, C1 or anything from F5 up cannot start a character.
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    // The longest valid prefix of the sequence is replaced by one U+FFFD when it is cut short.
    size_t k = 1;
    while (k < len && i + k < n) {
      const unsigned char b = s[i + k];
      if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) break;
      ++k;
    }
    if (k == len) out.append(bytes, i, len);
    else out += kReplacement;
    // The byte that broke the sequence is not consumed: E2 82 41 gives one U+FFFD, then A.
    i += k;
  }
  return out;
}

std::string decode_ids(const std::vector<std::string>& pieces, std::span<const uint64_t> ids) {
  // Decoding waits until all bytes are in, as one character may span pieces: bytes C3 and A9 from
  // two pieces make one é.
  std::string bytes;
  for (uint64_t id : ids) {
    if (id >= pieces.size()) continue;
    const std::string& p = pieces[id];
    if (trim_space(p).empty()) continue;
    if (p.size() >= 2 && p.compare(0, 2, "<|") == 0) continue;
    if (p == "<unk>" || p == "<pad>") continue;
    if (auto b = parse_byte_piece(p)) bytes.push_back(static_cast<char>(*b));
    else bytes += p;
  }
  return join_apostrophes(trim_space(utf8_lossy(bytes)));
}

std::vector<std::string> visible_pieces_next(const std::vector<std::string>& pieces, std::span<const int64_t> ids) {
  std::vector<std::string> out;
  for (int64_t id : ids) {
    if (id < 0 || static_cast<uint64_t>(id) >= pieces.size()) continue;
    if (pieces[static_cast<size_t>(id)] == "<unk>") continue;
    out.push_back(pieces[static_cast<size_t>(id)]);
  }
  return out;
}

std::string join_pieces(const std::vector<std::string>& pieces) {
  std::string joined;
  for (const auto& p : pieces) joined += replace_word_marks(p);
  return join_apostrophes(trim_space(joined));
}

}  // namespace asr_onnx::decode
