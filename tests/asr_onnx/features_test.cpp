// Log-mel features and low-frame-rate stacking, against a numpy computation in double precision.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>

#include "features/lfr.h"
#include "features/mel.h"
#include "support/temp_dir.h"

namespace {

using namespace asr_onnx::features;

// The values are positional and must follow the member order of MelConfig. At 16 kHz, 400 samples
// are a 25 ms frame and 160 a 10 ms step. The upper edge is left unset, and `normalised` says
// whether samples are taken as they are or scaled up first.
MelConfig sense_voice_config(bool normalised = true) {
  return {std::nullopt, 0.97f, 80, 400, 160, 16000, 20.0f, false, true, normalised};
}
// Differs from the other set in more than size: no pre-emphasis, a periodic Hann window and a
// fixed upper edge of 8000 Hz, so the two together reach both sides of these options.
MelConfig gigaam_config() { return {8000.0f, std::nullopt, 64, 320, 160, 16000, 0.0f, true, false, true}; }

std::vector<float> test_signal(size_t n) {
  // A fixed seed gives the same noise in every call, which lets two computations on separately
  // built signals be compared. The noise also puts some energy into the bands away from the two
  // tones.
  std::mt19937 rng(3);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i) {
    const float t = static_cast<float>(i) / 16000.0f;
    x[i] = 0.4f * std::sin(2.0f * 3.14159265f * 440.0f * t) + 0.2f * std::sin(2.0f * 3.14159265f * 2300.0f * t) +
           noise(rng);
  }
  return x;
}

// The numpy reference for `c` on `x`, as [frames, n_mels].
std::vector<float> reference(const MelConfig& c, const std::vector<float>& x) {
  tivok::test::TempDir dir;
  const auto cfg = dir.path / "c.json", pcm = dir.path / "x.f32", out = dir.path / "y.f32";
  // An unset value is written as JSON null, which keeps it apart from a real 0.
  auto opt = [](std::optional<float> v) { return v ? std::to_string(*v) : std::string("null"); };
  std::ofstream(cfg) << "{\"f_max\": " << opt(c.f_max) << ", \"preemphasis\": " << opt(c.preemphasis)
                     << ", \"n_mels\": " << c.n_mels << ", \"frame_len\": " << c.frame_len << ", \"hop\": " << c.hop
                     << ", \"sample_rate\": " << c.sample_rate << ", \"f_min\": " << c.f_min
                     << ", \"periodic_hann\": " << (c.periodic_hann ? "true" : "false")
                     << ", \"snip_edges\": " << (c.snip_edges ? "true" : "false")
                     << ", \"samples_normalised\": " << (c.samples_normalised ? "true" : "false") << "}";
  // Raw floats in the machine's byte order, without a header. As with the configuration above, the
  // temporary stream closes at the end of the statement, so the script started below finds whole
  // files.
  std::ofstream(pcm, std::ios::binary).write(reinterpret_cast<const char*>(x.data()),
                                             static_cast<std::streamsize>(x.size() * sizeof(float)));
  const std::string cmd = "/usr/bin/python3 '" TIVOK_SOURCE_DIR "/tests/asr_onnx/mel_reference.py' '" + cfg.string() +
                          "' '" + pcm.string() + "' '" + out.string() + "'";
  // EXPECT is used because the ASSERT macros return without a value and can't stand in a function
  // that returns a vector.
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  // Opened at its end so that `tellg` gives the size in bytes; the position must go back to 0
  // before the read.
  std::ifstream f(out, std::ios::binary | std::ios::ate);
  std::vector<float> v(static_cast<size_t>(f.tellg()) / sizeof(float));
  f.seekg(0);
  f.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
  return v;
}

TEST(MelFeatures, FrameCounts) {
  struct Case {
    const char* name;
    MelConfig config;
    size_t samples, frames;
  };
  MelConfig unsnipped = sense_voice_config();
  unsnipped.snip_edges = false;
  // With snipped edges a signal shorter than a frame gives none, otherwise 1 + (n - frame_len) /
  // hop: for 560 samples, 1 + 160 / 160 = 2. Without snipping, 1000 samples give 7, matching frame
  // starts at 0, 160 .. 960.
  const Case cases[] = {
      {"sense voice 399", sense_voice_config(), 399, 0}, {"sense voice 400", sense_voice_config(), 400, 1},
      {"sense voice 560", sense_voice_config(), 560, 2}, {"gigaam 319", gigaam_config(), 319, 0},
      {"gigaam 320", gigaam_config(), 320, 1},           {"gigaam 480", gigaam_config(), 480, 2},
      {"unsnipped 1000", unsnipped, 1000, 7},            {"unsnipped 0", unsnipped, 0, 0},
  };
  for (const Case& c : cases) {
    const Matrix m = compute(test_signal(c.samples), c.config);
    EXPECT_EQ(m.rows, c.frames) << c.name;
    // The width is set even when there are no rows.
    EXPECT_EQ(m.cols, c.config.n_mels) << c.name;
    EXPECT_EQ(m.data.size(), m.rows * m.cols) << c.name;
  }
  MelConfig no_hop = gigaam_config();
  // A hop of 0 can't advance and must give an empty result, not a division by zero.
  no_hop.hop = 0;
  EXPECT_EQ(compute(test_signal(1000), no_hop).rows, 0u);
}

