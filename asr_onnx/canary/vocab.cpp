/*
 * Reads the vocabulary file into two maps, text to id and id to text, and uses the first to build
 * prompts. load_vocab rejects a malformed line or a missing end token, so a vocabulary it returns
 * has a real end id. build_prompt looks up a fixed sequence of tags and fails on the first one it
 * can't find.
 */
#include "canary/vocab.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.h"
#include "decode/sentencepiece.h"
#include "decode/tokens.h"
#include "session/session.h"

namespace asr_onnx::canary {
namespace {

constexpr const char* kLog = "vocrin_rs::onnx::canary::vocab";

}  // namespace

OnnxResult<CanaryVocab> load_vocab(const std::filesystem::path& path) {
  auto text = decode::read_text(path);
  if (!text) return OnnxEngineError::config(fmt::format("Failed to read vocab file: {}", text.error()));
  CanaryVocab vocab;
  const auto lines = decode::split_lines(*text);
  for (size_t n = 0; n < lines.size(); ++n) {
    const std::string line = decode::trim_space(lines[n]);
    if (line.empty()) continue;
    // The last space separates the id, so "a b 12" gives token "a b" and id 12.
    const size_t space = line.rfind(' ');
    if (space == std::string::npos)
      return OnnxEngineError::config(fmt::format("Invalid vocab line {}: missing space separator", n + 1));
    auto id = session::parse_i64(line.substr(space + 1));
    if (!id) return OnnxEngineError::config(fmt::format("Invalid token ID on line {}: {}", n + 1, id.error()));
    std::string token = line.substr(0, space);
    // The token is copied here and moved on the next line, so the order matters. If a token
    // appears with ids 1 and 2, this map keeps 2 while id_to_token keeps both.
    vocab.token_to_id[token] = *id;
    vocab.id_to_token[*id] = std::move(token);
  }
  // Without this check end_id would stay at its default 0, and that token would end decoding.
  auto end = vocab.token_to_id.find(kEndOfText);
  if (end == vocab.token_to_id.end())
    return OnnxEngineError::config("Vocabulary missing required <|endoftext|> token");
  vocab.end_id = end->second;
  fw::log::info(kLog, "Loaded vocabulary with {} tokens from {}", vocab.size(), path.string());
  return vocab;
}

OnnxResult<std::vector<int64_t>> build_prompt(const CanaryVocab& vocab, const std::string& source,
                                              const std::string& target, bool punctuation, bool normalisation) {
  // The ids keep this order. Source and target each have a place, even when they are the same
  // language.
  const std::string tokens[] = {"<|startofcontext|>",
                                "<|startoftranscript|>",
                                "<|emo:undefined|>",
                                fmt::format("<|{}|>", source),
                                fmt::format("<|{}|>", target),
                                punctuation ? "<|pnc|>" : "<|nopnc|>",
                                normalisation ? "<|itn|>" : "<|noitn|>",
                                "<|notimestamp|>",
                                "<|nodiarize|>"};
  std::vector<int64_t> ids;
  for (const std::string& token : tokens) {
    auto it = vocab.token_to_id.find(token);
    // A missing tag is an error rather than a shorter prompt, so a successful result always has
    // nine ids.
    if (it == vocab.token_to_id.end())
      return OnnxEngineError::config(fmt::format("Prompt token not found in vocabulary: {}", token));
    ids.push_back(it->second);
  }
  fw::log::debug(kLog, "Built prompt ({} tokens): [{}]", ids.size(), fmt::join(ids, ", "));
  return ids;
}

}  // namespace asr_onnx::canary
