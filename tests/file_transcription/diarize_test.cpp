// Speaker diarization: the pure steps (frame classes and timing, the filterbank, clustering,
// labelling, consolidation) and the whole pipeline over two tiny ONNX models written here.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <mutex>

#include "fw/app.h"
#include "session/session.h"
#include "support/temp_dir.h"
#include "tiny_speaker_models.h"
#include "tivok/files/diarize_pipeline.h"
#include "tivok/files/speaker_models.h"

namespace tivok::diarize {
namespace {

using files::SpeakerTurn;
// Checks diarization from the bottom up: tables of worked cases for the single steps, then
// run_diarization over whole recordings, then diarize, which finds the models itself. The steps
// form a chain: class scores per frame become local turns, turns that are long enough get a
// vector, vectors are clustered into speakers, turns without a vector borrow a number, and
// consolidation makes the final list. The Pipeline fixture writes the models and collects progress
// events; Entry builds on it and adds a data folder. Looking at the collected progress also
// empties it, so the order of runs and looks matters.
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(FrameClass, LargestByTotalOrderHighestIndexOnTies) {
  struct Case {
    std::vector<float> scores;
    size_t expected;
    const char* why;
  };
  // Ordinary comparison would fail two kinds of row. It holds +0 and -0 equal, which with ties
  // going to the highest index would give 6 instead of 5, and a comparison with NaN is false
  // whichever way it is asked, so the result would depend on the scan order.
  const std::vector<Case> cases = {
      {{0, 1, 0, 0, 1, 0, 0}, 4, "classes 1 and 4 equal: 4, A and B"},
      {{2, 2, 2, 2, 2, 2, 2}, 6, "all equal: the last"},
      {{0.5f, 0, 0, 0, 0, 0, 0}, 0, "class 0 alone"},
      {{-3, -1, -2, -9, -5, -4, -8}, 1, "all negative"},
      {{0, -0.0f, 0, 0, 0, 0, -0.0f}, 5, "+0 ranks above -0"},
      {{1, kNaN, 2, kInf, 0, 0, 0}, 1, "a positive NaN ranks above infinity"},
      {{-kNaN, -kInf, -kInf, -5, -kInf, -kInf, -kInf}, 3, "a negative NaN ranks below everything"},
  };
  for (const auto& c : cases) EXPECT_EQ(frame_class(c.scores), c.expected) << c.why;
  // Which local speakers each class makes active.
  const bool active[7][3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0}, {1, 0, 1}, {0, 1, 1}};
  for (size_t c = 0; c < 7; ++c)
    for (size_t s = 0; s < 3; ++s) EXPECT_EQ(class_has(c, s), active[c][s]) << c << " " << s;
}

// Scores for `frames` frames, each frame's class given by `cls(f)`.
std::vector<float> scores_of(size_t frames, const std::function<size_t(size_t)>& cls) {
  // One-hot rows of seven scores. cls must return less than 7, or the 1 lands in the next frame's
  // row, and past the end for the last frame.
  std::vector<float> s(frames * 7, 0.0f);
  for (size_t f = 0; f < frames; ++f) s[f * 7 + cls(f)] = 1.0f;
  return s;
}

TEST(WindowTurns, RunsBecomeTurnsWithFrameTiming) {
  struct Case {
    size_t a, b;  // frames [a, b) of class 1
    size_t frames, window_start, real;
    std::vector<LocalTurn> expected;
  };
  // 0.0084375 s is 135 samples, half of the 270-sample frame step. The end of a run is exclusive,
  // so its last frame is f - 1, and 270 * (f - 1) + 495 gives the 270 * f + 225 of until. Both
  // formulas come to (270 * f + 360) / 16000: at(10) is 0.19125 s and until(30) is 0.52875 s,
  // 0.3375 s apart.
  const auto at = [](size_t f) { return (270.0f * static_cast<float>(f) + 495) / 16000 - 0.0084375f; };
  const auto until = [](size_t f) { return (270.0f * static_cast<float>(f) + 225) / 16000 + 0.0084375f; };
  // In the fourth row the window starts at 320000 / 16000 = 20 s and holds 80000 real samples, 5
  // s. The run would end at 20 + until(589) = 29.96 s, in the padding, so it is cut to 25 s. The
  // last row ends at 19.96 s, inside its full window, and is left alone.
  const std::vector<Case> cases = {
      {0, 100, 589, 0, 160000, {{std::max(at(0), 0.0f), until(100)}}},
      {10, 30, 589, 0, 160000, {{at(10), until(30)}}},  // 20 frames: 0.3375 s
      {10, 27, 589, 0, 160000, {}},                     // 17 frames: 0.286875 s, too short
      {250, 589, 589, 320000, 80000, {{20 + at(250), 25.0f}}},  // the end is held to the real samples
      {40, 589, 589, 160000, 160000, {{10 + at(40), 10 + until(589)}}},
  };
  for (const auto& c : cases) {
    std::vector<LocalTurn> out;
    window_turns(scores_of(c.frames, [&](size_t f) { return f >= c.a && f < c.b ? 1 : 0; }), c.frames, c.window_start,
                 c.real, out);
    ASSERT_EQ(out.size(), c.expected.size()) << c.a << ".." << c.b;
    for (size_t i = 0; i < out.size(); ++i) {
      EXPECT_FLOAT_EQ(out[i].start, c.expected[i].start) << c.a << ".." << c.b;
      EXPECT_FLOAT_EQ(out[i].end, c.expected[i].end) << c.a << ".." << c.b;
    }
  }
  // Overlapping classes: A's runs first, then B's, then C's; a run of class 4 counts for A and B.
  std::vector<LocalTurn> out;
  // Runs are followed per speaker, not per class: B is active in class 2 and in class 4, so its
  // turn goes on across frame 100 where the class changes. The result is grouped by speaker, so
  // B's turn from frame 0 comes third.
  window_turns(scores_of(300, [](size_t f) { return f < 100 ? 2 : f < 200 ? 4 : f < 250 ? 0 : 5; }), 300, 0, 160000, out);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_FLOAT_EQ(out[0].start, at(100));  // A: 100..200
  EXPECT_FLOAT_EQ(out[1].start, at(250));  // A: 250..300
  EXPECT_FLOAT_EQ(out[2].start, at(0));    // B: 0..200
  EXPECT_FLOAT_EQ(out[2].end, until(200));
  EXPECT_FLOAT_EQ(out[3].start, at(250));  // C: 250..300
}

// The filterbank computed the slow way: direct reflection, double precision, a plain DFT.
std::vector<double> reference_fbank(const std::vector<float>& clip) {
  const auto len = static_cast<long>(clip.size());
  const long frames = (len + 80) / 160;
  auto mel = [](double f) { return 1127.0 * std::log(1.0 + f / 700.0); };
  const double lo = mel(20), hi = mel(7600), step = (hi - lo) / 81;
  std::vector<double> out;
  for (long k = 0; k < frames; ++k) {
    std::vector<double> x(400);
    for (long i = 0; i < 400; ++i) {
      // Frame k covers 400 samples from 160 * k - 120, so the first one starts 120 samples before
      // the clip and needs mirrored samples on the left; late frames need them on the right.
      long o = 160 * k - 120 + i;
      // The mirror repeats the edge sample: -1 reads 0 and -2 reads 1. In a clip of 80 samples,
      // -120 mirrors to 119, which is past the other end, and a second mirroring gives 2 * 80 -
      // 120 = 40.
      if (o < 0) o = (-o - 1 >= len) ? 2 * len + o : -o - 1;
      else if (o >= len) o = 2 * len - 1 - o;
      // The right side is mirrored just once. With 80 samples the first frame reaches 279, which
      // mirrors to -120 and is held to 0 here.
      o = std::clamp(o, 0L, len - 1);
      x[static_cast<size_t>(i)] = clip[static_cast<size_t>(o)] * 32768.0;
    }
    double mean = 0;
    for (double v : x) mean += v / 400;
    for (double& v : x) v -= mean;
    // Runs from the end so that x[i - 1] still has its unfiltered value. The first sample has no
    // predecessor and uses itself, which is why it comes last.
    for (size_t i = 399; i >= 1; --i) x[i] -= 0.97 * x[i - 1];
    x[0] -= 0.97 * x[0];
    for (size_t i = 0; i < 400; ++i) x[i] *= std::pow(0.5 - 0.5 * std::cos(2 * M_PI * double(i) / 399), 0.85);
    std::vector<double> power(256);
    for (size_t b = 0; b < 256; ++b) {
      std::complex<double> sum = 0;
      // The 400 samples are treated as padded with zeros to 512, so bins lie 16000 / 512 = 31.25
      // Hz apart. Bin 256, at 8000 Hz, is left out; it is above the top band edge of 7600 Hz
      // anyway.
      for (size_t i = 0; i < 400; ++i) sum += x[i] * std::polar(1.0, -2 * M_PI * double(b * i) / 512);
      power[b] = std::norm(sum);
    }
    for (int j = 0; j < 80; ++j) {
      // 80 overlapping triangles need 82 edges, hence the 81 steps between lo and hi. The slopes
      // are straight lines in mel, not in Hz, so each bin is converted before it is weighted.
      const double left = lo + j * step, centre = left + step, right = centre + step;
      double e = 0;
      for (size_t b = 0; b < 256; ++b) {
        const double m = mel(31.25 * double(b));
        if (left < m && m <= centre) e += (m - left) / (centre - left) * power[b];
        else if (centre < m && m < right) e += (right - m) / (right - centre) * power[b];
      }
      out.push_back(std::log(std::max(e, 1.1920929e-7)));
    }
  }
  return out;
}

TEST(Fbank, MatchesADirectComputation) {
  // A chirp with noise-like wobble, at clip lengths that exercise every reflection.
  for (size_t len : {80u, 100u, 399u, 401u, 1000u, 4000u}) {
    std::vector<float> clip(len);
    for (size_t i = 0; i < len; ++i) {
      const double t = double(i) / 16000;
      clip[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * (200 + 3000 * t) * t) + 0.05 * std::sin(double(i * i % 97)));
    }
    const std::vector<float> got = fbank(clip);
    const std::vector<double> want = reference_fbank(clip);
    ASSERT_EQ(got.size(), want.size()) << len;
    // A frame count rounded to the nearest 160 samples: 80 samples give one frame, 399 give (399 +
    // 80) / 160 = 2, and 401 give 3.
    ASSERT_EQ(got.size(), (len + 80) / 160 * 80) << len;
    double worst = 0;
    for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::fabs(got[i] - want[i]));
    // The values are natural logarithms, so 2e-3 allows about 0.2 % of difference in a band's
    // energy.
    EXPECT_LT(worst, 2e-3) << "clip of " << len << " samples";
  }
  // Silence reaches the floor in every band.
  for (float v : fbank(std::vector<float>(800, 0.0f))) EXPECT_FLOAT_EQ(v, std::log(1.1920929e-7f));
}

