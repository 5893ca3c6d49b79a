// Loading a Moonshine streaming folder: configuration, the five component sessions, token table.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <limits>
#include <optional>

#include "base/log.h"
#include "moonshine/streaming.h"
#include "session/file_text.h"
#include "session/session.h"

namespace asr_onnx::moonshine::streaming {
namespace {

using nlohmann::json;

constexpr const char* kLog = "vocrin_rs::onnx::moonshine::streaming";
constexpr uint64_t kDefaultMaxSeqLen = 448;

// Code 0 does not reach this function, as load_component handles it separately; 3 and everything
// above it share the last tag.
const char* quantization_tag(uint32_t code) {
  switch (code) {
    case 1: return "fp16";
    case 2: return "int8";
    default: return "int4";
  }
}

}  // namespace

OnnxResult<StreamingConfig> read_config(const std::filesystem::path& path) {
  ONNX_TRY_ASSIGN(const json root, session::read_json(path));

  StreamingConfig config;
  // A root that is not an object yields the defaults, whose zero depth, decoder_dim and vocab_size
  // make load refuse the model.
  if (!root.is_object()) return config;
  // An integer that fits a signed 64-bit value; anything else keeps the default.
  std::optional<OnnxEngineError> negative;
  // Writes `out` only for an acceptable integer, so the struct's default survives otherwise. A
  // negative value is remembered rather than returned, because the lambda cannot leave
  // read_config.
  const auto field = [&](const char* name, uint64_t& out) {
    auto it = root.find(name);
    if (it == root.end()) return;
    // The JSON parser stores non-negative integers as unsigned and negative ones as signed. A
    // number written as 6.0 is a float, matches neither branch and keeps the default.
    if (it->is_number_unsigned()) {
      const auto v = it->get<uint64_t>();
      // The bound keeps later casts to int64 for tensor shapes and token ids exact.
      if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) out = v;
    } else if (it->is_number_integer()) {
      const auto v = it->get<int64_t>();
      // Only the first negative member, in the order of the calls below, is reported.
      if (v >= 0) out = static_cast<uint64_t>(v);
      else if (!negative) negative = OnnxEngineError::config(fmt::format("Invalid streaming config: {} must not be negative ({})", name, v));
    }
  };
  field("encoder_dim", config.encoder_dim);
  field("decoder_dim", config.decoder_dim);
  field("depth", config.depth);
  field("nheads", config.nheads);
  field("head_dim", config.head_dim);
  field("vocab_size", config.vocab_size);
  field("bos_id", config.bos_id);
  field("eos_id", config.eos_id);
  field("frame_len", config.frame_len);
  field("total_lookahead", config.total_lookahead);
  field("d_model_frontend", config.d_model_frontend);
  field("c1", config.c1);
  field("c2", config.c2);
  field("max_seq_len", config.max_seq_len);
  if (negative) return *negative;
  // An explicit 0 counts as unset; otherwise token_limit would return 0 and decode would produce
  // no tokens.
  if (config.max_seq_len == 0) config.max_seq_len = kDefaultMaxSeqLen;
  return config;
}

OnnxResult<ort::Session> load_component(const std::filesystem::path& folder, uint32_t quantization,
                                        const std::string& name) {
  std::vector<std::filesystem::path> candidates;
  if (quantization == 0) {
    candidates = {folder / (name + ".ort"), folder / (name + ".onnx")};
  } else {
    const char* tag = quantization_tag(quantization);
    // Code 2 and "encoder" try encoder.int8.ort, encoder.ort, encoder.int8.onnx and encoder.onnx,
    // so an untagged ".ort" wins over a tagged ".onnx".
    candidates = {folder / fmt::format("{}.{}.ort", name, tag), folder / (name + ".ort"),
                  folder / fmt::format("{}.{}.onnx", name, tag), folder / (name + ".onnx")};
  }
  // The first file that exists decides. If its session cannot be created, that error is returned
  // and later candidates are not tried.
  for (const auto& path : candidates) {
    if (!session::path_exists(path)) continue;
    fw::log::info(kLog, "Loading streaming model component: {}", path.string());
    auto s = session::create_session(path, 0u);
    if (!s) return session::ort_error_to_engine_error(s.error());
    return std::move(s).value();
  }
  // Names only the preferred candidate, even though the others were looked for as well.
  return OnnxEngineError::model_not_found(candidates.front().string());
}

OnnxResult<TokenTable> read_token_table(const std::filesystem::path& path) {
  if (!session::path_exists(path)) return OnnxEngineError::model_not_found(path.string());
  auto bytes = session::read_file(path);
  if (!bytes) return OnnxEngineError::io(bytes.error());
  const std::string& data = *bytes;
  TokenTable table;
  size_t at = 0;
  while (at < data.size()) {
    // The cast to uint8_t matters because char may be signed, which would turn bytes from 128 up
    // into negative lengths.
    size_t length = static_cast<uint8_t>(data[at++]);
    if (length >= 128) {
      if (at >= data.size()) break;
      // Two-byte lengths store the low seven bits first: bytes 133 and 2 mean 5 + 128 × 2 = 261.
      // The longest possible record is 127 + 128 × 255 = 32767 bytes.
      length = (length - 128) + 128 * static_cast<size_t>(static_cast<uint8_t>(data[at++]));
    }
    // Comparing with the bytes that remain cannot underflow, as `at` never passes the end here.
    if (length > data.size() - at) break;  // a truncated record ends the table
    // The position in the table is the token id, so a zero-length record is stored as an empty
    // string to keep later ids in place.
    table.push_back(data.substr(at, length));
    at += length;
  }
  if (table.empty()) return OnnxEngineError::config("No tokens found in tokenizer.bin");
  return table;
}

OnnxResult<MoonshineStreamingOnnxModel> load(const std::filesystem::path& folder) {
  const auto config_path = folder / "streaming_config.json";
  if (!session::path_exists(config_path)) return OnnxEngineError::model_not_found(config_path.string());
  ONNX_TRY_ASSIGN(const StreamingConfig config, read_config(config_path));
  // Checked before the sessions are created, so an unusable configuration fails early. Zero in one
  // of these would leave the memory, the caches or the logits without elements.
  if (config.decoder_dim == 0 || config.depth == 0 || config.vocab_size == 0)
    return OnnxEngineError::config("Invalid streaming config: depth, decoder_dim, and vocab_size must be > 0");
  // Code 0 restricts each component to its untagged ".ort" or ".onnx" file.
  ONNX_TRY_ASSIGN(auto frontend, load_component(folder, 0, "frontend"));
  ONNX_TRY_ASSIGN(auto encoder, load_component(folder, 0, "encoder"));
  ONNX_TRY_ASSIGN(auto adapter, load_component(folder, 0, "adapter"));
  ONNX_TRY_ASSIGN(auto cross_kv, load_component(folder, 0, "cross_kv"));
  ONNX_TRY_ASSIGN(auto decoder_kv, load_component(folder, 0, "decoder_kv"));
  ONNX_TRY_ASSIGN(auto tokens, read_token_table(folder / "tokenizer.bin"));
  fw::log::info(kLog, "Loaded streaming model from {}", folder.string());
  return MoonshineStreamingOnnxModel{std::move(frontend), std::move(encoder), std::move(adapter), std::move(cross_kv),
                                     std::move(decoder_kv), std::move(tokens), config};
}

}  // namespace asr_onnx::moonshine::streaming
