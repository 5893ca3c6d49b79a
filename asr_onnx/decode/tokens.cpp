/*
 * Parses token files into lookup tables. Both loaders go through read_text, which rejects invalid
 * UTF-8, then split_lines, and they skip a line they cannot parse instead of failing. load_tokens
 * keeps a sparse map by id, while load_vocab builds a dense vector, so only the latter bounds its
 * ids. decode_base64_pieces is a separate step on a loaded TokenTable.
 */
#include "decode/tokens.h"

#include "base/log.h"
#include "base/utf8.h"
#include "decode/sentencepiece.h"
#include "session/file_text.h"

namespace asr_onnx::decode {
namespace {

constexpr const char* kLog = "vocrin_rs::decode::tokens";

// Decodes the code point at `i`, advancing it.
uint32_t next_code_point(const std::string& s, size_t& i) {
  const auto c = static_cast<unsigned char>(s[i]);
  size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  // Relies on valid UTF-8, which read_text ensures. E3 80 80 builds 3, 0xC0 and then 0x3000, the
  // ideographic space.
  for (size_t k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

bool is_white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

std::optional<int64_t> parse_i64(const std::string& t) {
  size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
  if (i == t.size()) return std::nullopt;
  const bool negative = t[0] == '-';
  uint64_t v = 0;
  // The magnitude may reach 2^63 for a negative number but only 2^63 - 1 otherwise.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(t[i] - '0');
    // Tested before multiplying, so v never wraps.
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  // Negating as unsigned lets 2^63 become the lowest int64_t without signed overflow.
  return negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

std::optional<uint64_t> parse_u64(const std::string& t) {
  size_t i = (!t.empty() && t[0] == '+') ? 1 : 0;
  if (i == t.size()) return std::nullopt;
  uint64_t v = 0;
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(t[i] - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

fw::Result<std::string> read_text(const std::filesystem::path& path) {
  FW_TRY_ASSIGN(std::string text, session::read_file(path));
  if (!fw::is_valid_utf8(text)) return fw::err("stream did not contain valid UTF-8");
  return text;
}

// Lines split at "\n", each without one trailing "\r".
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // With <= a final newline yields one more, empty line, and empty text yields a single empty
  // line.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (end == text.size()) break;
    start = end + 1;
  }
  return lines;
}

fw::Result<TokenTable> load_tokens(const std::filesystem::path& path) {
  FW_TRY_ASSIGN(std::string text, read_text(path));
  TokenTable table;
  for (const std::string& raw : split_lines(text)) {
    const std::string line = trim_space(raw);
    if (line.empty()) continue;
    // The last white space splits the line, so a piece may contain spaces itself: "a b 7" is piece
    // "a b" with id 7.
    size_t last_space = std::string::npos, after = 0;
    for (size_t i = 0; i < line.size();) {
      const size_t at = i;
      if (is_white_space(next_code_point(line, i))) {
        last_space = at;
        after = i;
      }
    }
    if (last_space == std::string::npos) continue;
    auto id = parse_i64(line.substr(after));
    if (!id) continue;
    // A repeated id keeps the last piece.
    table[*id] = line.substr(0, last_space);
  }
  fw::log::info(kLog, "Loaded {} tokens from {}", table.size(), path.string());
  return table;
}

fw::Result<VocabTable> load_vocab(const std::filesystem::path& path) {
  FW_TRY_ASSIGN(std::string text, read_text(path));
  VocabTable vocab;
  std::vector<std::pair<std::string, uint64_t>> entries;
  uint64_t highest = 0;
  for (std::string line : split_lines(text)) {
    // Trailing white space only: a leading space is an empty piece.
    const std::string trimmed = trim_space("x" + line).substr(1);
    // The first space ends the piece and a second one ends the id: "a 5 x" gives id 5, while "a
    // 5" has an empty id and is skipped.
    const size_t space = trimmed.find(' ');
    if (space == std::string::npos) continue;
    const size_t end = trimmed.find(' ', space + 1);
    const std::string piece = trimmed.substr(0, space);
    const std::string id_text = trimmed.substr(space + 1, end == std::string::npos ? std::string::npos : end - space - 1);
    auto id = parse_u64(id_text);
    // The bound limits the allocation below and keeps the cast to int32_t exact.
    if (!id || *id > kMaxVocabId) continue;
    if (piece == "<blk>") vocab.blank_id = static_cast<int32_t>(*id);
    highest = std::max(highest, *id);
    entries.emplace_back(piece, *id);
  }
  // Ids 0 and 3 alone give four pieces, with 1 and 2 empty; without entries the table still holds
  // one empty piece.
  vocab.pieces.assign(entries.empty() ? 1 : highest + 1, std::string());
  for (auto& [piece, id] : entries) vocab.pieces[id] = replace_word_marks(piece);
  fw::log::info(kLog, "Loaded {} vocab tokens from {}", vocab.pieces.size(), path.string());
  return vocab;
}

std::optional<std::string> base64_decode(const std::string& text) {
  if (text.empty() || text.size() % 4 != 0) return text.empty() ? std::optional<std::string>("") : std::nullopt;
  size_t pad = 0;
  if (text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  std::string out;
  uint32_t acc = 0;
  // Each character adds six bits and every fourth flushes three bytes; a padded group leaves 12 or
  // 18 bits in acc. An equals sign before the padding has no value and fails.
  for (size_t i = 0; i < text.size() - pad; ++i) {
    const int v = base64_value(text[i]);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (i % 4 == 3) {
      out.push_back(static_cast<char>((acc >> 16) & 0xFF));
      out.push_back(static_cast<char>((acc >> 8) & 0xFF));
      out.push_back(static_cast<char>(acc & 0xFF));
      acc = 0;
    }
  }
  // Canonical padding: the bits past the last byte are zero.
  if (pad == 1) {
    if (acc & 0x3) return std::nullopt;
    out.push_back(static_cast<char>((acc >> 10) & 0xFF));
    out.push_back(static_cast<char>((acc >> 2) & 0xFF));
  } else if (pad == 2) {
    // TQ== leaves 0x4D0: its low four bits are zero, and the shift gives 0x4D, the letter M.
    if (acc & 0xF) return std::nullopt;
    out.push_back(static_cast<char>((acc >> 4) & 0xFF));
  }
  return out;
}

// Changes the pieces in place, so a second call could decode again a result that is itself Base64.
void decode_base64_pieces(TokenTable& table) {
  for (auto& [id, piece] : table) {
    auto decoded = base64_decode(piece);
    if (decoded && fw::is_valid_utf8(*decoded)) piece = std::move(*decoded);
  }
}

}  // namespace asr_onnx::decode
