#pragma once
// Two tiny speaker models and audio that drives them. The segmentation model averages each frame
// of 270 samples and scores class c by how close that level is to 0.1·c; the embedding model
// averages the filterbank frames over time and compares the mel bands around two tones. A "voice"
// is a level plus a tone whose 8 or 40 periods fill one frame, so the tone averages out there.
#include <cmath>
#include <filesystem>
#include <numbers>
#include <vector>

#include "support/onnx_writer.h"

namespace tivok::test {

inline constexpr double kLowTone = 16000.0 * 8 / 270;    // about 474 Hz: mel bands 13-17
inline constexpr double kHighTone = 16000.0 * 40 / 270;  // about 2370 Hz: mel bands 45-49

struct Voice {
  float level;
  float amplitude;
  double tone;
};
// Speaker A of the segmentation (class 1) with the low tone; speaker B (class 2) with the high one.
// Their peaks are 0.55, so the file transcription leaves their level as it is.
inline constexpr Voice kVoiceA{0.1f, 0.45f, kLowTone};
inline constexpr Voice kVoiceB{0.2f, 0.35f, kHighTone};
// Speaker B's level with speaker A's tone: segmentation says B, the vector says A.
inline constexpr Voice kBLevelLowTone{0.2f, 0.35f, kLowTone};

// `segmentation.onnx`; `input_samples` other than 160000 makes a model every run of which fails,
// fewer `classes` one that scores too few classes.
inline void write_segmentation_model(const std::filesystem::path& path, int64_t input_samples = 160000,
                                     int64_t classes = 7) {
  using namespace onnx;
  std::vector<float> levels;
  for (int64_t c = 0; c < classes; ++c) levels.push_back(0.1f * static_cast<float>(c));
  Graph g;
  g.inputs = {{"x", {1, 1, input_samples}}};
  g.outputs = {{"scores", {1, "frames", classes}}};
  g.initializers = {{"w", {1, 1, 270}, std::vector<float>(270, 1.0f / 270.0f)}, {"levels", {1, classes, 1}, levels}};
  g.nodes = {
      {"Conv", {"x", "w"}, {"mean"}, {{"kernel_shape", std::vector<int64_t>{270}}, {"strides", std::vector<int64_t>{270}}}},
      {"Sub", {"mean", "levels"}, {"diff"}},
      {"Mul", {"diff", "diff"}, {"square"}},
      {"Neg", {"square"}, {"closeness"}},
      {"Transpose", {"closeness"}, {"scores"}, {{"perm", std::vector<int64_t>{0, 2, 1}}}},
  };
  write_model(path, g);
}

// `embedding.onnx`: a two-value vector, (low − high, high − low) over the bands of the two tones.
// `bands` other than 80 makes a model every run of which fails.
inline void write_embedding_model(const std::filesystem::path& path, int64_t bands = 80) {
  using namespace onnx;
  std::vector<float> projection(static_cast<size_t>(bands) * 2, 0.0f);
  for (int64_t j = 0; j < bands; ++j) {
    const float w = (j >= 13 && j <= 17) ? 1.0f : (j >= 45 && j <= 49) ? -1.0f : 0.0f;
    projection[static_cast<size_t>(j) * 2] = w;
    projection[static_cast<size_t>(j) * 2 + 1] = -w;
  }
  Graph g;
  g.inputs = {{"feats", {1, "time", bands}}};
  g.outputs = {{"vector", {1, 2}}};
  g.initializers = {{"projection", {bands, 2}, projection}};
  g.nodes = {
      {"ReduceMean", {"feats"}, {"average"}, {{"axes", std::vector<int64_t>{1}}, {"keepdims", int64_t{0}}}},
      {"MatMul", {"average", "projection"}, {"vector"}},
  };
  write_model(path, g);
}

// Writes `voice` into [from, to) seconds of `audio`.
inline void speak(std::vector<float>& audio, double from, double to, const Voice& voice) {
  const auto a = static_cast<size_t>(from * 16000), b = static_cast<size_t>(to * 16000);
  for (size_t i = a; i < b && i < audio.size(); ++i)
    audio[i] = voice.level + voice.amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * voice.tone *
                                                                           static_cast<double>(i) / 16000.0));
}

}  // namespace tivok::test