TEST(MelFeatures, MatchNumpyInBothModes) {
  MelConfig unsnipped = sense_voice_config(false);
  unsnipped.snip_edges = false;
  const std::pair<const char*, MelConfig> configs[] = {
      {"sense voice", sense_voice_config()},
      {"sense voice scaled", sense_voice_config(false)},
      {"unsnipped, zero-padded last frame", unsnipped},
      {"gigaam", gigaam_config()},
  };
  // The extra 40 samples leave a partial frame. Unsnipped, a frame starts at 4000 and has 40 real
  // samples; with snipped edges that rest is left out.
  const auto x = test_signal(4000 + 40);
  for (const auto& [name, c] : configs) {
    const Matrix ours = compute(x, c);
    const auto ref = reference(c, x);
    // Must hold before the loop, which indexes both arrays by the size of the reference.
    ASSERT_EQ(ours.data.size(), ref.size()) << name;
    float worst = 0;
    for (size_t i = 0; i < ref.size(); ++i) worst = std::max(worst, std::fabs(ours.data[i] - ref[i]));
    EXPECT_LT(worst, 2e-3f) << name;
  }
}

TEST(MelFeatures, SilenceGivesTheFloorAndScalingShiftsTheLogEnergy) {
  const std::vector<float> silence(1600, 0.0f);
  // Zero energy is raised to a floor before the logarithm, which would otherwise be minus
  // infinity. The floor depends on the configuration: 1e-10 here, 1e-9 below.
  for (float v : compute(silence, sense_voice_config()).data) EXPECT_FLOAT_EQ(v, std::log(1e-10f));
  for (float v : compute(silence, gigaam_config()).data) EXPECT_FLOAT_EQ(v, std::log(1e-9f));
  const auto x = test_signal(1600);
  const Matrix plain = compute(x, sense_voice_config(true));
  const Matrix scaled = compute(x, sense_voice_config(false));
  // Scaling the samples by 32768 multiplies their power by 32768 squared, which adds a constant of
  // about 20.79 to each log energy.
  const float shift = std::log(32768.0f * 32768.0f);
  // Values near the floor are left out: a clamped energy has lost its true size, so it doesn't
  // move by the full shift.
  for (size_t i = 0; i < plain.data.size(); ++i)
    if (plain.data[i] > std::log(1e-10f) + 1.0f) {
      EXPECT_NEAR(scaled.data[i] - plain.data[i], shift, 1e-2f) << i;
    }
}

TEST(MelFeatures, Windows) {
  const auto hamming = window(false, 400);
  // The Hamming window is 0.54 - 0.46 = 0.08 at both ends, so this one is symmetric over its 400
  // points.
  EXPECT_NEAR(hamming.front(), 0.08f, 1e-6f);
  EXPECT_NEAR(hamming.back(), 0.08f, 1e-6f);
  const auto hann = window(true, 320);
  EXPECT_FLOAT_EQ(hann[0], 0.0f);
  EXPECT_NEAR(hann[160], 1.0f, 1e-6f);
  EXPECT_NEAR(hann[319], hann[1], 1e-6f);  // periodic: symmetric about N/2, not about (N-1)/2
  // A 320-point transform of real samples has 320 / 2 + 1 = 161 distinct bins, one column each.
  const Matrix fb = filterbank(64, 320, 16000, 0, 8000);
  EXPECT_EQ(fb.rows, 64u);
  EXPECT_EQ(fb.cols, 161u);
}

TEST(Lfr, StacksWholeWindowsOnly) {
  auto rows_of = [](size_t t, size_t m, size_t n) {
    Matrix in(t, 2);
    // Each cell holds its own index. Input row r is {2r, 2r + 1}, so an output value tells which
    // input cell it came from.
    for (size_t i = 0; i < in.data.size(); ++i) in.data[i] = static_cast<float>(i);
    return apply_lfr(in, m, n);
  };
  struct Case {
    size_t t, m, n, rows;
  };
  // Rows are 1 + (t - m) / n once t reaches m: 13 frames give 1 + 6 / 6 = 2, while 12 give 1 and
  // the remainder is dropped. A step of 0 gives no rows.
  for (const Case& c : {Case{6, 7, 6, 0}, Case{7, 7, 6, 1}, Case{13, 7, 6, 2}, Case{12, 7, 6, 1}, Case{5, 7, 0, 0}}) {
    const Matrix out = rows_of(c.t, c.m, c.n);
    EXPECT_EQ(out.rows, c.rows) << c.t;
    EXPECT_EQ(out.cols, c.m * 2) << c.t;
  }
  // Row i joins input rows 6i .. 6i+6.
  const Matrix two = rows_of(13, 7, 6);
  for (size_t j = 0; j < 14; ++j) {
    EXPECT_EQ(two.at(0, j), static_cast<float>(j));
    EXPECT_EQ(two.at(1, j), static_cast<float>(12 + j));
  }
}

}  // namespace