std::vector<float> unit(float angle) { return {std::cos(angle), std::sin(angle)}; }

TEST(Cluster, AverageLinkageToTheAskedCount) {
  struct Case {
    std::vector<std::vector<float>> vectors;
    uint32_t k;
    std::vector<uint32_t> expected;
    const char* why;
  };
  const std::vector<Case> cases = {
      {{unit(0), unit(3), unit(0.1f)}, 0, {0, 0, 0}, "0 speakers is one"},
      {{unit(0), unit(3), unit(0.1f)}, 1, {0, 0, 0}, "one speaker"},
      {{unit(0), unit(3), unit(0.1f)}, 5, {0, 1, 2}, "more speakers than vectors: each its own"},
      {{unit(0), unit(3), unit(0.1f)}, 2, {0, 1, 0}, "the close pair merges"},
      {{unit(0), unit(1), unit(2)}, 2, {0, 0, 1}, "equal distances: the first pair found wins"},
      // {0, 1} merge first; then 2 lies 0.30 and 0.12 from them, 0.25 from 3: their average (0.21)
      // is nearer, their largest (0.30) would not be.
      {{unit(0), unit(0.3f), unit(0.8f), unit(1.52f)}, 2, {0, 0, 0, 1}, "average linkage"},
      {{{1, 0, 0}, {1, 0}, {0, 1}}, 2, {0, 0, 1}, "vectors of different lengths compare over the common part"},
      {{}, 2, {}, "no vectors"},
  };
  for (const auto& c : cases) EXPECT_EQ(cluster(c.vectors, c.k), c.expected) << c.why;
}

