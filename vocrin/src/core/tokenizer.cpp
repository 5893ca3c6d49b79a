/*
 * Turns text into token ids and back, using a vocabulary read from GGUF metadata by load or handed
 * over through set_vocab. Encoding splits text into pieces, starts each piece as a chain of small
 * symbols and lets merge_piece join neighbours, lowest priority number first; the surviving
 * symbols are then looked up in token_to_id. The two encoders differ in their starting symbols and
 * in where the priority comes from: merge ranks or token ids. Decoding follows `kind`, which is
 * set together with the vocabulary, so one of the two must succeed before anything else is useful.
 */
#include "core/tokenizer.h"

#include <queue>

#include "core/logging.h"
#include "core/model_loader.h"
#include "core/unicode.h"

namespace vocrin {
namespace {

// Keeps the halves of a pair apart in the key: "ab"+"c" and "a"+"bc" are different merges although
// they join to the same text.
constexpr char kMergeSep = '\x1F';

// A span of the piece and a node of a doubly linked list. Links are indices into the symbol
// vector, with -1 at either end, so a merge changes a few numbers and moves no elements.
struct Symbol {
  size_t start = 0;
  size_t len = 0;  // 0 once merged into its left neighbour
  int32_t prev = -1;
  int32_t next = -1;
};

// A snapshot of a pair at the time it was queued. `text` and `len` let merge_piece notice later
// that one side has changed since.
struct Candidate {
  int32_t left;
  int32_t right;
  std::string text;
  int32_t priority;
  size_t len;
};

// priority_queue puts the greatest element on top, so both comparisons are reversed: the lowest
// priority number comes out first, and among equals the leftmost pair.
struct CandidateOrder {
  bool operator()(const Candidate& a, const Candidate& b) const {
    if (a.priority != b.priority) return a.priority > b.priority;
    return a.left > b.left;
  }
};

// BPE over one piece: `priority(left, right, merged)` gives the pair's priority or -1.
template <class Priority>
std::vector<Symbol> merge_piece(const std::string& piece, std::vector<Symbol> symbols, Priority priority) {
  std::priority_queue<Candidate, std::vector<Candidate>, CandidateOrder> queue;
  auto text_of = [&](int32_t i) { return piece.substr(symbols[i].start, symbols[i].len); };
  auto push = [&](int32_t left, int32_t right) {
    if (left < 0 || right < 0) return;
    const std::string l = text_of(left);
    const std::string r = text_of(right);
    const int32_t pr = priority(l, r);
    if (pr < 0) return;
    queue.push(Candidate{left, right, l + r, pr, l.size() + r.size()});
  };
  for (size_t i = 0; i + 1 < symbols.size(); ++i) push(int32_t(i), int32_t(i + 1));
  while (!queue.empty()) {
    const Candidate c = queue.top();
    queue.pop();
    Symbol& left = symbols[c.left];
    Symbol& right = symbols[c.right];
    // Outdated candidates stay in the queue and are dropped here. For "abc" with ab before bc,
    // merging ab empties the symbol of b, so the queued bc finds a left length of 0 and is
    // skipped.
    if (left.len == 0 || right.len == 0 || left.len + right.len != c.len || left.next != c.right ||
        piece.compare(left.start, c.len, c.text) != 0)
      continue;
    left.len += right.len;
    right.len = 0;
    left.next = right.next;
    if (right.next >= 0) symbols[right.next].prev = c.left;
    // Only the two pairs touching the grown symbol are new. At the ends of the chain an index is
    // -1, which push ignores.
    push(left.prev, c.left);
    push(c.left, left.next);
  }
  // Absorbed symbols stay in the vector with length 0. Symbol 0 has no left neighbour and so is
  // never absorbed, which lets callers start at 0 and follow `next`.
  return symbols;
}

void link(std::vector<Symbol>& symbols) {
  for (size_t i = 0; i < symbols.size(); ++i) {
    symbols[i].prev = int32_t(i) - 1;
    symbols[i].next = i + 1 < symbols.size() ? int32_t(i + 1) : -1;
  }
}

bool hex_digit(char c, int* v) {
  if (c >= '0' && c <= '9') *v = c - '0';
  else if (c >= 'a' && c <= 'f') *v = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F') *v = c - 'A' + 10;
  else return false;
  return true;
}

// 0 for a found key, 4 for a wrong type; absent leaves `found` false.
vocrin_status read_special_id(const gguf_context* g, const char* key, int32_t* id) {
  int32_t v = 0;
  const int r = gguf_get_int(g, key, &v);
  if (r == kKeyWrongType) return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  // An absent key leaves *id at the value it had before the call.
  if (r == kKeyFound) *id = v;
  return VOCRIN_STATUS_OK;
}

}  // namespace

// emplace keeps the first entry, so a text that occurs twice in the list maps to its lowest id.
// Added tokens are dropped too and must be registered again after a new vocabulary.
void Tokenizer::rebuild_token_map() {
  token_to_id.clear();
  added_tokens.clear();
  token_to_id.reserve(tokens.size());
  for (size_t i = 0; i < tokens.size(); ++i) token_to_id.emplace(tokens[i], int32_t(i));
}

// The token list is read before scores, types and special ids because their sizes and ranges are
// checked against it. Members are overwritten along the way, so a failed load leaves a mixture of
// new and earlier values.
vocrin_status Tokenizer::load(const gguf_context* g) {
  if (g == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  if (gguf_get_string(g, "tokenizer.ggml.model", &model) != kKeyFound) return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  // The `piece` kind can be decoded but not encoded: encode passes it to encode_byte_level, which
  // refuses every model except "gpt2".
  if (model == "unigram" || model == "bpe") kind = piece;
  else if (model == "gpt2") kind = byte_level;
  else if (model == "char") kind = raw_bytes;
  else return VOCRIN_STATUS_NOT_IMPLEMENTED;

  std::string pre_value;
  const int pre_found = gguf_get_string(g, "tokenizer.ggml.pre", &pre_value);
  if (pre_found == kKeyWrongType) return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  pre = pre_found == kKeyFound ? pre_value : "qwen2";

  if (gguf_get_string_array(g, "tokenizer.ggml.tokens", &tokens) != kKeyFound || tokens.empty())
    return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  rebuild_token_map();

  scores.clear();
  if (const int64_t id = gguf_find_key(g, "tokenizer.ggml.scores"); id >= 0) {
    // Type and count are verified first because the copy below reads tokens.size() floats through
    // a raw pointer.
    if (gguf_get_kv_type(g, id) != GGUF_TYPE_ARRAY || gguf_get_arr_type(g, id) != GGUF_TYPE_FLOAT32 ||
        gguf_get_arr_n(g, id) != tokens.size())
      return VOCRIN_STATUS_GGUF_LOAD_ERROR;
    const auto* data = static_cast<const float*>(gguf_get_arr_data(g, id));
    scores.assign(data, data + tokens.size());
  }

  token_types.clear();
  const int types_found = gguf_get_i32_array(g, "tokenizer.ggml.token_type", &token_types);
  if (types_found == kKeyWrongType || (types_found == kKeyFound && token_types.size() != tokens.size()))
    return VOCRIN_STATUS_GGUF_LOAD_ERROR;

  merge_ranks.clear();
  std::vector<std::string> merges;
  const int merges_found = gguf_get_string_array(g, "tokenizer.ggml.merges", &merges);
  if (merges_found == kKeyWrongType) return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  merge_ranks.reserve(merges.size());
  for (size_t j = 0; j < merges.size(); ++j) {
    const std::string& m = merges[j];
    // The search starts at 1 so that a left half may itself begin with a space: " a b" splits into
    // " a" and "b".
    const size_t space = m.size() > 1 ? m.find(' ', 1) : std::string::npos;
    if (space == std::string::npos) {
      log_printf(VOCRIN_LOG_ERROR, "tokenizer.load: merge %zu has no space separator: \"%s\"", j, m.c_str());
      return VOCRIN_STATUS_GGUF_LOAD_ERROR;
    }
    // The position in the list is the rank, so earlier merges win; a repeated merge keeps its
    // first and lowest rank.
    merge_ranks.emplace(m.substr(0, space) + kMergeSep + m.substr(space + 1), int32_t(j));
  }

  for (auto [key, id] : {std::pair{"tokenizer.ggml.unknown_token_id", &unknown_id},
                         std::pair{"tokenizer.ggml.bos_token_id", &bos_id},
                         std::pair{"tokenizer.ggml.eos_token_id", &eos_id},
                         std::pair{"tokenizer.ggml.blank_token_id", &blank_id}}) {
    if (vocrin_status st = read_special_id(g, key, id); st != VOCRIN_STATUS_OK) return st;
    // -1 stands for none; any other id outside the list would index past it.
    if (*id < -1 || *id >= int64_t(tokens.size())) {
      log_printf(VOCRIN_LOG_ERROR, "tokenizer.load: %s=%d is outside the %zu tokens of tokenizer.ggml.tokens", key, *id,
                 tokens.size());
      return VOCRIN_STATUS_GGUF_LOAD_ERROR;
    }
  }
  return VOCRIN_STATUS_OK;
}

vocrin_status Tokenizer::encode(const std::string& text, std::vector<int32_t>& ids) const {
  ids.clear();
  if (kind == raw_bytes) return encode_raw(text, ids);
  return encode_byte_level(text, ids);
}

// Byte-based encoding without a merge list. On an error, ids may still hold what earlier pieces
// produced.
vocrin_status Tokenizer::encode_raw(const std::string& text, std::vector<int32_t>& ids) const {
  if (tokens.empty()) return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  if (text.empty()) return VOCRIN_STATUS_OK;
  if (!pre.empty() && pre != "gpt2") {
    log_printf(VOCRIN_LOG_ERROR, "tokenizer.encode: pretokenizer \"%s\" not supported with raw-bytes vocab",
               pre.c_str());
    return VOCRIN_STATUS_INVALID_ARGUMENT;
  }
  const std::vector<std::string> pieces = unicode::split_gpt2_raw(text);
  ids.reserve(pieces.size() * 2);
  for (const std::string& p : pieces) {
    // Every byte starts as its own symbol, so multi-byte characters form only through merges.
    std::vector<Symbol> symbols(p.size());
    for (size_t i = 0; i < p.size(); ++i) symbols[i] = Symbol{i, 1, -1, -1};
    link(symbols);
    symbols = merge_piece(p, std::move(symbols), [&](const std::string& l, const std::string& r) {
      // The id of the joined text is the priority, so the vocabulary doubles as the merge table.
      // If "th" is 256 and "he" is 257, "the" joins "th" first and then becomes one token only if
      // "the" is also listed.
      const auto it = token_to_id.find(l + r);
      return it == token_to_id.end() ? -1 : it->second;
    });
    for (int32_t i = symbols.empty() ? -1 : 0; i >= 0; i = symbols[i].next) {
      const std::string s = p.substr(symbols[i].start, symbols[i].len);
      if (const auto it = token_to_id.find(s); it != token_to_id.end()) {
        ids.push_back(it->second);
        continue;
      }
      for (unsigned char b : s) {
        const auto bt = token_to_id.find(std::string(1, char(b)));
        // A byte without a token ends the call with an error; unknown_id is not substituted.
        if (bt == token_to_id.end()) {
          log_printf(VOCRIN_LOG_ERROR, "tokenizer.encode: byte 0x%02X not in vocab", b);
          return VOCRIN_STATUS_GGUF_LOAD_ERROR;
        }
        ids.push_back(bt->second);
      }
    }
  }
  return VOCRIN_STATUS_OK;
}

// Requires a "gpt2" model with merges, even for empty text. Unlike encode_raw, it starts from
// whole characters and ranks pairs by the merge list.
vocrin_status Tokenizer::encode_byte_level(const std::string& text, std::vector<int32_t>& ids) const {
  if (model != "gpt2") return VOCRIN_STATUS_NOT_IMPLEMENTED;
  if (merge_ranks.empty()) {
    log_printf(VOCRIN_LOG_ERROR,
               "tokenizer.encode: \"gpt2\" tokenizer loaded without tokenizer.ggml.merges; encode unavailable");
    return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  }
  if (text.empty()) return VOCRIN_STATUS_OK;
  std::vector<std::string> pieces;
  if (pre == "gpt2") {
    pieces = unicode::split_gpt2(text);
  } else if (pre == "granite") {
    pieces = unicode::split_granite(text);
  } else {
    if (!pre.empty() && pre != "qwen2")
      log_printf(VOCRIN_LOG_WARN, "tokenizer.encode: unknown tokenizer.ggml.pre \"%s\"; falling back to qwen2",
                 pre.c_str());
    pieces = unicode::split_qwen2(text);
  }
  ids.reserve(pieces.size() * 2);
  std::string key;
  for (const std::string& p : pieces) {
    std::vector<Symbol> symbols;
    for (size_t i = 0; i < p.size();) {
      // The length is capped at the bytes left, so a character cut off at the end of the piece
      // does not reach past it.
      const size_t len = std::min(unicode::utf8_len(static_cast<uint8_t>(p[i])), p.size() - i);
      symbols.push_back(Symbol{i, len, -1, -1});
      i += len;
    }
    link(symbols);
    symbols = merge_piece(p, std::move(symbols), [&](const std::string& l, const std::string& r) {
      // The key string is kept outside the loop so that its memory is reused across lookups.
      key.assign(l);
      key += kMergeSep;
      key += r;
      const auto it = merge_ranks.find(key);
      return it == merge_ranks.end() ? -1 : it->second;
    });
    for (int32_t i = symbols.empty() ? -1 : 0; i >= 0; i = symbols[i].next) {
      const std::string s = p.substr(symbols[i].start, symbols[i].len);
      if (const auto it = token_to_id.find(s); it != token_to_id.end()) {
        ids.push_back(it->second);
        continue;
      }
      // A merge may be listed although its result is no token. With the merge "a b" but no token
      // "ab", the ids of "a" and "b" are emitted instead.
      for (size_t k = 0; k < s.size();) {
        const size_t len = std::min(unicode::utf8_len(static_cast<uint8_t>(s[k])), s.size() - k);
        const std::string ch = s.substr(k, len);
        const auto ct = token_to_id.find(ch);
        if (ct == token_to_id.end()) {
          log_printf(VOCRIN_LOG_ERROR, "tokenizer.encode: byte-fallback piece not in vocab (\"%s\")", ch.c_str());
          return VOCRIN_STATUS_GGUF_LOAD_ERROR;
        }
        ids.push_back(ct->second);
        k += len;
      }
    }
  }
  return VOCRIN_STATUS_OK;
}

// Ids outside the vocabulary, -1 included, are skipped silently. The result is a byte string: a
// token may hold part of a UTF-8 character, so decoding ids one at a time can give incomplete
// characters that become whole only when joined.
std::string Tokenizer::decode(const int32_t* ids, size_t count) const {
  std::string out;
  if (ids == nullptr || count < 1) return out;
  for (size_t n = 0; n < count; ++n) {
    const int32_t id = ids[n];
    if (id < 0 || size_t(id) >= tokens.size()) continue;
    const std::string& t = tokens[size_t(id)];
    if (kind == raw_bytes) {
      out += t;
    } else if (kind == byte_level) {
      for (size_t k = 0; k < t.size();) {
        const size_t len = std::min(unicode::utf8_len(static_cast<uint8_t>(t[k])), t.size() - k);
        const std::string ch = t.substr(k, len);
        const int b = unicode::unicode_to_byte(ch);
        // A character that stands for no byte is copied as it is.
        if (b >= 0) out += static_cast<char>(b);
        else out += ch;
        k += len;
      }
    } else {
      int hi = 0, lo = 0;
      // A token spelled as a byte in hex yields that byte: "<0xE2>" gives 14 * 16 + 2 = 226.
      if (t.size() == 6 && t.compare(0, 3, "<0x") == 0 && t[5] == '>' && hex_digit(t[3], &hi) && hex_digit(t[4], &lo)) {
        out += static_cast<char>(hi * 16 + lo);
        continue;
      }
      for (size_t k = 0; k < t.size();) {
        // The three-byte marker becomes one space, also at the start of the text, so a leading
        // space is left to the caller.
        if (t.compare(k, 3, "\xE2\x96\x81") == 0) {
          out += ' ';
          k += 3;
        } else {
          out += t[k++];
        }
      }
    }
  }
  return out;
}

// Installs a plain list as a raw-bytes vocabulary. The empty `pre` passes the check in encode_raw,
// and clearing the other tables keeps data of an earlier load from being applied to the new ids.
// The special ids are stored as given.
vocrin_status Tokenizer::set_vocab(std::vector<std::string> pieces, int32_t unknown, int32_t bos, int32_t eos,
                                   int32_t blank) {
  if (pieces.empty()) return VOCRIN_STATUS_INVALID_ARGUMENT;
  tokens = std::move(pieces);
  rebuild_token_map();
  kind = raw_bytes;
  model.clear();
  pre.clear();
  scores.clear();
  token_types.clear();
  merge_ranks.clear();
  unknown_id = unknown;
  bos_id = bos;
  eos_id = eos;
  blank_id = blank;
  return VOCRIN_STATUS_OK;
}

// The static empty string allows a reference to be returned for an unknown id. A reference to a
// real token lasts until load or set_vocab replaces the list.
const std::string& Tokenizer::token_text(int32_t id) const {
  static const std::string empty;
  if (id < 0 || size_t(id) >= tokens.size()) return empty;
  return tokens[size_t(id)];
}

// Without token types, as after set_vocab, the answer is false for every id.
bool Tokenizer::is_control(int32_t id) const {
  return id >= 0 && size_t(id) < token_types.size() && token_types[size_t(id)] == 3;
}

// The vocabulary is searched first, so an added token cannot override a listed one.
int32_t Tokenizer::token_id(const std::string& text) const {
  if (const auto it = token_to_id.find(text); it != token_to_id.end()) return it->second;
  if (const auto it = added_tokens.find(text); it != added_tokens.end()) return it->second;
  return -1;
}

// Registering the same text again replaces its id. Added tokens are seen by token_id alone; the
// encoders do not split text at them.
void Tokenizer::add_special_token(const std::string& text, int32_t id) { added_tokens[text] = id; }

// Lets callers ask beforehand whether the vocabulary has what its encoder needs: merges for
// "gpt2", a token list for raw bytes.
bool Tokenizer::can_encode() const {
  return (model == "gpt2" && !merge_ranks.empty()) || (kind == raw_bytes && !tokens.empty());
}

}  // namespace vocrin
