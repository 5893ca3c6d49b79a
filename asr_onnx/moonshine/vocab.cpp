/*
 * Reads the pieces and special ids of a tokenizer.json and turns generated ids back into text.
 * load_vocab inverts the JSON map from piece to id, so that decode_tokens can look pieces up by
 * id, and collects the ids to leave out. Both functions work with ids as 32-bit values. Decoding
 * gathers raw bytes and repairs UTF-8 once at the end, since a character may be spread over
 * several byte pieces.
 */
#include "moonshine/vocab.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>

#include "decode/sentencepiece.h"
#include "decode/tokens.h"
#include "session/session.h"

namespace asr_onnx::moonshine {
namespace {

using nlohmann::json;

// A JSON integer that is not negative, cut to 32 bits.
std::optional<uint32_t> id_of(const json& v) {
  if (v.is_number_unsigned()) return static_cast<uint32_t>(v.get<uint64_t>());
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint32_t>(v.get<int64_t>());
  return std::nullopt;
}

// Null stands for both a missing member and a parent that is not an object. The pointer refers
// into the parsed document and is valid only while that lives.
const json* member(const json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

OnnxResult<MoonshineVocab> load_vocab(const std::filesystem::path& tokenizer_json) {
  if (!session::path_exists(tokenizer_json)) return OnnxEngineError::model_not_found(tokenizer_json.string());
  auto text = decode::read_file(tokenizer_json);
  if (!text) return OnnxEngineError::io(text.error());
  json root;
  try {
    root = json::parse(*text);
  } catch (const json::parse_error& e) {
    // "[json.exception.parse_error.101] parse error at line 1, column 2: ...": the text after the tag.
    std::string message = e.what();
    if (message.rfind("[json.exception.", 0) == 0) {
      const size_t end = message.find("] ");
      if (end != std::string::npos) message.erase(0, end + 2);
    }
    return OnnxEngineError::config(message);
  }

  const json* model = member(root, "model");
  const json* vocab = model ? member(*model, "vocab") : nullptr;
  if (!vocab || !vocab->is_object() || vocab->empty())
    return OnnxEngineError::config("No vocabulary found in tokenizer.json");
  MoonshineVocab out;
  for (const auto& [piece, value] : vocab->items())
    if (auto id = id_of(value)) out.pieces[*id] = piece;

  if (const json* added = member(root, "added_tokens"); added && added->is_array()) {
    for (const json& token : *added) {
      const json* special = member(token, "special");
      const json* id = member(token, "id");
      // An added token is left out of the text only if "special" is the boolean true and it has an
      // id.
      if (!special || !special->is_boolean() || !special->get<bool>() || !id) continue;
      if (auto value = id_of(*id)) out.special_ids.push_back(*value);
    }
  }
  return out;
}

std::string decode_tokens(const MoonshineVocab& vocab, std::span<const int64_t> ids) {
  std::string bytes;
  for (int64_t id : ids) {
    const auto key = static_cast<uint32_t>(id);
    if (std::find(vocab.special_ids.begin(), vocab.special_ids.end(), key) != vocab.special_ids.end()) continue;
    auto it = vocab.pieces.find(key);
    if (it == vocab.pieces.end()) continue;
    // A byte piece adds its single raw byte, which need not be valid UTF-8 alone.
    if (auto byte = decode::parse_byte_piece(it->second)) bytes.push_back(static_cast<char>(*byte));
    else bytes += decode::replace_word_marks(it->second);
  }
  std::string text = decode::utf8_lossy(bytes);
  // Removes one leading space at most, so "  a" becomes " a".
  if (!text.empty() && text.front() == ' ') text.erase(0, 1);
  return text;
}

}  // namespace asr_onnx::moonshine