TEST(FillNumbers, NearestStartTakesTheEarlierOnATie) {
  const std::vector<LocalTurn> turns = {{0, 2}, {1, 1.4f}, {3, 5}, {4, 4.2f}, {5, 6}, {8, 9}};
  const std::vector<std::optional<uint32_t>> numbers = {0, std::nullopt, 1, std::nullopt, 2, std::nullopt};
  // 1.0 is nearer 0.0 than 3.0; 4.0 lies 1 s from both 3.0 and 5.0; 8.0 is nearest 5.0.
  EXPECT_EQ(fill_numbers(turns, numbers), (std::vector<uint32_t>{0, 0, 1, 1, 2, 2}));
}

TEST(Consolidate, MergesSplitsRenumbersAndDrops) {
  using Turns = std::vector<SpeakerTurn>;
  auto same = [](const Turns& a, const Turns& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (a[i].speaker != b[i].speaker || std::fabs(a[i].start_secs - b[i].start_secs) > 1e-5f ||
          std::fabs(a[i].end_secs - b[i].end_secs) > 1e-5f)
        return false;
    return true;
  };
  auto text = [](const Turns& t) {
    std::string s;
    for (const auto& x : t) s += "(" + std::to_string(x.speaker) + " " + std::to_string(x.start_secs) + "-" +
                                 std::to_string(x.end_secs) + ") ";
    return s;
  };
  struct Case {
    Turns in, expected;
    const char* why;
  };
  // An overlap is split halfway between the later start and the earlier turn's end. With 0-10 and
  // 2-3 that is (2 + 10) / 2 = 6: the first turn ends at 6, the second would run from 6 back to 3
  // and is dropped. Numbers are given before short turns are dropped, which is why the 0.05 s turn
  // still uses up number 0.
  const std::vector<Case> cases = {
      {{{0, 0, 2}, {0, 2.9f, 4}}, {{0, 0, 4}}, "0.9 s apart: merged"},
      {{{0, 0, 2}, {0, 3.1f, 4}}, {{0, 0, 2}, {0, 3.1f, 4}}, "1.1 s apart: separate"},
      {{{0, 0, 5}, {0, 1, 3}}, {{0, 0, 5}}, "a turn inside another of its speaker"},
      {{{0, 0, 5}, {1, 4, 8}}, {{0, 0, 4.5f}, {1, 4.5f, 8}}, "an overlap is split in the middle"},
      {{{0, 2, 5}, {1, 1, 3}}, {{0, 1, 2.5f}, {1, 2.5f, 5}}, "sorted by start first, then renumbered"},
      {{{0, 0, 10}, {1, 2, 3}}, {{0, 0, 6}}, "a turn inside another speaker's: split, then dropped"},
      {{{2, 0, 1}, {0, 3, 4}, {2, 6, 7}}, {{0, 0, 1}, {1, 3, 4}, {0, 6, 7}}, "numbered by first appearance"},
      {{{0, 0, 0.05f}, {1, 3, 4}}, {{1, 3, 4}}, "0.05 s is dropped and leaves a gap in the numbers"},
      {{}, {}, "nothing"},
  };
  for (const auto& c : cases) EXPECT_TRUE(same(consolidate(c.in), c.expected)) << c.why << ": " << text(consolidate(c.in));
}

