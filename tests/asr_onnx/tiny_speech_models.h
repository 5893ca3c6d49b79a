#pragma once
// Tiny SenseVoice and GigaAM model folders whose output follows the audio: each frame's scores
// are the features' mel bins, so a tone sounds as the token of its loudest bin and silence (all
// bins equal) as token 0, the blank.
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "decode/ctc.h"
#include "features/mel.h"
#include "support/onnx_writer.h"

namespace tivok::test::speech {

namespace ox = tivok::test::onnx;

inline constexpr int kRate = 16000;

// `parts` of (frequency in Hz, or 0 for silence; seconds).
inline std::vector<float> tones(const std::vector<std::pair<float, float>>& parts) {
  std::vector<float> out;
  for (const auto& [freq, secs] : parts) {
    const size_t n = static_cast<size_t>(secs * kRate);
    for (size_t i = 0; i < n; ++i)
      out.push_back(freq == 0 ? 0.0f : 0.5f * std::sin(2.0f * 3.14159265f * freq * static_cast<float>(i) / kRate));
  }
  return out;
}

// The mel bin a steady tone is loudest in.
inline size_t loudest_bin(float freq, const asr_onnx::features::MelConfig& config) {
  const auto m = asr_onnx::features::compute(tones({{freq, 0.1f}}), config);
  const size_t mid = m.rows / 2;
  return asr_onnx::decode::argmax(std::span<const float>(m.data).subspan(mid * m.cols, m.cols));
}

inline asr_onnx::features::MelConfig sense_voice_features() {
  return {std::nullopt, 0.97f, 80, 400, 160, 16000, 20.0f, false, true, false};
}
inline asr_onnx::features::MelConfig gigaam_features() {
  return {8000.0f, std::nullopt, 64, 320, 160, 16000, 0.0f, true, false, true};
}

inline ox::Initializer ints(const std::string& name, std::vector<int64_t> v) {
  return {name, {static_cast<int64_t>(v.size())}, {}, std::move(v)};
}

// SenseVoice: inputs (speech [1, L, 560], speech_lengths, language, textnorm); output
// [1, L + 4, 80]: four leading frames naming ids 60 + language, 78, 79, 60 + textnorm, then
// the first fbank frame of every stacked row. Nano: the one input and the stacked rows only.
inline void write_sense_voice_model(const std::filesystem::path& path,
                                    std::vector<std::pair<std::string, std::string>> metadata, bool nano = false) {
  ox::Graph g;
  g.initializers = {ints("zero", {0}), ints("eighty", {80}), ints("two", {2})};
  g.nodes = {{"Slice", {"speech", "zero", "eighty", "two"}, nano ? std::vector<std::string>{"logits"} : std::vector<std::string>{"body"}}};
  g.inputs = {{"speech", {1, "L", 560}}};
  if (!nano) {
    std::vector<float> eye(80 * 80, 0.0f);
    for (size_t i = 0; i < 80; ++i) eye[i * 80 + i] = 1.0f;
    g.initializers.push_back({"eye", {80, 80}, eye});
    g.initializers.push_back(ints("sixty", {60}));
    g.initializers.push_back(ints("c78", {78}));
    g.initializers.push_back(ints("c79", {79}));
    g.nodes.push_back({"Cast", {"language"}, {"lang64"}, {{"to", int64_t{7}}}});
    g.nodes.push_back({"Add", {"lang64", "sixty"}, {"lang_row"}});
    g.nodes.push_back({"Cast", {"textnorm"}, {"norm64"}, {{"to", int64_t{7}}}});
    g.nodes.push_back({"Add", {"norm64", "sixty"}, {"norm_row"}});
    g.nodes.push_back({"Concat", {"lang_row", "c78", "c79", "norm_row"}, {"rows"}, {{"axis", int64_t{0}}}});
    g.nodes.push_back({"Gather", {"eye", "rows"}, {"prefix2"}, {{"axis", int64_t{0}}}});
    g.nodes.push_back({"Unsqueeze", {"prefix2", "zero"}, {"prefix"}});
    g.nodes.push_back({"Concat", {"prefix", "body"}, {"logits"}, {{"axis", int64_t{1}}}});
    g.inputs.push_back({"speech_lengths", {1}, ox::INT32});
    g.inputs.push_back({"language", {1}, ox::INT32});
    g.inputs.push_back({"textnorm", {1}, ox::INT32});
  }
  g.outputs = {{"logits", {1, "T", 80}}};
  g.metadata = std::move(metadata);
  ox::write_model(path, g);
}

// GigaAM: inputs (features [1, 64, T], feature_lengths); output [1, ceil(T / 2), 64]: every
// other feature frame, as a subsampling encoder gives fewer frames than it was fed.
inline void write_gigaam_model(const std::filesystem::path& path) {
  ox::Graph g;
  g.initializers = {ints("zero", {0}), ints("end", {INT64_MAX}), ints("one", {1}), ints("two", {2})};
  g.nodes = {{"Transpose", {"features"}, {"frames"}, {{"perm", std::vector<int64_t>{0, 2, 1}}}},
             {"Slice", {"frames", "zero", "end", "one", "two"}, {"log_probs"}}};
  g.inputs = {{"features", {1, 64, "T"}}, {"feature_lengths", {1}, ox::INT64}};
  g.outputs = {{"log_probs", {1, "T2", 64}}};
  ox::write_model(path, g);
}

// "tokens.txt" with `named` pieces and a filler piece for every other id below 80.
inline void write_tokens(const std::filesystem::path& path, const std::map<int64_t, std::string>& named) {
  std::ofstream f(path);
  for (int64_t id = 0; id < 80; ++id) {
    auto it = named.find(id);
    f << (it != named.end() ? it->second : (id == 0 ? "<blank>" : "<|t" + std::to_string(id) + "|>")) << ' ' << id << '\n';
  }
}

// "vocab.txt": "<blk>" at 0, the named pieces, and "x" for the other ids below 64.
inline void write_vocab(const std::filesystem::path& path, const std::map<int64_t, std::string>& named) {
  std::ofstream f(path);
  for (int64_t id = 0; id < 64; ++id) {
    auto it = named.find(id);
    f << (id == 0 ? "<blk>" : it != named.end() ? it->second : "x") << ' ' << id << '\n';
  }
}

}  // namespace tivok::test::speech
