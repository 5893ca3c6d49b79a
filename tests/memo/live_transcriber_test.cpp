// The live transcriber fed block by block: where it cuts, which pieces it transcribes, what reaches
// the memo's live texts; the speaker labels and the formatting of memo texts.
#include <gtest/gtest.h>

#include "audio/test_support.h"
#include "memo_fixture.h"
#include "tivok/files/diarize.h"
#include "tivok/files/pieces.h"
#include "tivok/memo_transcribe.h"

namespace tivok::testing {
namespace {

using vocrin_test::script;

// The channel is filled and closed before the transcriber starts, so it works through everything
// on the test's own thread and returns, with no timing involved. The result holds the segments,
// and what reached the memo is read back through live_texts().
class LiveTranscriber : public MemoFixture {
 protected:
  // Feeds `audio` in blocks of `block` samples, closes the channel and runs the transcriber on it
  // for the memo start `count`.
  LiveResult run(const std::vector<float>& audio, uint64_t count, size_t block = 1600) {
    auto rx = std::make_shared<memo::SampleChannel>();
    for (size_t at = 0; at < audio.size(); at += block)
      rx->send(std::vector<float>(audio.begin() + at, audio.begin() + std::min(audio.size(), at + block)));
    rx->close();
    return memo::live_transcriber(rx, app, count);
  }
  // The memo as the start leaves it: recording, start `count`, no live texts.
  void recording_memo(uint64_t count) {
    std::lock_guard lock(MEMO_STATE().mu);
    MEMO_STATE().state.start_count = count;
    MEMO_STATE().state.live_texts.clear();
  }
  std::vector<std::string> live_texts() {
    std::lock_guard lock(MEMO_STATE().mu);
    return MEMO_STATE().state.live_texts;
  }
};

// A buffer is cut whole once it has reached 4.6 s, which is 73600 samples at 16 kHz, and its last
// 0.6 s are quiet. Otherwise it waits for more audio, until it is so long that the piece rule
// decides.
TEST(LiveCut, QuietTailAndLongBufferRule) {
  const auto remark = join({tone(4.0, 0.3), tone(0.6, 0.0)});  // 73600 samples, the last 0.6 s silent
  // live_cut takes the sum of squares of the whole buffer as an argument, so the test has to
  // supply it in the same form.
  auto energy = [](const std::vector<float>& v) {
    double e = 0;
    for (float x : v) e += double(x) * x;
    return e;
  };
  struct Case {
    const char* name;
    std::vector<float> buffer;
    std::optional<size_t> cut;
  };
  const auto steady = tone(26.0, 0.3);
  // The expected cut is taken from split_into_pieces itself. The two checks at the end keep it
  // meaningful: it must lie inside the buffer and at least 8 s in, 128000 samples.
  const size_t first_piece = files::split_into_pieces(steady).front().second;
  // Quiet is judged both against a fixed floor and against the level of the whole buffer. A tone
  // with peak 0.0043 has a root mean square of about 0.003 and is already too loud after silence.
  // After speech at 0.5, a tail at 0.05 is quiet and one at 0.25 is not.
  const Case cases[] = {
      {"a remark one sample short of 4.6 s waits", std::vector<float>(remark.begin() + 1, remark.end()), std::nullopt},
      {"a remark with a quiet tail is cut whole", remark, 73600},
      {"digital silence of 4.6 s is cut whole", tone(4.6, 0.0), 73600},
      {"a steady tone of 10 s waits", tone(10.0, 0.3), std::nullopt},
      {"a tail just above the floor waits", join({tone(4.0, 0.0), tone(0.6, 0.0043)}), std::nullopt},
      {"a tail at a tenth of the level is quiet", join({tone(4.0, 0.5), tone(0.6, 0.05)}), 73600},
      {"a tail at half the level waits", join({tone(4.0, 0.5), tone(0.6, 0.25)}), std::nullopt},
      {"a steady talker of 26 s is cut by the piece rule", steady, first_piece},
  };
  for (const auto& c : cases) EXPECT_EQ(memo::live_cut(c.buffer, energy(c.buffer)), c.cut) << c.name;
  EXPECT_LT(first_piece, steady.size());
  EXPECT_GE(first_piece, size_t{128000});
}

TEST(SpeakerLabels, EachSegmentTakesItsMostOverlappingTurn) {
  using files::Segment;
  using files::SpeakerTurn;
  // Segment "b" from 4 to 10 shares 0.5 s with turn 0 and 5.5 s with turn 1, so it gets 1. "f"
  // starts with a label of 9 to show that labelling clears what was there.
  std::vector<Segment> segments{{0, 4, "a", std::nullopt},   {4, 10, "b", std::nullopt}, {10, 12, "c", std::nullopt},
                                {20, 22, "d", std::nullopt}, {3, 5, "e", std::nullopt},  {30, 31, "f", 9u}};
  const std::vector<SpeakerTurn> turns{{0, 0, 4.5f}, {1, 4.5f, 11}, {2, 11, 13}};
  files::label_by_turns(segments, turns);
  EXPECT_EQ(segments[0].speaker, 0u);
  EXPECT_EQ(segments[1].speaker, 1u);
  EXPECT_EQ(segments[2].speaker, 1u) << "1 s with turn 1 against 1 s with turn 2: the earlier wins";
  EXPECT_EQ(segments[3].speaker, std::nullopt) << "no turn overlaps";
  EXPECT_EQ(segments[4].speaker, 0u) << "an equal overlap on both sides keeps the earlier turn";
  EXPECT_EQ(segments[5].speaker, std::nullopt) << "an old label does not survive";
  // Without any turns, the labels from the first pass are all removed.
  files::label_by_turns(segments, {});
  for (const auto& s : segments) EXPECT_EQ(s.speaker, std::nullopt);
}

TEST(SafetyCopy, NamedAfterTheLocalTimeOfTheStop) {
  const char* old = std::getenv("TZ");
  // The value is copied because the pointer from getenv may no longer hold it after setenv. Later
  // the pointer serves only to tell whether the variable was set at all.
  const std::string saved = old ? old : "";
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  // Berlin is one hour ahead of UTC in December, so 03:24:59 becomes 042459 in the name.
  EXPECT_EQ(memo::safety_copy_name(1797391499), "memo-20261216-042459.wav");  // 03:24:59 UTC
  if (old) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

TEST_F(LiveTranscriber, CutsAtPausesAndSkipsSilence) {
  recording_memo(7);
  int runs = 0;
  // Each run gets its own number, which ties a text to the order of the runs. The blanks around it
  // must be gone in the segments and in the live texts.
  script().run_hook = [&] { script().run_text = " piece " + std::to_string(++runs) + " "; };
  // A remark, a pause, a remark, a long pause, and 0.9 s of a last remark cut off by the stop.
  const auto audio = join({tone(3.0, 0.3), tone(2.0, 0.0), tone(3.0, 0.3), tone(6.0, 0.0), tone(0.9, 0.3)});
  const LiveResult r = run(audio, 7);
  EXPECT_FALSE(r.failed);
  ASSERT_EQ(r.segments.size(), 3u);
  // First cut: at 4.6 s the last 0.6 s are quiet. Second: 4.6 s later. The silent 4.6 s after it
  // are cut and skipped; what is left goes as the last piece.
  EXPECT_EQ(r.segments[0].start_secs, 0.0f);
  EXPECT_EQ(r.segments[0].end_secs, 4.6f);
  EXPECT_EQ(r.segments[1].start_secs, 4.6f);
  EXPECT_EQ(r.segments[1].end_secs, 9.2f);
  // The skipped silence from 9.2 to 13.8 s still counts towards the position, so the last piece
  // keeps its true place in the memo. It holds 0.2 s of silence and the 0.9 s remark.
  EXPECT_EQ(r.segments[2].start_secs, 13.8f);
  // Computed with the same float division as a position in samples, so that exact equality can be
  // expected.
  EXPECT_EQ(r.segments[2].end_secs, static_cast<float>(audio.size()) / 16000.0f);
  EXPECT_EQ(r.segments[0].text, "piece 1");
  EXPECT_EQ(r.segments[2].text, "piece 3");
  for (const auto& s : r.segments) EXPECT_EQ(s.speaker, std::nullopt);
  EXPECT_EQ(script().runs, 3) << "the silent piece is not transcribed";
  EXPECT_EQ(live_texts(), (std::vector<std::string>{"piece 1", "piece 2", "piece 3"}));
}

// Calls the step for a single piece directly, without channel or cutting, so that level and offset
// can be chosen freely.
TEST_F(LiveTranscriber, PiecesBelowTheSilenceLevelAreSkippedAndOffsetsPlaceThem) {
  recording_memo(1);
  memo::LiveContext context;
  context.app = &app;
  context.start_count = 1;
  // Root mean square 0.0015 and 0.0025 around the silence level of 0.002.
  memo::transcribe_live_piece(context, tone(2.0, 0.0015f * std::sqrt(2.0f)), 0);
  EXPECT_EQ(script().runs, 0);
  EXPECT_TRUE(context.segments.empty());
  const auto faint = tone(2.0, 0.0025f * std::sqrt(2.0f));
  // The offset is in samples: 16000 is 1 s, and a piece of 2 s therefore runs from 1.0 to 3.0.
  memo::transcribe_live_piece(context, faint, 16000);
  EXPECT_EQ(script().runs, 1);
  ASSERT_EQ(context.segments.size(), 1u);
  EXPECT_EQ(context.segments[0].start_secs, 1.0f) << "the offset places the piece in the memo";
  EXPECT_EQ(context.segments[0].end_secs, 3.0f);
  EXPECT_FALSE(context.failed);
  memo::transcribe_live_piece(context, {}, 0);
  EXPECT_EQ(script().runs, 1) << "an empty piece does nothing";
}

TEST_F(LiveTranscriber, FailedPiecesAreMarkedAndLaterPiecesStillCount) {
  recording_memo(3);
  LogCapture log;
  // The counter already includes the current run when the hook is called, so only the first piece
  // throws.
  script().run_hook = [&] {
    if (script().runs == 1) throw std::runtime_error("scripted failure");
  };
  const auto audio = join({tone(4.0, 0.3), tone(0.6, 0.0), tone(4.0, 0.3), tone(0.6, 0.0)});
  const LiveResult r = run(audio, 3);
  EXPECT_TRUE(r.failed);
  // The first remark is lost but the second is kept at its own position, 4.6 s. The failed flag
  // tells the caller that the segments are incomplete.
  ASSERT_EQ(r.segments.size(), 1u);
  EXPECT_EQ(r.segments[0].start_secs, 4.6f);
  EXPECT_TRUE(log.contains("Live memo piece failed: failed ")) << "the failure is logged with its text";
  EXPECT_EQ(live_texts(), std::vector<std::string>{"hello world"});
}

// The piece fails before the library is asked to run. The failed flag is what sets this apart from
// a memo in which nothing was said.
TEST_F(LiveTranscriber, AModelThatCannotLoadFailsThePiece) {
  recording_memo(4);
  settings([](AppSettings& s) { s.selected_model = "absent"; });
  const LiveResult r = run(join({tone(4.0, 0.3), tone(0.6, 0.0)}), 4);
  EXPECT_TRUE(r.failed);
  EXPECT_TRUE(r.segments.empty());
  EXPECT_EQ(script().runs, 0);
}

TEST_F(LiveTranscriber, BlankTextsAndStaleMemosAddNothingToTheLiveTexts) {
  recording_memo(5);
  script().run_text = " \n\t ";
  LiveResult r = run(join({tone(4.0, 0.3), tone(0.6, 0.0)}), 5);
  EXPECT_FALSE(r.failed);
  EXPECT_TRUE(r.segments.empty());
  // The piece was loud enough to be transcribed, and a text of white space alone is dropped
  // without counting as a failure.
  EXPECT_EQ(script().runs, 1);

  // A transcriber that outlived its memo keeps its segments to itself.
  script().run_text = "late words";
  // The transcriber runs for start 4 while the memo state stands at 5, so nothing may be added to
  // the newer memo.
  r = run(join({tone(4.0, 0.3), tone(0.6, 0.0)}), 4);
  ASSERT_EQ(r.segments.size(), 1u);
  EXPECT_EQ(r.segments[0].text, "late words");
  EXPECT_TRUE(live_texts().empty());
}

TEST_F(LiveTranscriber, FormattingFollowsModeSpellingAndOutputLanguage) {
  // The outer blanks are deliberate: the verbatim check at the end expects them back unchanged.
  const std::string said = "  i like the color of this program and the flavor of its menus  ";
  struct Case {
    FormatMode mode;
    bool british;
    std::string output_language;
    const char* wanted;
    const char* unwanted;
  };
  // British spelling takes effect only when the text is formatted at all and the output language
  // is not another one: with "de" the American "color" stays.
  const Case cases[] = {
      {FormatMode::Verbatim, true, "", "i like the color", "colour"},
      {FormatMode::Clean, true, "", "colour", "color "},
      {FormatMode::Clean, true, "de", "color", "colour"},
      {FormatMode::Clean, false, "", "color", "colour"},
  };
  for (const auto& c : cases) {
    settings([&](AppSettings& s) {
      s.format_mode = c.mode;
      s.british_spelling = c.british;
      s.output_language = c.output_language;
    });
    // Formatting changes the text alone. The number of segments, their times and the speaker must
    // come through, because the transcript is placed by them.
    auto out = memo::format_memo_transcript(app, {{1, 2, said, 1u}, {2, 3, "   ", std::nullopt}});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_NE(out[0].text.find(c.wanted), std::string::npos) << out[0].text;
    EXPECT_EQ(out[0].text.find(c.unwanted), std::string::npos) << out[0].text;
    EXPECT_EQ(out[0].start_secs, 1.0f);
    EXPECT_EQ(out[0].end_secs, 2.0f);
    EXPECT_EQ(out[0].speaker, 1u);
    EXPECT_EQ(out[1].text, "   ") << "blank segments stay as they are";
  }
  settings([](AppSettings& s) { s.format_mode = FormatMode::Verbatim; });
  EXPECT_EQ(memo::format_memo_transcript(app, {{0, 1, said, std::nullopt}})[0].text, said)
      << "verbatim leaves the text alone";
}

}  // namespace
}  // namespace tivok::testing