// Two tiny models in a temporary folder and the progress events of one app.
class Pipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    test::write_segmentation_model(seg());
    test::write_embedding_model(emb());
    app.events().listen("file-diarize-progress", [this](const nlohmann::ordered_json& p) {
      std::lock_guard lock(mu);
      progress.push_back(p.get<double>());
    });
  }
  std::filesystem::path seg() const { return dir.path / "segmentation.onnx"; }
  std::filesystem::path emb() const { return dir.path / "embedding.onnx"; }
  fw::Result<std::vector<SpeakerTurn>> run(const std::vector<float>& audio, uint32_t k) {
    return run_diarization(audio.data(), audio.size(), seg(), emb(), k, app);
  }
  // The progress sent since the last look, against `want`.
  void expect_sent(const std::vector<double>& want, const char* why = "") {
    // Takes everything collected so far, so events of an earlier run that nobody looked at would
    // be counted too. The ASSERT leaves only this helper; it keeps the loop from reading past the
    // shorter list.
    const auto got = sent();
    ASSERT_EQ(got.size(), want.size()) << why;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-9) << why << " at " << i;
  }
  std::vector<double> sent() {
    std::lock_guard lock(mu);
    return std::exchange(progress, {});
  }

  test::TempDir dir;
  fw::App app;
  std::mutex mu;
  std::vector<double> progress;
};

