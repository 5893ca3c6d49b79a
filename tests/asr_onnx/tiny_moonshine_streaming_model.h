#pragma once
// A tiny Moonshine streaming model folder that plays back a script of token ids carried by the
// audio: the frontend makes one feature frame per chunk, [1000 × first sample, chunk length];
// the encoder passes frames on; the adapter appends the position offset; cross_kv spreads the
// memory over every layer and head (values negated); and at decoder step t (the self-attention
// length) the emitted token is round(1000 × memory frame t). Each graph checks how it is fed
// and emits kBad instead when something is off: the frontend its carried counters and buffers
// (every value bumped by one per call), the decoder the previous token, self-attention caches
// that grow by one row of ones (keys) or twos (values) per step, and the cross caches.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tiny_speech_models.h"

namespace tivok::test::moonshine_streaming {

namespace ox = tivok::test::onnx;
using speech::ints;

inline constexpr int64_t kEncoderDim = 2, kDecoderDim = 3, kDepth = 2, kHeads = 2, kHeadDim = 3, kVocab = 16;
inline constexpr int64_t kFrontendChannels = 3, kC1 = 2, kChunk = 1280;
// The token table: 0 "<unk>", 1 "<s>" (bos), 2 "</s>" (eos), 3 "<bad>", 4 empty, then words.
inline constexpr int64_t kBos = 1, kEos = 2, kBad = 3, kHello = 5, kWorld = 6, kComma = 7, kBrackets = 8;
inline constexpr int64_t kEuroHead = 9, kEuroTail = 10;
inline const std::string kMark = "\xE2\x96\x81";

struct Graphs {
  bool frames = true;               // the frontend yields a frame per chunk
  bool short_conv2 = false;         // "conv2_buffer_out" holds half the values
  bool drop_encoded_frame = false;  // the encoder returns one frame fewer than it was given
  std::string missing_output;       // an output of any graph renamed away
};

// `seconds` of audio whose 80 ms chunks begin with the script's ids; the rest is silence (id 0).
inline std::vector<float> script(const std::vector<int64_t>& ids, float seconds = 1.0f) {
  std::vector<float> out(static_cast<size_t>(seconds * speech::kRate), 0.0f);
  for (size_t i = 0; i < ids.size() && i * kChunk < out.size(); ++i) out[i * kChunk] = static_cast<float>(ids[i]) / 1000.0f;
  return out;
}

inline ox::Initializer floats(const std::string& name, std::vector<int64_t> dims, std::vector<float> v) {
  return {name, std::move(dims), std::move(v)};
}
inline ox::Initializer scalar(const std::string& name, int64_t v) { return {name, {}, {}, {v}}; }

inline void add(ox::Graph& g, const char* op, std::vector<std::string> in, const std::string& out,
                std::vector<ox::Attribute> attributes = {}) {
  g.nodes.push_back({op, std::move(in), {out}, std::move(attributes)});
}

// Writes `g` with the output `missing` (if it has one) under another name.
inline void write(const std::filesystem::path& path, ox::Graph g, const std::string& missing) {
  bool produced = false;
  for (const auto& o : g.outputs) produced = produced || o.name == missing;
  if (!produced) return ox::write_model(path, g);
  for (auto& node : g.nodes) {
    for (auto& i : node.inputs)
      if (i == missing) i += "_renamed";
    for (auto& o : node.outputs)
      if (o == missing) o += "_renamed";
  }
  for (auto& o : g.outputs)
    if (o.name == missing) o.name += "_renamed";
  ox::write_model(path, g);
}

// True when every value of `tensor` equals `want` (a float [1]); `lowest` overrides the minimum.
inline std::string all_equal(ox::Graph& g, const std::string& tensor, const std::string& want,
                             const std::string& lowest = "") {
  add(g, "ReduceMin", {tensor}, tensor + ".min", {{"keepdims", int64_t{0}}});
  add(g, "ReduceMax", {tensor}, tensor + ".max", {{"keepdims", int64_t{0}}});
  add(g, "Equal", {tensor + ".min", lowest.empty() ? want : lowest}, tensor + ".ok_min");
  add(g, "Equal", {tensor + ".max", want}, tensor + ".ok_max");
  add(g, "And", {tensor + ".ok_min", tensor + ".ok_max"}, tensor + ".ok");
  return tensor + ".ok";
}

inline void write_frontend(const std::filesystem::path& path, const Graphs& o) {
  ox::Graph g;
  g.initializers = {ints("chunk", {kChunk}), ints("one", {1}), floats("one_f", {1}, {1.0f}),
                    floats("zero_f", {1}, {0.0f}), floats("bad", {1, 1}, {kBad / 1000.0f}),
                    ints("first_s", {0}), ints("first_e", {1}), ints("axis1", {1}), ints("axis2", {2}),
                    ints("half", {2}), scalar("n_at", 1), ints("cell", {1, 1}), ints("frame_shape", {1, 1, kEncoderDim}),
                    ints("empty_e", {0})};
  g.inputs = {{"audio_chunk", {1, "n"}},
              {"sample_buffer", {1, 79}},
              {"sample_len", {1}, ox::INT64},
              {"conv1_buffer", {1, kFrontendChannels, 4}},
              {"conv2_buffer", {1, kC1, 4}},
              {"frame_count", {1}, ox::INT64}};
  // Calls before this one: every earlier chunk was full, and every carried value was bumped once per call.
  add(g, "Mul", {"frame_count", "chunk"}, "expected_len");
  add(g, "Equal", {"sample_len", "expected_len"}, "ok_len");
  g.nodes.push_back({"Cast", {"frame_count"}, {"calls"}, {{"to", int64_t{ox::FLOAT}}}});
  const std::string ok_buffer = all_equal(g, "sample_buffer", "calls");
  const std::string ok_conv1 = all_equal(g, "conv1_buffer", "calls");
  // A short second buffer comes back padded with zeros.
  const std::string ok_conv2 = all_equal(g, "conv2_buffer", "calls", o.short_conv2 ? "zero_f" : "");
  add(g, "And", {"ok_len", ok_buffer}, "ok_a");
  add(g, "And", {ok_conv1, ok_conv2}, "ok_b");
  add(g, "And", {"ok_a", "ok_b"}, "ok");

  add(g, "Slice", {"audio_chunk", "first_s", "first_e", "axis1"}, "first");
  add(g, "Where", {"ok", "first", "bad"}, "value");
  add(g, "Shape", {"audio_chunk"}, "chunk_shape");
  add(g, "Gather", {"chunk_shape", "n_at"}, "n", {{"axis", int64_t{0}}});
  g.nodes.push_back({"Cast", {"n"}, {"n_f"}, {{"to", int64_t{ox::FLOAT}}}});
  add(g, "Reshape", {"n_f", "cell"}, "n_cell");
  add(g, "Concat", {"value", "n_cell"}, "frame", {{"axis", int64_t{1}}});
  if (o.frames) {
    add(g, "Reshape", {"frame", "frame_shape"}, "features");
  } else {
    add(g, "Reshape", {"frame", "frame_shape"}, "one_frame");
    add(g, "Slice", {"one_frame", "empty_e", "empty_e", "axis1"}, "features");
  }
  add(g, "Add", {"sample_buffer", "one_f"}, "sample_buffer_out");
  add(g, "Add", {"sample_len", "n"}, "sample_len_out");
  add(g, "Add", {"conv1_buffer", "one_f"}, "conv1_buffer_out");
  if (o.short_conv2) {
    add(g, "Add", {"conv2_buffer", "one_f"}, "conv2_full");
    add(g, "Slice", {"conv2_full", "first_s", "half", "axis2"}, "conv2_buffer_out");
  } else {
    add(g, "Add", {"conv2_buffer", "one_f"}, "conv2_buffer_out");
  }
  add(g, "Add", {"frame_count", "one"}, "frame_count_out");
  g.outputs = {{"features", {1, "T", kEncoderDim}},
               {"sample_buffer_out", {1, 79}},
               {"sample_len_out", {1}, ox::INT64},
               {"conv1_buffer_out", {1, kFrontendChannels, 4}},
               {"conv2_buffer_out", {1, kC1, "C"}},
               {"frame_count_out", {1}, ox::INT64}};
  write(path, g, o.missing_output);
}

inline void write_encoder(const std::filesystem::path& path, const Graphs& o) {
  ox::Graph g;
  g.initializers = {ints("from", {1}), ints("end", {INT64_MAX}), ints("axis1", {1})};
  g.inputs = {{"features", {1, "W", kEncoderDim}}};
  if (o.drop_encoded_frame) add(g, "Slice", {"features", "from", "end", "axis1"}, "encoded");
  else add(g, "Identity", {"features"}, "encoded");
  g.outputs = {{"encoded", {1, "S", kEncoderDim}}};
  write(path, g, o.missing_output);
}

// memory = [encoded frame, position offset]
inline void write_adapter(const std::filesystem::path& path, const Graphs& o) {
  ox::Graph g;
  g.initializers = {ints("zero", {0}), ints("one", {1}), ints("axis2", {2}), floats("zero_f", {1}, {0.0f})};
  g.inputs = {{"encoded", {1, "F", kEncoderDim}}, {"pos_offset", {1}, ox::INT64}};
  add(g, "Slice", {"encoded", "zero", "one", "axis2"}, "column");
  add(g, "Mul", {"column", "zero_f"}, "zeros");
  g.nodes.push_back({"Cast", {"pos_offset"}, {"pos_f"}, {{"to", int64_t{ox::FLOAT}}}});
  add(g, "Add", {"zeros", "pos_f"}, "pos_column");
  add(g, "Concat", {"encoded", "pos_column"}, "memory", {{"axis", int64_t{2}}});
  g.outputs = {{"memory", {1, "F", kDecoderDim}}};
  write(path, g, o.missing_output);
}

inline void write_cross_kv(const std::filesystem::path& path, const Graphs& o) {
  static_assert(kHeadDim == kDecoderDim, "a memory frame is one cache row");
  ox::Graph g;
  g.initializers = {ints("row_shape", {1, 1, 1, -1, kHeadDim}), ints("spread", {kDepth, 1, kHeads, 1, 1})};
  g.inputs = {{"memory", {1, "M", kDecoderDim}}};
  add(g, "Reshape", {"memory", "row_shape"}, "rows");
  add(g, "Expand", {"rows", "spread"}, "k_cross");
  add(g, "Neg", {"k_cross"}, "v_cross");
  g.outputs = {{"k_cross", {kDepth, 1, kHeads, "M", kHeadDim}}, {"v_cross", {kDepth, 1, kHeads, "M", kHeadDim}}};
  write(path, g, o.missing_output);
}

inline void write_decoder_kv(const std::filesystem::path& path, const Graphs& o) {
  ox::Graph g;
  const int64_t row = kDepth * kHeads * kHeadDim;  // values per cache position
  std::vector<float> range(kVocab);
  for (int64_t v = 0; v < kVocab; ++v) range[v] = static_cast<float>(v);
  g.initializers = {floats("ones", {kDepth, 1, kHeads, 1, kHeadDim}, std::vector<float>(row, 1.0f)),
                    floats("twos", {kDepth, 1, kHeads, 1, kHeadDim}, std::vector<float>(row, 2.0f)),
                    scalar("three", 3), scalar("zero", 0), ints("bos", {kBos}), ints("bad", {kBad}),
                    ints("flat", {-1}), ints("rows_shape", {-1, kHeadDim}), floats("row", {1}, {float(row)}),
                    floats("one_f", {1}, {1.0f}), floats("zero_f", {1}, {0.0f}), floats("thousand", {1}, {1000.0f}), floats("range", {kVocab}, range),
                    floats("beyond", {1}, {1e6f}), ints("logits_shape", {1, 1, kVocab + 1})};
  const std::vector<ox::Dim> self = {kDepth, 1, kHeads, "P", kHeadDim}, cross = {kDepth, 1, kHeads, "M", kHeadDim};
  g.inputs = {{"token", {1, 1}, ox::INT64}, {"k_self", self}, {"v_self", self}, {"out_k_cross", cross}, {"out_v_cross", cross}};
  add(g, "Concat", {"k_self", "ones"}, "out_k_self", {{"axis", int64_t{3}}});
  add(g, "Concat", {"v_self", "twos"}, "out_v_self", {{"axis", int64_t{3}}});
  add(g, "Shape", {"k_self"}, "self_shape");
  add(g, "Gather", {"self_shape", "three"}, "t", {{"axis", int64_t{0}}});
  g.nodes.push_back({"Cast", {"t"}, {"t_f"}, {{"to", int64_t{ox::FLOAT}}}});
  // The caches came back as given: sums of (t + 1) rows of ones and of twos.
  add(g, "Add", {"t_f", "one_f"}, "rows_now");
  add(g, "Mul", {"rows_now", "row"}, "want_k");
  add(g, "Add", {"want_k", "want_k"}, "want_v");
  add(g, "ReduceSum", {"out_k_self"}, "sum_k", {{"keepdims", int64_t{0}}});
  add(g, "ReduceSum", {"out_v_self"}, "sum_v", {{"keepdims", int64_t{0}}});
  add(g, "Equal", {"sum_k", "want_k"}, "ok_k");
  add(g, "Equal", {"sum_v", "want_v"}, "ok_v");
  // The cross values are the negated cross keys, everywhere.
  add(g, "Add", {"out_v_cross", "out_k_cross"}, "cross_gap");
  add(g, "ReduceMin", {"cross_gap"}, "gap_min", {{"keepdims", int64_t{0}}});
  add(g, "ReduceMax", {"cross_gap"}, "gap_max", {{"keepdims", int64_t{0}}});
  add(g, "Equal", {"gap_min", "zero_f"}, "ok_gap_min");
  add(g, "Equal", {"gap_max", "zero_f"}, "ok_gap_max");
  // The script's token at t and the one before (bos at the first step).
  add(g, "Reshape", {"out_k_cross", "rows_shape"}, "cross_rows");
  const auto script_at = [&](const std::string& at, const std::string& out) {
    add(g, "Gather", {"cross_rows", at}, out + ".row", {{"axis", int64_t{0}}});
    add(g, "Gather", {out + ".row", "zero"}, out + ".f", {{"axis", int64_t{0}}});
    add(g, "Mul", {out + ".f", "thousand"}, out + ".scaled");
    add(g, "Round", {out + ".scaled"}, out + ".round");
    g.nodes.push_back({"Cast", {out + ".round"}, {out}, {{"to", int64_t{ox::INT64}}}});
  };
  script_at("t", "now");
  add(g, "Greater", {"t", "zero"}, "started");
  g.nodes.push_back({"Cast", {"started"}, {"started_i"}, {{"to", int64_t{ox::INT64}}}});
  add(g, "Sub", {"t", "started_i"}, "before_at");
  script_at("before_at", "before_script");
  add(g, "Where", {"started", "before_script", "bos"}, "before");
  add(g, "Reshape", {"token", "flat"}, "token_flat");
  add(g, "Equal", {"token_flat", "before"}, "ok_token");
  add(g, "And", {"ok_k", "ok_v"}, "ok_a");
  add(g, "And", {"ok_gap_min", "ok_gap_max"}, "ok_b");
  add(g, "And", {"ok_a", "ok_b"}, "ok_c");
  add(g, "And", {"ok_c", "ok_token"}, "ok");
  add(g, "Where", {"ok", "now", "bad"}, "next");
  g.nodes.push_back({"Cast", {"next"}, {"next_f"}, {{"to", int64_t{ox::FLOAT}}}});
  add(g, "Sub", {"range", "next_f"}, "diff");
  add(g, "Mul", {"diff", "diff"}, "square");
  add(g, "Neg", {"square"}, "peaked");
  // One score past the vocabulary beats every other; only the first vocab_size count.
  add(g, "Concat", {"peaked", "beyond"}, "scores", {{"axis", int64_t{0}}});
  add(g, "Reshape", {"scores", "logits_shape"}, "logits");
  g.outputs = {{"logits", {1, 1, kVocab + 1}},
               {"out_k_self", {kDepth, 1, kHeads, "P1", kHeadDim}},
               {"out_v_self", {kDepth, 1, kHeads, "P1", kHeadDim}}};
  write(path, g, o.missing_output);
}

// One "tokenizer.bin" record: the length in one byte below 128, else in two (base 128).
inline std::string token_record(const std::string& text) {
  std::string out;
  if (text.size() < 128) out.push_back(static_cast<char>(text.size()));
  else {
    out.push_back(static_cast<char>(128 + text.size() % 128));
    out.push_back(static_cast<char>(text.size() / 128));
  }
  return out + text;
}

inline std::vector<std::string> tiny_tokens() {
  return {"<unk>", "<s>", "</s>", "<bad>", "", kMark + "Hello", kMark + "world", ",", "<>", "\xE2", "\x82\xAC"};
}

inline void write_token_table(const std::filesystem::path& path, const std::vector<std::string>& tokens) {
  std::ofstream f(path, std::ios::binary);
  for (const auto& t : tokens) f << token_record(t);
}

inline nlohmann::json tiny_config() {
  return {{"encoder_dim", kEncoderDim}, {"decoder_dim", kDecoderDim}, {"depth", kDepth}, {"nheads", kHeads},
          {"head_dim", kHeadDim},       {"vocab_size", kVocab},       {"bos_id", kBos},  {"eos_id", kEos},
          {"frame_len", 80},            {"total_lookahead", 16},      {"d_model_frontend", kFrontendChannels},
          {"c1", kC1},                  {"c2", 4}};
}

// A whole model folder, each component as "{}.onnx".
inline void write_folder(const std::filesystem::path& folder, const Graphs& o = {}) {
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "streaming_config.json") << tiny_config().dump();
  write_frontend(folder / "frontend.onnx", o);
  write_encoder(folder / "encoder.onnx", o);
  write_adapter(folder / "adapter.onnx", o);
  write_cross_kv(folder / "cross_kv.onnx", o);
  write_decoder_kv(folder / "decoder_kv.onnx", o);
  write_token_table(folder / "tokenizer.bin", tiny_tokens());
}

}  // namespace tivok::test::moonshine_streaming
