#pragma once
// Tiny Parakeet model folders. The preprocessor keeps every 1280th sample (one encoder frame per
// 80 ms), the encoder gives each frame as the two values (x, -x), and the decoder-joint reads the
// frame's code 64 * x as the token it should emit. A recording built by `coded_frames` therefore
// decodes as the codes it was built from.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/onnx_writer.h"

namespace tivok::test::parakeet {

namespace ox = tivok::test::onnx;

inline constexpr size_t kHop = 1280;       // samples per encoder frame
inline constexpr size_t kLeadSamples = 4000;  // the silence the pipeline puts first
inline constexpr size_t kLeadFrames = 4;   // frames 0..3 lie in that silence
inline constexpr size_t kExtraScores = 5;  // scores past the vocabulary, as duration heads add

// A recording whose encoder frame kLeadFrames + i carries codes[i] (0 is silence).
inline std::vector<float> coded_frames(const std::vector<float>& codes) {
  std::vector<float> out(kLeadFrames * kHop - kLeadSamples, 0.0f);
  for (float c : codes) out.insert(out.end(), kHop, c / 64.0f);
  return out;
}

inline ox::Initializer floats(const std::string& name, std::vector<float> v) {
  return {name, {static_cast<int64_t>(v.size())}, std::move(v)};
}
inline ox::Initializer int64s(const std::string& name, std::vector<int64_t> v) {
  return {name, {static_cast<int64_t>(v.size())}, {}, std::move(v)};
}

// waveforms [B, N], waveforms_lens [B] -> features [B, 1, ceil(N / 1280)], features_lens.
inline ox::Graph preprocessor_graph() {
  ox::Graph g;
  g.initializers = {int64s("zero", {0}), int64s("end", {INT64_MAX}), int64s("axis1", {1}),
                    int64s("hop", {static_cast<int64_t>(kHop)}), int64s("round_up", {static_cast<int64_t>(kHop) - 1})};
  g.nodes = {{"Slice", {"waveforms", "zero", "end", "axis1", "hop"}, {"picked"}},
             {"Unsqueeze", {"picked", "axis1"}, {"features"}},
             {"Add", {"waveforms_lens", "round_up"}, {"lens_up"}},
             {"Div", {"lens_up", "hop"}, {"features_lens"}}};
  g.inputs = {{"waveforms", {"B", "N"}}, {"waveforms_lens", {"B"}, ox::INT64}};
  g.outputs = {{"features", {"B", 1, "T"}}, {"features_lens", {"B"}, ox::INT64}};
  return g;
}

// audio_signal [B, 1, T], length -> outputs [B, 2, T] (x and -x), encoded_lengths = length.
inline ox::Graph encoder_graph() {
  ox::Graph g;
  g.nodes = {{"Neg", {"audio_signal"}, {"negated"}},
             {"Concat", {"audio_signal", "negated"}, {"outputs"}, {{"axis", int64_t{1}}}},
             {"Identity", {"length"}, {"encoded_lengths"}}};
  g.inputs = {{"audio_signal", {"B", 1, "T"}}, {"length", {"B"}, ox::INT64}};
  g.outputs = {{"outputs", {"B", 2, "T"}}, {"encoded_lengths", {"B"}, ox::INT64}};
  return g;
}

enum class Joint {
  // Emits the frame's code unless it is the token fed back as the target, then blank; the blank
  // is id 0, and silence decodes as blank. Ties of two codes (a code of 2.5) are left to the
  // decoder.
  Follow,
  // Never blank on a sounding frame: emits the count kept in the states (both states grow by
  // one per step, so emission k gives 2k), or id 1 whenever the target fed is not the token
  // emitted last (the blank, the last id, before any). Silence decodes as blank.
  Count,
};

// The decoder-joint over a vocabulary of `size`; "outputs" is [1, 1, 1, size + kExtraScores],
// the extra scores higher than any other. With `frame_runs` it takes "encoder_outputs"
// [1, 2, T] and gives [1, T, 1, size + kExtraScores], one row per frame.
inline ox::Graph joint_graph(Joint kind, size_t size, bool frame_runs = false) {
  ox::Graph g;
  const int64_t v = static_cast<int64_t>(size);
  std::vector<float> ids(size);
  std::vector<int64_t> int_ids(size);
  for (size_t i = 0; i < size; ++i) ids[i] = static_cast<float>(i), int_ids[i] = static_cast<int64_t>(i);
  g.initializers = {{"code_weights", {2, 1}, {32.0f, -32.0f}},
                    int64s("frame_shape", frame_runs ? std::vector<int64_t>{2, -1} : std::vector<int64_t>{1, 2}),
                    int64s("out_shape", {1, frame_runs ? -1 : 1, 1, v + static_cast<int64_t>(kExtraScores)}),
                    floats("ids", ids),
                    {"extra", {1, static_cast<int64_t>(kExtraScores)}, std::vector<float>(kExtraScores, 1e6f)},
                    floats("one", {1.0f})};
  g.nodes = {{"Reshape", {"encoder_outputs", "frame_shape"}, {frame_runs ? "frames" : "frame"}},
             {"MatMul", {"frame", "code_weights"}, {"code"}},
             {"Add", {"input_states_1", "one"}, {"output_states_1"}},
             {"Add", {"input_states_2", "one"}, {"output_states_2"}}};
  if (kind == Joint::Follow) {
    // 10 - 10 (id - code)^2, the blank fixed at 5, minus 100 for the target unless it is blank.
    std::vector<float> mask(size, 1.0f), bonus(size, 0.0f), penalty(size, 100.0f);
    mask[0] = 0.0f, bonus[0] = 5.0f, penalty[0] = 0.0f;
    g.initializers.push_back(floats("ten", {10.0f}));
    g.initializers.push_back(floats("mask", mask));
    g.initializers.push_back(floats("bonus", bonus));
    g.initializers.push_back(floats("penalty", penalty));
    g.initializers.push_back(int64s("int_ids", int_ids));
    const std::vector<ox::Node> nodes = {
        {"Sub", {"ids", "code"}, {"diff"}},
        {"Mul", {"diff", "diff"}, {"sq"}},
        {"Mul", {"sq", "ten"}, {"sq10"}},
        {"Sub", {"ten", "sq10"}, {"near"}},
        {"Mul", {"near", "mask"}, {"masked"}},
        {"Add", {"masked", "bonus"}, {"scored"}},
        {"Cast", {"targets"}, {"target64"}, {{"to", int64_t{7}}}},
        {"Equal", {"int_ids", "target64"}, {"is_target"}},
        {"Cast", {"is_target"}, {"is_target_f"}, {{"to", int64_t{1}}}},
        {"Mul", {"is_target_f", "penalty"}, {"punish"}},
        {"Sub", {"scored", "punish"}, {"logits"}}};
    g.nodes.insert(g.nodes.end(), nodes.begin(), nodes.end());
  } else {
    std::vector<float> silence(size, 0.0f);
    silence[size - 1] = 1e5f;  // above any squared distance
    g.initializers.push_back(floats("zero_f", {0.0f}));
    g.initializers.push_back(floats("two", {2.0f}));
    g.initializers.push_back(floats("half", {0.5f}));
    g.initializers.push_back(floats("blank_plus_two", {static_cast<float>(size - 1) + 2.0f}));
    g.initializers.push_back(floats("silence", silence));
    const std::vector<ox::Node> nodes = {
        {"ReduceMax", {"input_states_1"}, {"s1"}, {{"keepdims", int64_t{0}}}},
        {"ReduceMax", {"input_states_2"}, {"s2"}, {{"keepdims", int64_t{0}}}},
        {"Add", {"s1", "s2"}, {"n"}},
        // The target expected: the blank before any emission, else n - 2.
        {"Equal", {"n", "zero_f"}, {"first"}},
        {"Cast", {"first"}, {"first_f"}, {{"to", int64_t{1}}}},
        {"Sub", {"n", "two"}, {"n_minus_2"}},
        {"Mul", {"first_f", "blank_plus_two"}, {"to_blank"}},
        {"Add", {"n_minus_2", "to_blank"}, {"expected"}},
        {"Cast", {"targets"}, {"target_f"}, {{"to", int64_t{1}}}},
        {"Equal", {"target_f", "expected"}, {"right"}},
        {"Cast", {"right"}, {"right_f"}, {{"to", int64_t{1}}}},
        {"Sub", {"n", "one"}, {"n_minus_1"}},
        {"Mul", {"right_f", "n_minus_1"}, {"lift"}},
        {"Add", {"one", "lift"}, {"point"}},
        {"Sub", {"ids", "point"}, {"diff"}},
        {"Mul", {"diff", "diff"}, {"sq"}},
        {"Neg", {"sq"}, {"near"}},
        {"Less", {"code", "half"}, {"silent"}},
        {"Cast", {"silent"}, {"silent_f"}, {{"to", int64_t{1}}}},
        {"Mul", {"silent_f", "silence"}, {"hush"}},
        {"Add", {"near", "hush"}, {"logits"}}};
    g.nodes.insert(g.nodes.end(), nodes.begin(), nodes.end());
  }
  if (frame_runs) {
    // [2, T] to one row per frame; the extra scores as padding of every row.
    g.nodes.insert(g.nodes.begin() + 1, ox::Node{"Transpose", {"frames"}, {"frame"}, {{"perm", std::vector<int64_t>{1, 0}}}});
    g.initializers.push_back(int64s("pads", {0, 0, 0, static_cast<int64_t>(kExtraScores)}));
    g.initializers.push_back({"high", {}, {1e6f}});
    g.nodes.push_back({"Pad", {"logits", "pads", "high"}, {"scores"}});
  } else {
    g.nodes.push_back({"Concat", {"logits", "extra"}, {"scores"}, {{"axis", int64_t{1}}}});
  }
  g.nodes.push_back({"Reshape", {"scores", "out_shape"}, {"outputs"}});
  g.inputs = {{"encoder_outputs", {1, 2, frame_runs ? ox::Dim("T") : ox::Dim(1)}},
              {"targets", {1, 1}, ox::INT32},
              {"target_length", {1}, ox::INT32},
              {"input_states_1", {2, "B", 3}},
              {"input_states_2", {1, "B", 4}}};
  g.outputs = {{"outputs", {1, frame_runs ? ox::Dim("T") : ox::Dim(1), 1, v + static_cast<int64_t>(kExtraScores)}},
               {"output_states_1", {2, "B", 3}},
               {"output_states_2", {1, "B", 4}}};
  return g;
}

// Renames a value everywhere in `g`: its nodes, inputs and outputs.
inline void rename(ox::Graph& g, const std::string& from, const std::string& to) {
  for (auto& n : g.nodes) {
    for (auto& i : n.inputs)
      if (i == from) i = to;
    for (auto& o : n.outputs)
      if (o == from) o = to;
  }
  for (auto& v : g.inputs)
    if (v.name == from) v.name = to;
  for (auto& v : g.outputs)
    if (v.name == from) v.name = to;
}

// "vocab.txt" with one line per piece, the id being its place.
inline void write_vocab_lines(const std::filesystem::path& path, const std::vector<std::string>& pieces) {
  std::ofstream f(path);
  for (size_t id = 0; id < pieces.size(); ++id) f << pieces[id] << ' ' << id << '\n';
}

// A vocabulary for the Follow joint: the blank at 0, then the codes 1 .. 9 name Hello, ",",
// world, ".", e.g., so, a white-space piece, "?" and x.
inline std::vector<std::string> sentence_vocabulary() {
  const std::string mark = "\xE2\x96\x81";
  return {"<blk>", mark + "Hello", ",", mark + "world", ".", mark + "e.g.", mark + "so", " ", "?", mark + "x"};
}

// The vocabulary of the Count joint: "▁t0" .. "▁t62" and "<blk>" last.
inline std::vector<std::string> count_vocabulary(size_t size = 64) {
  std::vector<std::string> pieces;
  for (size_t id = 0; id + 1 < size; ++id) pieces.push_back("\xE2\x96\x81t" + std::to_string(id));
  pieces.push_back("<blk>");
  return pieces;
}

// A model folder: the three graphs (".int8.onnx" names unless `int8` is false) and vocab.txt.
inline void write_folder(const std::filesystem::path& dir, const ox::Graph& joint, const std::vector<std::string>& pieces,
                         bool int8 = true) {
  const std::string tag = int8 ? ".int8.onnx" : ".onnx";
  ox::write_model(dir / "nemo128.onnx", preprocessor_graph());
  ox::write_model(dir / ("encoder-model" + tag), encoder_graph());
  ox::write_model(dir / ("decoder_joint-model" + tag), joint);
  write_vocab_lines(dir / "vocab.txt", pieces);
}

}  // namespace tivok::test::parakeet