TEST_F(Pipeline, TheTinyModelsLoadInOnnxRuntime) {
  auto s = asr_onnx::session::create_session(seg().string());
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->input_names(), std::vector<std::string>{"x"});
  auto e = asr_onnx::session::create_session(emb().string());
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(e->input_names(), std::vector<std::string>{"feats"});
  // An accelerator this build does not carry falls back to the CPU.
  asr_onnx::session::set_accelerator(asr_onnx::session::OnnxAccelerator::Cuda);
  auto fallback = asr_onnx::session::create_session(seg().string());
  // The choice is made outside any session and would apply to those created later, so it is put
  // back before the ASSERT, which can leave the test early.
  asr_onnx::session::set_accelerator(asr_onnx::session::OnnxAccelerator::Auto);
  ASSERT_TRUE(fallback) << fallback.error();
  EXPECT_EQ(asr_onnx::session::create_session((dir.path / "none.onnx").string()).error(),
            "File at `" + (dir.path / "none.onnx").string() + "` does not exist");
}

// 25 s: A 1-6 s, B 8-14 s (across the first window's end), A 15.5-19 s, B 21-25 s.
std::vector<float> conversation() {
  std::vector<float> audio(400000, 0.0f);
  test::speak(audio, 1, 6, test::kVoiceA);
  test::speak(audio, 8, 14, test::kVoiceB);
  test::speak(audio, 15.5, 19, test::kVoiceA);
  test::speak(audio, 21, 25, test::kVoiceB);
  return audio;
}

TEST_F(Pipeline, ThreeWindowsTwoVoicesTwoSpeakers) {
  // Windows are 10 s long: 0-10, 10-20 and 20-25. B's stretch from 8 to 14 s therefore arrives as
  // two local turns, 8-10 and 10-14; both get the same speaker and touch, so consolidation joins
  // them and five local turns become four.
  auto turns = run(conversation(), 2);
  ASSERT_TRUE(turns) << turns.error();
  ASSERT_EQ(turns->size(), 4u);
  const std::vector<std::tuple<uint32_t, float, float>> expected = {{0, 1, 6}, {1, 8, 14}, {0, 15.5f, 19}, {1, 21, 25}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ((*turns)[i].speaker, std::get<0>(expected[i])) << i;
    EXPECT_NEAR((*turns)[i].start_secs, std::get<1>(expected[i]), 0.05) << i;
    EXPECT_NEAR((*turns)[i].end_secs, std::get<2>(expected[i]), 0.05) << i;
  }
  EXPECT_LE(turns->back().end_secs, 25.0f) << "the last window holds 80000 real samples";
  // Five local turns (B's first one is cut at 10 s): 0.4 + (i + 1) / 2 / 5 after each.
  expect_sent({0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0});

  // One speaker: all on 0, kept apart by their gaps; five: every local turn its own speaker.
  turns = run(conversation(), 1);
  ASSERT_TRUE(turns) << turns.error();
  // The gaps are 2, 1.5 and 2 s, all over the limit of about a second for merging turns of one
  // speaker. With five speakers below, B's two halves get different numbers and stay apart, so
  // turn 2 starts at the window border, 10 s.
  ASSERT_EQ(turns->size(), 4u);
  for (const auto& t : *turns) EXPECT_EQ(t.speaker, 0u);
  turns = run(conversation(), 5);
  ASSERT_TRUE(turns) << turns.error();
  ASSERT_EQ(turns->size(), 5u);
  for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ((*turns)[i].speaker, i);
  EXPECT_NEAR((*turns)[2].start_secs, 10.0, 0.05);
}

