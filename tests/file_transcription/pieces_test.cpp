// The cutting rule, the level evening, the piece plan from speaker turns and the piece loop.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tivok/files/pieces.h"

namespace tivok::files {
namespace {

using Ranges = std::vector<std::pair<size_t, size_t>>;

// Loud noise-like audio (never quiet in any 0.1 s window), with quiet stretches where asked.
std::vector<float> loud(size_t n) {
  std::vector<float> v(n);
  // One period is about 126 samples, so a 1600-sample window holds more than twelve and all
  // windows have nearly the same level. The peak is about 0.5.
  for (size_t i = 0; i < n; ++i) v[i] = 0.3f * std::sin(0.05f * static_cast<float>(i)) + 0.2f;
  return v;
}
// Fills the half-open range [from, to) without a bounds check, so to must not exceed v.size().
void quiet(std::vector<float>& v, size_t from, size_t to, float level = 0.0f) {
  for (size_t i = from; i < to; ++i) v[i] = level;
}

TEST(SplitIntoPieces, LengthsAndCuts) {
  EXPECT_TRUE(split_into_pieces(std::vector<float>{}).empty());
  EXPECT_EQ(split_into_pieces(loud(16000)), (Ranges{{0, 16000}}));
  // 400000 samples are 25 s at 16 kHz, the longest audio left in one piece. One sample more forces
  // a cut.
  EXPECT_EQ(split_into_pieces(loud(400000)), (Ranges{{0, 400000}}));

  // 400001 samples: the one quiet window decides.
  auto a = loud(400001);
  // Windows are 1600 samples long and counted from 128000 (8 s). Window 40 starts at 192000, and
  // the cut falls in its middle, at 192800.
  quiet(a, 128000 + 1600 * 40, 128000 + 1600 * 41);
  EXPECT_EQ(split_into_pieces(a), (Ranges{{0, 128000 + 1600 * 40 + 800}, {128000 + 1600 * 40 + 800, 400001}}));

  // Pure silence: the first window wins, every cut at 8.05 s into its piece.
  std::vector<float> silence(1000000, 0.0f);
  // Each cut is 128000 + 800 = 128800 samples into its piece. After five cuts 356000 samples
  // remain, which fit in one piece, so the cutting ends.
  EXPECT_EQ(split_into_pieces(silence),
            (Ranges{{0, 128800}, {128800, 257600}, {257600, 386400}, {386400, 515200}, {515200, 644000},
                    {644000, 1000000}}));

  // Two equally quiet windows: the earlier one.
  auto b = loud(500000);
  quiet(b, 128000 + 1600 * 100, 128000 + 1600 * 101, 0.01f);
  quiet(b, 128000 + 1600 * 10, 128000 + 1600 * 11, 0.01f);
  // Window 10 beats window 100 at the same level, which puts the cut at 128000 + 16000 + 800 =
  // 144800.
  EXPECT_EQ(split_into_pieces(b)[0], (std::pair<size_t, size_t>{0, 128000 + 1600 * 10 + 800}));

  // A window holding NaN never wins; without any winner the cut is at 25 s.
  std::vector<float> nans(400001, std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(split_into_pieces(nans), (Ranges{{0, 400000}, {400000, 400001}}));
  auto c = loud(450000);
  // The NaN window comes first in the search range, so it would spoil the later comparisons if it
  // were ever taken as the quietest so far.
  quiet(c, 128000, 129600, std::numeric_limits<float>::quiet_NaN());
  quiet(c, 128000 + 1600 * 5, 128000 + 1600 * 6, 0.05f);
  EXPECT_EQ(split_into_pieces(c)[0].second, 128000u + 1600 * 5 + 800);
}

TEST(SplitIntoPieces, CoversLongAudioWithBoundedPieces) {
  auto v = loud(16000 * 600 + 123);
  const auto pieces = split_into_pieces(v);
  size_t at = 0;
  for (size_t i = 0; i < pieces.size(); ++i) {
    // Each piece must begin where the previous one ended. Together with the final check against
    // v.size(), this proves there are no gaps or overlaps.
    EXPECT_EQ(pieces[i].first, at);
    const size_t len = pieces[i].second - pieces[i].first;
    if (i + 1 < pieces.size()) {
      // The earliest cut is the middle of the first window, 128000 + 800. The latest is the middle
      // of the window starting at 398400, which is 399200. Only the last piece may be shorter than
      // this or reach 400000.
      EXPECT_GE(len, 128800u);
      EXPECT_LE(len, 399200u);
    } else {
      EXPECT_LE(len, 400000u);
    }
    at = pieces[i].second;
  }
  EXPECT_EQ(at, v.size());
}

TEST(NormaliseLevel, GainTable) {
  struct Case {
    float peak;
    float expected_peak;
  } cases[] = {{0.05f, 0.4f}, {0.4f, 0.7f}, {0.5f, 0.5f}, {0.001f, 0.001f}, {0.0005f, 0.0005f}, {0.6f, 0.6f},
               {0.2f, 0.7f}};
  // Quiet audio is raised to a peak of 0.7 with a gain of at most 8: 0.2 becomes 0.7, but 0.05
  // stops at 0.4. Peaks of 0.5 and above stay as they are, and so do the near-silent 0.001 and
  // 0.0005.
  for (const auto& c : cases) {
    std::vector<float> v{0.0f, c.peak, -c.peak / 2};
    normalise_level(v);
    EXPECT_FLOAT_EQ(v[1], c.expected_peak) << c.peak;
    // The negative sample must get the same gain as the peak, so the shape of the wave is kept.
    EXPECT_FLOAT_EQ(v[2], -c.expected_peak / 2) << c.peak;
  }
  // NaN samples do not count towards the peak.
  std::vector<float> v{std::numeric_limits<float>::quiet_NaN(), 0.1f};
  normalise_level(v);
  EXPECT_FLOAT_EQ(v[1], 0.7f);
}

TEST(PlanFromTurns, SkipsShortTurnsAndCutsLongOnes) {
  auto audio = loud(16000 * 60);
  // In order: too short, normal, longer than one piece, ending before it starts, running past the
  // 60 s of audio, and starting before zero.
  const std::vector<SpeakerTurn> turns{{0, 0.0f, 0.19f},   {1, 1.0f, 3.0f},  {0, 5.0f, 45.0f},
                                       {1, 50.0f, 40.0f},  {2, 59.0f, 80.0f}, {1, -2.0f, 0.5f}};
  const auto plan = plan_from_turns(audio, turns);
  ASSERT_GE(plan.size(), 5u);
  EXPECT_EQ(plan[0].start, 16000u);
  EXPECT_EQ(plan[0].end, 48000u);
  EXPECT_EQ(plan[0].speaker, 1u);
  // The 40 s turn covers samples 80000 to 720000. The loop follows its pieces, which must join
  // without gaps.
  size_t at = 80000;
  size_t i = 1;
  for (; i < plan.size() && plan[i].speaker == 0u; ++i) {
    EXPECT_EQ(plan[i].start, at);
    EXPECT_LE(plan[i].end - plan[i].start, kLongestPiece);
    at = plan[i].end;
  }
  EXPECT_EQ(at, 720000u);
  EXPECT_GE(i, 3u);  // 40 s in at least two pieces, all of speaker 0
  // Exactly two entries are left, so the turn from 50 s to 40 s produced none.
  ASSERT_EQ(plan.size(), i + 2);
  EXPECT_EQ(plan[i].start, 944000u);  // limited to the audio
  EXPECT_EQ(plan[i].end, 960000u);
  EXPECT_EQ(plan[i].speaker, 2u);
  // The plan keeps the order of the turns and does not sort by time, so this piece from the start
  // of the audio comes last. Its start of -2 s is raised to 0.
  EXPECT_EQ(plan[i + 1].start, 0u);
  EXPECT_EQ(plan[i + 1].end, 8000u);
}

// A transcriber that records the pieces it was given.
struct Recorder {
  std::vector<size_t> sizes;
  std::vector<std::pair<uint32_t, uint32_t>> progress;
  // The hooks hold a pointer to this recorder, so it must outlive them. diarize stays unset, and
  // tests that want speakers supply their own.
  PieceJobHooks hooks(std::function<fw::Result<std::string>(size_t call)> answer) {
    PieceJobHooks h;
    h.transcribe = [this, answer](std::vector<float> piece) {
      // Recorded before answering, so the call number passed to answer starts at 1.
      sizes.push_back(piece.size());
      return answer(sizes.size());
    };
    h.progress = [this](uint32_t d, uint32_t t) { progress.emplace_back(d, t); };
    h.cancelled = [] { return false; };
    return h;
  }
};

TEST(TranscribeSamples, SilentPiecesAreSkippedButProgressRuns) {
  Recorder r;
  auto audio = loud(16000 * 60 + 8000);
  quiet(audio, 16000 * 20, 16000 * 60 + 8000);  // the rest is digital silence
  auto out = transcribe_samples(audio, std::nullopt, r.hooks([](size_t) { return std::string("  text \n"); }));
  ASSERT_TRUE(out) << out.error();
  ASSERT_FALSE(out->empty());
  EXPECT_EQ((*out)[0].text, "text");
  EXPECT_FALSE((*out)[0].speaker);
  EXPECT_EQ((*out)[0].start_secs, 0.0f);
  // Progress has one opening report plus one per piece, skipped or not, so its size minus one is
  // the number of pieces.
  EXPECT_LT(out->size(), r.progress.size() - 1);  // some pieces skipped
  EXPECT_EQ(r.progress.front(), (std::pair<uint32_t, uint32_t>{0, 60}));
  // The audio lasts 60.5 s, and the total is rounded down to 60.
  EXPECT_EQ(r.progress.back(), (std::pair<uint32_t, uint32_t>{60, 60}));

  Recorder s;
  std::vector<float> silence(16000 * 30, 0.0f);
  out = transcribe_samples(silence, std::nullopt, s.hooks([](size_t) { return std::string("x"); }));
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->empty());
  EXPECT_TRUE(s.sizes.empty());
  // The cut at 128800 samples is 8.05 s, reported as 8. Both pieces are silent, so the engine is
  // never called, yet progress still reaches the end.
  EXPECT_EQ(s.progress, (std::vector<std::pair<uint32_t, uint32_t>>{{0, 30}, {8, 30}, {30, 30}}));
}

TEST(TranscribeSamples, LengthFailureCancelAndEmptyText) {
  Recorder r;
  auto short_audio = loud(15999);
  auto out = transcribe_samples(short_audio, std::nullopt, r.hooks([](size_t) { return std::string("x"); }));
  EXPECT_EQ(out.error(), "empty");
  auto one = loud(16000);
  // A speaker count of 0 works without a diarize hook, just like no count at all. Blank text from
  // the engine still gives a segment, unlike a silent piece, which gives none.
  out = transcribe_samples(one, 0u, r.hooks([](size_t) { return std::string(" \t"); }));
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ((*out)[0].text, "");
  EXPECT_EQ((*out)[0].end_secs, 1.0f);

  // A failing piece discards everything.
  Recorder f;
  auto audio = loud(16000 * 80);
  out = transcribe_samples(audio, std::nullopt, f.hooks([](size_t call) -> fw::Result<std::string> {
    if (call == 2) return fw::err("engine broke");
    return std::string("ok");
  }));
  EXPECT_EQ(out.error(), "failed engine broke");
  // 80 s needs at least four pieces, so two calls mean that the loop stopped at the failure.
  EXPECT_EQ(f.sizes.size(), 2u);

  // A cancel during the third piece: it finishes, the fourth never starts.
  Recorder c;
  bool cancel = false;
  auto hooks = c.hooks([&](size_t call) {
    if (call == 3) cancel = true;
    return std::string("ok");
  });
  hooks.cancelled = [&] { return cancel; };
  // 120 s needs at least five pieces, so the third is certainly not the last.
  audio = loud(16000 * 120);
  out = transcribe_samples(audio, std::nullopt, hooks);
  EXPECT_EQ(out.error(), "cancelled");
  EXPECT_EQ(c.sizes.size(), 3u);

  // A cancel during the last piece changes nothing.
  Recorder l;
  cancel = false;
  audio = loud(16000 * 40);
  // The window at 320000 puts the cut at 320800 and leaves 319200 samples, which fit in one piece.
  // The second call is therefore the last.
  quiet(audio, 320000, 321600, 0.01f);  // one cut, at 20.05 s
  hooks = l.hooks([&](size_t call) {
    if (call == 2) cancel = true;
    return std::string("ok");
  });
  hooks.cancelled = [&] { return cancel; };
  out = transcribe_samples(audio, std::nullopt, hooks);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size(), 2u);
}

TEST(TranscribeSamples, SpeakersComeFromTheTurns) {
  Recorder r;
  auto audio = loud(16000 * 10);
  auto hooks = r.hooks([](size_t call) { return "piece " + std::to_string(call); });
  uint32_t asked = 0;
  hooks.diarize = [&](const std::vector<float>&, uint32_t k) -> fw::Result<std::vector<SpeakerTurn>> {
    asked = k;
    // The middle turn lasts only 0.1 s and is dropped, so the third turn becomes the second engine
    // call and gets "piece 2".
    return std::vector<SpeakerTurn>{{1, 0.0f, 4.0f}, {0, 4.0f, 4.1f}, {0, 4.5f, 10.0f}};
  };
  auto out = transcribe_samples(audio, 2u, hooks);
  ASSERT_TRUE(out);
  EXPECT_EQ(asked, 2u);
  ASSERT_EQ(out->size(), 2u);
  EXPECT_EQ((*out)[0].speaker, 1u);
  EXPECT_EQ((*out)[1].speaker, 0u);
  EXPECT_EQ((*out)[1].start_secs, 4.5f);
  EXPECT_EQ((*out)[1].text, "piece 2");

  hooks.diarize = [](const std::vector<float>&, uint32_t) -> fw::Result<std::vector<SpeakerTurn>> {
    return std::vector<SpeakerTurn>{};
  };
  out = transcribe_samples(audio, 3u, hooks);
  ASSERT_TRUE(out);
  // Finding no turns is a success with no segments, not an error.
  EXPECT_TRUE(out->empty());
  hooks.diarize = [](const std::vector<float>&, uint32_t) -> fw::Result<std::vector<SpeakerTurn>> {
    return fw::err("no-speaker-models");
  };
  // An error from diarize comes through unchanged, while one from transcribe gets "failed " in
  // front.
  EXPECT_EQ(transcribe_samples(audio, 3u, hooks).error(), "no-speaker-models");
}

TEST(SegmentsToJson, KeysInOrderAndShortestTimes) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Comparing the text itself also fixes the key order and number format: 0.0 keeps its decimal
  // and 12.5 has no trailing digits. NaN has no JSON form and is written as null.
  EXPECT_EQ(segments_to_json({{0.0f, 12.5f, "a \"b\"", std::nullopt}, {12.5f, nan, "", 3u}}),
            R"([{"start_secs":0.0,"end_secs":12.5,"text":"a \"b\"","speaker":null},)"
            R"({"start_secs":12.5,"end_secs":null,"text":"","speaker":3}])");
  EXPECT_EQ(segments_to_json({}), "[]");
}

}  // namespace
}  // namespace tivok::files
