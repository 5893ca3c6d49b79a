/*
 * Checks two audio feature extractors, MelFrontend and KaldiFbank, on synthetic 16 kHz audio. For
 * the numeric comparisons, samples and settings go to a Python script, and the output file it
 * writes is read back and compared within a tolerance. The other tests need no script: they work
 * out frame counts, window positions, statistics and stacking from the input length or from a
 * simpler run. Failure looks different in the two classes: a refused MelFrontend call leaves its
 * outputs as they were, while KaldiFbank returns 0 and empties its output when the input is too
 * short.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "core/kaldi_fbank.h"
#include "core/mel_frontend.h"
#include "python_ref.h"
#include "test_family.h"

using vocrin::KaldiFbank;
using vocrin::KaldiFbankConfig;
using vocrin::MelFrontend;
using vocrin::MelFrontendConfig;

namespace {

// Speech-like test audio: two tones over noise, so that every mel band carries energy.
std::vector<float> test_audio(size_t n, uint32_t seed = 7) {
  // The fixed seed gives the same samples on each call, so separate runs over the same length can
  // be compared value by value.
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i)
    v[i] = 0.3f * std::sin(2.0f * float(M_PI) * 440.0f * float(i) / 16000.0f) +
           0.1f * std::sin(2.0f * float(M_PI) * 3100.0f * float(i) / 16000.0f) + noise(rng);
  return v;
}

// The -1 defaults are markers: compute writes the counts on success, so a count that is still -1
// shows that the call was refused before it set them.
struct Features {
  vocrin_status status;
  std::vector<float> values;
  int32_t mels = -1;
  int32_t frames = -1;
};

Features run(const MelFrontend& fe, const std::vector<float>& pcm, int32_t threads = 1, int32_t keep = 0) {
  Features f;
  f.status = fe.compute(pcm.data(), int64_t(pcm.size()), f.values, &f.mels, &f.frames, threads, keep);
  return f;
}

// Starts from the default configuration and lets the caller change single fields, so each test
// case spells out just what differs from the defaults.
MelFrontendConfig with(const std::function<void(MelFrontendConfig&)>& change) {
  MelFrontendConfig c;
  change(c);
  return c;
}

}  // namespace

// Every family's configuration against numpy in double precision; the largest difference allowed
// in a log-mel value (natural log or log10, before and after normalisation) is 2e-3.
TEST(MelFrontend, MatchesNumpyReferenceForEveryConfiguration) {
  // keep goes both to the script, as n_out_frames, and to compute, so the two sides trim to the
  // same number of frames. 0 leaves the choice to the frontend.
  struct Case {
    const char* name;
    MelFrontendConfig config;
    int32_t keep = 0;
  };
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> uni(0.0f, 1.0f);
  // The window has 400 values, the default window length. The filterbank has 40 bands of 257 bins,
  // which is 512 / 2 + 1 for the default transform size.
  std::vector<float> given_window(400), given_fb(size_t(40) * 257);
  // Window values lie between 0.2 and 1.2, so none is zero and a shifted or ignored window changes
  // the result. About one filterbank entry in ten is non-zero.
  for (float& v : given_window) v = 0.2f + uni(rng);
  for (float& v : given_fb) v = uni(rng) < 0.1f ? uni(rng) : 0.0f;

  const std::vector<Case> cases = {
      {"defaults", MelFrontendConfig{}},
      {"parakeet", with([](auto& c) { c.pad_mode = "constant"; c.num_mels = 80; })},
      {"sortformer",
       with([](auto& c) { c.pad_mode = "constant"; c.ceil_frame_count = true; c.normalize = "none"; c.num_mels = 80; })},
      {"whisper",
       with([](auto& c) {
         // 400 is not a power of two, and it equals the window length, so here the window fills
         // the whole transform with no zeros around it.
         c.n_fft = 400; c.num_mels = 80; c.pre_emphasis = 0; c.window = "hann_periodic"; c.normalize = "per_utterance";
       })},
      {"granite", with([](auto& c) { c.window = "hann_periodic"; c.normalize = "per_utterance"; c.pre_emphasis = 0; }),
       60},
      {"voxtral", with([](auto& c) { c.n_fft = 400; c.normalize = "global"; c.global_log_mel_max = 1.2f; })},
      {"unpadded", with([](auto& c) { c.pad_mode = "none"; c.normalize = "none"; })},
      {"unpadded odd fft", with([](auto& c) { c.pad_mode = "none"; c.n_fft = 401; c.win_length = 401; })},
      {"constant, other fft", with([](auto& c) { c.pad_mode = "constant"; c.n_fft = 480; c.normalize = "none"; })},
      {"log floor", with([](auto& c) { c.pad_mode = "constant"; c.normalize = "none"; c.log_floor = 1e-5f; })},
      {"given window and filterbank",
       with([&](auto& c) {
         c.pad_mode = "none"; c.num_mels = 40; c.window_values = given_window; c.filterbank = given_fb; c.f_max = 7000;
       })},
      {"given window, reflect", with([&](auto& c) { c.window_values = given_window; c.f_min = 50; })},
  };
  // 16037 samples is 100 hops of 160 plus 37, so the rounding of the frame count is exercised too.
  const std::vector<float> pcm = test_audio(16000 + 37);
  const std::string pcm_path = vocrin_test::temp_path("mel-pcm.f32");
  const std::string cfg_path = vocrin_test::temp_path("mel-cfg.json");
  const std::string out_path = vocrin_test::temp_path("mel-out.f32");
  const std::string win_path = vocrin_test::temp_path("mel-win.f32");
  const std::string fb_path = vocrin_test::temp_path("mel-fb.f32");
  write_f32(pcm_path, pcm);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MelFrontendConfig& m = c.config;
    nlohmann::json j = {{"sample_rate", m.sample_rate}, {"num_mels", m.num_mels},     {"n_fft", m.n_fft},
                        {"win_length", m.win_length},   {"hop_length", m.hop_length}, {"pre_emphasis", m.pre_emphasis},
                        {"f_min", m.f_min},             {"f_max", m.f_max},           {"pad_mode", m.pad_mode},
                        {"window", m.window},           {"normalize", m.normalize},   {"global_log_mel_max", m.global_log_mel_max},
                        {"log_floor", m.log_floor},     {"ceil_frame_count", m.ceil_frame_count},
                        {"n_out_frames", c.keep}};
    // The file names are added only for cases that supply their own values. The files are reused
    // from case to case, and without the key an older one is not mentioned to the script.
    if (!m.window_values.empty()) {
      write_f32(win_path, m.window_values);
      j["window_file"] = win_path;
    }
    if (!m.filterbank.empty()) {
      write_f32(fb_path, m.filterbank);
      j["filterbank_file"] = fb_path;
    }
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the script opens it.
    std::ofstream(cfg_path) << j.dump();
    // out_path is shared by all cases, so a failed script has to end the test here; otherwise the
    // previous case's output could be read as this one's reference.
    ASSERT_TRUE(run_python("mel_reference.py", {cfg_path, pcm_path, out_path}));
    const std::vector<float> expected = read_f32(out_path);

    const MelFrontend fe(m);
    const Features one = run(fe, pcm, 1, c.keep);
    ASSERT_EQ(one.status, VOCRIN_STATUS_OK);
    EXPECT_EQ(one.mels, m.num_mels);
    // The sizes must agree before the loop below indexes both arrays with one counter.
    ASSERT_EQ(size_t(one.mels) * size_t(one.frames), expected.size());
    float worst = 0.0f;
    for (size_t i = 0; i < expected.size(); ++i) worst = std::max(worst, std::fabs(one.values[i] - expected[i]));
    EXPECT_LE(worst, 2e-3f);

    // Equality is exact here, with no tolerance: dividing the work among threads must not change a
    // single value. A thread count of 0 is accepted as well.
    for (int32_t threads : {3, 8, 0}) {
      const Features many = run(fe, pcm, threads, c.keep);
      ASSERT_EQ(many.status, VOCRIN_STATUS_OK);
      EXPECT_EQ(many.frames, one.frames);
      EXPECT_EQ(many.values, one.values) << threads << " threads";
    }
  }
  for (const auto& p : {pcm_path, cfg_path, out_path, win_path, fb_path}) std::remove(p.c_str());
}

TEST(MelFrontend, FrameCountsAndRefusals) {
  struct Case {
    const char* name;
    MelFrontendConfig config;
    size_t samples;
    vocrin_status status;
    int32_t frames;
    int32_t keep = 0;
  };
  // Centred padding gives 1 + samples / 160 frames, rounded down: 16000 gives 101 and 160 gives 2.
  // Less than one hop, such as 159, is refused.
  const auto constant = with([](auto& c) { c.pad_mode = "constant"; });
  // Here the count is samples / 160 rounded up: 16000 gives exactly 100, and 16080 is 100.5 hops
  // and gives 101.
  const auto ceil = with([](auto& c) { c.pad_mode = "constant"; c.ceil_frame_count = true; });
  // Without padding a frame needs the 400 samples of the window, not the 512 of the transform: 1 +
  // (samples - 400) / 160, so 400 gives 1 and 720 gives 3.
  const auto none = with([](auto& c) { c.pad_mode = "none"; });
  // 16000 samples make 101 frames, and this mode drops the last unless keep says otherwise. keep
  // may be as large as 101; 102 is refused.
  const auto utt = with([](auto& c) { c.normalize = "per_utterance"; });
  // The default mode reflects 256 samples at each end, half the transform, and needs one sample
  // more than that: 256 is refused and 257 gives 2 frames. The last case uses "global"
  // normalisation, which also drops the final frame, so 160 samples leave 1 of 2.
  const std::vector<Case> cases = {
      {"empty reflect", MelFrontendConfig{}, 0, VOCRIN_STATUS_INVALID_ARGUMENT, -1},
      {"empty constant", constant, 0, VOCRIN_STATUS_INVALID_ARGUMENT, -1},
      {"empty none", none, 0, VOCRIN_STATUS_INVALID_ARGUMENT, -1},
      {"constant 16000", constant, 16000, VOCRIN_STATUS_OK, 101},
      {"constant 159", constant, 159, VOCRIN_STATUS_INVALID_ARGUMENT, -1},
      {"constant 160", constant, 160, VOCRIN_STATUS_OK, 2},
      {"ceil 16000", ceil, 16000, VOCRIN_STATUS_OK, 100},
      {"ceil 16080", ceil, 16080, VOCRIN_STATUS_OK, 101},
      {"reflect 256", MelFrontendConfig{}, 256, VOCRIN_STATUS_INVALID_ARGUMENT, -1},
      {"reflect 257", MelFrontendConfig{}, 257, VOCRIN_STATUS_OK, 2},
      {"none 399", none, 399, VOCRIN_STATUS_INVALID_ARGUMENT, -1},
      {"none 400", none, 400, VOCRIN_STATUS_OK, 1},
      {"none 720", none, 720, VOCRIN_STATUS_OK, 3},
      {"per_utterance drops the last", utt, 16000, VOCRIN_STATUS_OK, 100},
      {"per_utterance keeps 40", utt, 16000, VOCRIN_STATUS_OK, 40, 40},
      {"per_utterance keeps all", utt, 16000, VOCRIN_STATUS_OK, 101, 101},
      {"per_utterance too many", utt, 16000, VOCRIN_STATUS_INVALID_ARGUMENT, -1, 102},
      {"per_utterance of 2 frames keeps 1", with([](auto& c) { c.normalize = "global"; c.pad_mode = "constant"; }), 160,
       VOCRIN_STATUS_OK, 1},
  };
  for (const Case& c : cases) {
    const MelFrontend fe(c.config);
    Features f;
    // A marker value: a refused call must leave the output vector untouched, so 42 has to be still
    // there afterwards.
    f.values = {42.0f};
    // Both temporary vectors live until the end of the statement, so the pointer is valid during
    // the call. With zero samples it still points at a real element, so the refusal comes from the
    // count and not from a null pointer.
    f.status = fe.compute(c.samples ? test_audio(c.samples).data() : std::vector<float>(1).data(), int64_t(c.samples),
                          f.values, &f.mels, &f.frames, 2, c.keep);
    EXPECT_EQ(f.status, c.status) << c.name;
    EXPECT_EQ(f.frames, c.frames) << c.name;
    if (c.status != VOCRIN_STATUS_OK) {
      EXPECT_EQ(f.values, std::vector<float>{42.0f}) << c.name;
      EXPECT_EQ(f.mels, -1) << c.name;
    }
  }
  const MelFrontend fe{MelFrontendConfig{}};
  std::vector<float> out;
  int32_t mels = 0, frames = 0;
  EXPECT_EQ(fe.compute(nullptr, 100, out, &mels, &frames, 1), VOCRIN_STATUS_INVALID_ARGUMENT);
}

TEST(MelFrontend, PerFeatureStatisticsAndUnknownNames) {
  const std::vector<float> pcm = test_audio(16000);
  const Features pf = run(MelFrontend(with([](auto& c) { c.pad_mode = "constant"; })), pcm);
  ASSERT_EQ(pf.frames, 101);
  for (int32_t m = 0; m < pf.mels; ++m) {
    // Values are stored band by band, with the 101 frames of a band next to each other.
    const float* row = pf.values.data() + size_t(m) * 101;
    // 16000 samples hold 100 full hops, so the statistics cover frames 0 to 99 and the extra
    // padded frame is set to zero.
    EXPECT_EQ(row[100], 0.0f);
    double sum = 0, sq = 0;
    for (int f = 0; f < 100; ++f) sum += row[f];
    for (int f = 0; f < 100; ++f) sq += (row[f] - sum / 100) * (row[f] - sum / 100);
    EXPECT_NEAR(sum / 100, 0.0, 1e-5);
    // The spread is the sample standard deviation, divided by 100 - 1.
    EXPECT_NEAR(std::sqrt(sq / 99), 1.0, 1e-3);
  }
  // An unknown normalisation name is no error; it gives exactly the per-feature result.
  const Features odd = run(MelFrontend(with([](auto& c) { c.pad_mode = "constant"; c.normalize = "banana"; })), pcm);
  EXPECT_EQ(odd.values, pf.values);

  // One frame in the statistics has no spread: the features are 0, not NaN.
  for (const auto& config : {with([](auto& c) { c.pad_mode = "none"; }), with([](auto& c) { c.pad_mode = "constant"; })}) {
    // 400 unpadded samples make one frame. 200 padded samples make two, but hold one full hop, so
    // the statistics see one frame and the other is zeroed.
    const Features one = run(MelFrontend(config), test_audio(config.pad_mode == "none" ? 400 : 200));
    ASSERT_EQ(one.status, VOCRIN_STATUS_OK);
    for (float v : one.values) ASSERT_EQ(v, 0.0f) << config.pad_mode;
  }
}

TEST(MelFrontend, Windows) {
  const MelFrontend periodic(with([](auto& c) { c.window = "hann_periodic"; }));
  // The 400-sample window sits in the middle of the 512-sample transform, so it starts at (512 -
  // 400) / 2 = 56. The periodic form divides by 400 and peaks at exactly 1 on sample 200; index 55
  // is still padding.
  EXPECT_DOUBLE_EQ(periodic.window()[56 + 200], 1.0);
  EXPECT_EQ(periodic.window()[55], 0.0);
  const MelFrontend symmetric{MelFrontendConfig{}};
  EXPECT_EQ(symmetric.window()[56], 0.0);
  // The symmetric form divides by 399, so its last sample returns to zero as well as its first.
  EXPECT_NEAR(symmetric.window()[56 + 399], 0.0, 1e-15);
  EXPECT_GT(symmetric.window()[56 + 1], 0.0);

  const std::vector<float> values(400, 0.5f);
  const MelFrontend centred(with([&](auto& c) { c.window_values = values; }));
  EXPECT_EQ(centred.window()[55], 0.0);
  EXPECT_EQ(centred.window()[56], 0.5);
  EXPECT_EQ(centred.window()[455], 0.5);
  EXPECT_EQ(centred.window()[456], 0.0);
  // Without padding a given window starts at index 0 instead of 56, and the zeros all follow it.
  const MelFrontend at_start(with([&](auto& c) { c.window_values = values; c.pad_mode = "none"; }));
  EXPECT_EQ(at_start.window()[0], 0.5);
  EXPECT_EQ(at_start.window()[399], 0.5);
  EXPECT_EQ(at_start.window()[400], 0.0);
}

namespace {

// feature_dim has to match the stacking: each output row joins lfr_m frames of 80 bands, so 7
// gives 560. lfr_n is the step between rows and does not affect the width.
KaldiFbankConfig fbank_config(int32_t lfr_m, int32_t lfr_n, bool upscale = true) {
  KaldiFbankConfig c;
  c.num_mel_bins = 80;
  c.lfr_m = lfr_m;
  c.lfr_n = lfr_n;
  c.feature_dim = 80 * lfr_m;
  c.upscale_samples = upscale;
  return c;
}

}  // namespace

// Against torchaudio's Kaldi-compatible fbank. Our triangles are linear in Hz between mel-spaced
// corners where Kaldi's are linear in mel; over 80 bands at 16 kHz that moves a log energy by at
// most 0.05, and the typical difference stays below 0.01.
TEST(KaldiFbank, MatchesTorchaudioKaldiFbank) {
  const std::vector<float> pcm = test_audio(16000);
  const std::string pcm_path = vocrin_test::temp_path("fbank-pcm.f32");
  const std::string out_path = vocrin_test::temp_path("fbank-out.f32");
  write_f32(pcm_path, pcm);
  for (bool upscale : {true, false}) {
    ASSERT_TRUE(run_python("fbank_reference.py", {pcm_path, out_path, "80", "16000", "400", "160", upscale ? "1" : "0"}));
    const std::vector<float> expected = read_f32(out_path);
    const KaldiFbank fb(fbank_config(1, 1, upscale));
    std::vector<float> out;
    // 1 + (16000 - 400) / 160, rounded down, is 98 frames.
    ASSERT_EQ(fb.compute(pcm.data(), int64_t(pcm.size()), out), 98);
    ASSERT_EQ(out.size(), expected.size());
    double worst = 0, sum = 0;
    for (size_t i = 0; i < out.size(); ++i) {
      worst = std::max(worst, double(std::fabs(out[i] - expected[i])));
      sum += std::fabs(out[i] - expected[i]);
    }
    EXPECT_LE(worst, 0.05) << "upscale " << upscale;
    EXPECT_LE(sum / double(out.size()), 0.01) << "upscale " << upscale;
  }
  std::remove(pcm_path.c_str());
  std::remove(out_path.c_str());
}

TEST(KaldiFbank, LowFrameRateStackingAndCmvn) {
  const std::vector<float> pcm = test_audio(16000);
  std::vector<float> base;
  ASSERT_EQ(KaldiFbank(fbank_config(1, 1)).compute(pcm.data(), 16000, base), 98);

  KaldiFbankConfig cfg = fbank_config(7, 6);
  std::vector<float> out;
  // A row starts at every sixth of the 98 frames, and the last partial step counts: 98 / 6 rounded
  // up is 17.
  ASSERT_EQ(KaldiFbank(cfg).compute(pcm.data(), 16000, out), 17);
  ASSERT_EQ(out.size(), size_t(17) * 560);
  for (int t : {0, 5, 16})
    for (int j = 0; j < 7; ++j) {
      // Each row is centred on frame t * 6, and frames beyond either end repeat the edge frame.
      // Row 0 takes 0, 0, 0, 0, 1, 2, 3; row 16 takes 93 to 97 and then 97 twice more.
      const int src = std::clamp(t * 6 + j - 3, 0, 97);
      for (int b = 0; b < 80; ++b) ASSERT_EQ(out[size_t(t) * 560 + size_t(j) * 80 + size_t(b)], base[size_t(src) * 80 + size_t(b)]);
    }

  cfg.apply_cmvn = true;
  for (int d = 0; d < 560; ++d) {
    // The shift repeats every 7 dimensions and the scale every 5, so values taken from the wrong
    // dimension show up. The shift is added before scaling: in dimension 0 a value of 10 becomes
    // (10 - 3) * 0.5 = 3.5.
    cfg.cmvn_shift.push_back(float(d % 7) - 3.0f);
    cfg.cmvn_scale.push_back(0.5f + float(d % 5) * 0.1f);
  }
  std::vector<float> normed;
  ASSERT_EQ(KaldiFbank(cfg).compute(pcm.data(), 16000, normed), 17);
  for (size_t i = 0; i < normed.size(); ++i)
    ASSERT_FLOAT_EQ(normed[i], (out[i] + cfg.cmvn_shift[i % 560]) * cfg.cmvn_scale[i % 560]);

  // One frame, repeated seven times; too short gives nothing.
  ASSERT_EQ(KaldiFbank(fbank_config(7, 6)).compute(pcm.data(), 400, out), 1);
  for (int j = 1; j < 7; ++j)
    for (int b = 0; b < 80; ++b) ASSERT_EQ(out[size_t(j) * 80 + size_t(b)], out[size_t(b)]);
  // One sample short of a frame. out still holds the row from the call above, so this also shows
  // that the vector is emptied.
  EXPECT_EQ(KaldiFbank(fbank_config(7, 6)).compute(pcm.data(), 399, out), 0);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(KaldiFbank(fbank_config(7, 6)).compute(nullptr, 1000, out), 0);
}

TEST(KaldiFbank, FloorAndUpscale) {
  // A constant signal leaves no energy in the bands, so each reports the logarithm of the floor,
  // about -15.94, and not minus infinity.
  const std::vector<float> flat(400, 0.25f);
  std::vector<float> out;
  ASSERT_EQ(KaldiFbank(fbank_config(1, 1)).compute(flat.data(), 400, out), 1);
  for (float v : out) EXPECT_NEAR(v, std::log(1.1920929e-7f), 1e-4);

  const std::vector<float> pcm = test_audio(4000);
  std::vector<float> big, small;
  KaldiFbank(fbank_config(1, 1, true)).compute(pcm.data(), 4000, big);
  KaldiFbank(fbank_config(1, 1, false)).compute(pcm.data(), 4000, small);
  // Scaling samples by 32768 multiplies their power by 32768 squared, which adds 2 * ln(32768),
  // about 20.79, to a log energy. Bands at the floor would break that fixed offset, so values of
  // -10 or less are skipped.
  for (size_t i = 0; i < big.size(); ++i)
    if (small[i] > -10.0f) EXPECT_NEAR(big[i] - small[i], 2.0 * std::log(32768.0), 1e-3);
}