TEST_F(Pipeline, ScenesInOneWindow) {
  struct Stretch {
    double from, to;
    test::Voice voice;
  };
  struct Case {
    std::vector<Stretch> stretches;
    std::vector<std::tuple<uint32_t, float, float>> expected;
    const char* why;
  };
  // In the second scene the burst is long enough to be a local turn but under the 0.5 s a vector
  // needs. Its start, 4.0, is 1 s from B's 5.0 and 3.5 s from A's 0.5, so it takes B's number and
  // the merged turn runs from 4 to 7.
  const std::vector<Case> cases = {
      {{{0.5, 3, test::kVoiceB}, {4, 6, test::kBLevelLowTone}, {7, 9.5, test::kVoiceB}},
       {{0, 0.5f, 3}, {1, 4, 6}, {0, 7, 9.5f}},
       "segmentation calls all three local speaker B: only the vectors tell them apart"},
      {{{0.5, 2.5, test::kVoiceA}, {4, 4.4, test::kVoiceA}, {5, 7, test::kVoiceB}},
       {{0, 0.5f, 2.5f}, {1, 4, 7}},
       "a 0.4 s burst has no vector; B's start is nearest, so it is B's and merges across 0.6 s"},
  };
  for (const auto& c : cases) {
    std::vector<float> audio(160000, 0.0f);
    for (const auto& s : c.stretches) test::speak(audio, s.from, s.to, s.voice);
    auto turns = run(audio, 2);
    ASSERT_TRUE(turns) << c.why << ": " << turns.error();
    ASSERT_EQ(turns->size(), c.expected.size()) << c.why;
    for (size_t i = 0; i < turns->size(); ++i) {
      EXPECT_EQ((*turns)[i].speaker, std::get<0>(c.expected[i])) << c.why << " at " << i;
      EXPECT_NEAR((*turns)[i].start_secs, std::get<1>(c.expected[i]), 0.05) << c.why << " at " << i;
      EXPECT_NEAR((*turns)[i].end_secs, std::get<2>(c.expected[i]), 0.05) << c.why << " at " << i;
    }
  }
}

TEST_F(Pipeline, EarlyEndingsReturnNothing) {
  struct Case {
    std::vector<float> audio;
    std::vector<double> progress;
    const char* why;
  };
  std::vector<float> bursts(160000, 0.0f);
  for (double at : {1.0, 3.0, 5.0}) test::speak(bursts, at, at + 0.4, test::kVoiceA);
  // None of these runs sends the final 1.0, because they end before there is anything to cluster.
  // The three bursts still count as turns: each is skipped for want of length but moves the
  // progress by 0.5 / 3, from 0.4 up to 0.9.
  const std::vector<Case> cases = {
      {{}, {0.4}, "no audio: no window"},
      {std::vector<float>(200000, 0.0f), {0.4}, "silence: no turn"},
      {bursts, {0.4, 0.4 + 0.5 / 3, 0.4 + 1.0 / 3, 0.9}, "every turn under 0.5 s: no vector"},
  };
  for (const auto& c : cases) {
    auto turns = run(c.audio, 2);
    ASSERT_TRUE(turns) << c.why << ": " << turns.error();
    EXPECT_TRUE(turns->empty()) << c.why;
    expect_sent(c.progress, c.why);
  }
}

TEST_F(Pipeline, ModelsThatCannotOpenOrRun) {
  const auto audio = conversation();
  std::ofstream(dir.path / "garbage.onnx") << "not a model";
  auto r = run_diarization(audio.data(), audio.size(), dir.path / "garbage.onnx", emb(), 2, app);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
  EXPECT_TRUE(sent().empty()) << "nothing ran";

  // A segmentation model that wants 16000 samples fails on every window.
  test::write_segmentation_model(dir.path / "wrong_seg.onnx", 16000);
  r = run_diarization(audio.data(), audio.size(), dir.path / "wrong_seg.onnx", emb(), 2, app);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("segmentation failed ")) << r.error();
  EXPECT_GT(r.error().size(), std::string("segmentation failed ").size());

  // One that scores six classes a frame gives too few scores for its frames.
  test::write_segmentation_model(dir.path / "six_classes.onnx", 160000, 6);
  r = run_diarization(audio.data(), audio.size(), dir.path / "six_classes.onnx", emb(), 2, app);
  ASSERT_FALSE(r);
  // 592 frames of six scores are 3552, while seven a frame would be 4144. The count is checked
  // before the scores are used, as reading seven a frame would run past their end.
  EXPECT_EQ(r.error(), "segmentation failed 3552 scores for 592 frames");

  // An embedding model that wants 40 bands fails on every turn: each is skipped, nothing is left.
  test::write_embedding_model(dir.path / "wrong_emb.onnx", 40);
  // A turn whose embedding fails is treated like one that is too short, so the run succeeds with
  // an empty list instead of an error.
  r = run_diarization(audio.data(), audio.size(), seg(), dir.path / "wrong_emb.onnx", 2, app);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->empty());
}

// The entry looks for the models in the data folder.
class Entry : public Pipeline {
 protected:
  void SetUp() override {
    // The order matters: the base writes the models into its own folder, then the variable points
    // the data folder at an empty one, and only then is models_dir() asked. Nothing is found there
    // until install() copies it in.
    Pipeline::SetUp();
    ::setenv("XDG_DATA_HOME", data.path.c_str(), 1);
    folder = models_dir();
  }
  void install(bool segmentation, bool embedding) {
    std::filesystem::create_directories(folder);
    if (segmentation) std::filesystem::copy_file(seg(), folder / kSegmentationFile);
    if (embedding) std::filesystem::copy_file(emb(), folder / kEmbeddingFile);
  }
  test::TempDir data;
  std::filesystem::path folder;
};

TEST_F(Entry, MissingModelsAreRefusedBeforeAnyProgress) {
  EXPECT_EQ(diarize(app, conversation(), 2).error(), "no-speaker-models");
  install(true, false);
  EXPECT_EQ(diarize(app, conversation(), 2).error(), "no-speaker-models");
  EXPECT_TRUE(sent().empty());
}

TEST_F(Entry, ProgressFramesThePipelineAndErrorsAreWrapped) {
  install(true, true);
  auto turns = diarize(app, conversation(), 2);
  ASSERT_TRUE(turns) << turns.error();
  EXPECT_EQ(turns->size(), 4u);
  // diarize sends its own 0.0 before and 1.0 after the seven values of the pipeline, so 1.0
  // appears twice. With no audio the pipeline stops at 0.4 and the only 1.0 is the outer one.
  expect_sent({0.0, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0, 1.0});
  EXPECT_EQ(diarize(app, {}, 2).value().size(), 0u);
  expect_sent({0.0, 0.4, 1.0});
  // The same through the seam the callers use, with no diarizer managed.
  EXPECT_EQ(files::diarize(app, conversation(), 2).value().size(), 4u);
  // Throws away the events of the call above, which would otherwise be counted in the last check.
  sent();

  test::write_segmentation_model(folder / kSegmentationFile, 16000);
  auto failed = diarize(app, conversation(), 2);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("failed segmentation failed ")) << failed.error();
  // The closing 1.0 is sent on failure as well, so a listener sees an end; 0.4 is missing because
  // segmentation did not finish.
  expect_sent({0.0, 1.0});
}

}  // namespace
}  // namespace tivok::diarize
