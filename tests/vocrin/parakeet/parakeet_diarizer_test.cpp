// A Parakeet file that embeds a speaker diarizer: the diarizer's tensors under the file's prefix,
// prepared on the CPU, with its own mel front end and the diarization feature bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <memory>
#include <string>
#include <vector>

#include "kit/kit.h"
#include "parakeet/tiny_parakeet_diarizer.h"
#include "sortformer/sortformer.h"
#include "test_family.h"

namespace {

using namespace parakeet_test;

// Loads the same kind of file under three prefix arrangements, then checks the parts a successful
// load must prepare and that an ordinary run still works beside them.
TEST(ParakeetDiarizer, AnEmbeddedDiarizerLoadsUnderItsPrefix) {
  struct Case {
    const char* label;
    std::string written_prefix;
    // The prefix named in the file's metadata; with null the loader falls back to "sortformer.".
    // The third case therefore fails: its tensors lie under "diar." but nothing in the file says
    // so.
    const char* stored_prefix;
    vocrin_status status;
  };
  const Case cases[] = {
      {"default prefix", "sortformer.", nullptr, VOCRIN_STATUS_OK},
      {"stored prefix", "diar.", "diar.", VOCRIN_STATUS_OK},
      {"tensors missing under the prefix", "diar.", nullptr, VOCRIN_STATUS_GGUF_LOAD_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The prefix ends in a dot, so adding "gguf" completes the file name. The second and third
    // cases share the name diarizer_diar.gguf, so the third writes over the second's file after
    // that model has been freed.
    const std::string path = write_with_diarizer(std::string("diarizer_") + c.written_prefix + "gguf",
                                                 c.written_prefix, c.stored_prefix);
    ASSERT_FALSE(path.empty());
    vocrin_model_load_params lp;
    vocrin_model_load_params_init(&lp);
    lp.backend = VOCRIN_BACKEND_CPU;
    vocrin_model* model = nullptr;
    EXPECT_EQ(vocrin_model_load_file(path.c_str(), &lp, &model), c.status);
    if (c.status != VOCRIN_STATUS_OK) {
      if (model != nullptr) vocrin_model_free(model);
      continue;
    }
    ASSERT_NE(model, nullptr);
    // The cast is unchecked and holds because the file was written as a Parakeet model and loaded
    // without error.
    const auto* m = static_cast<const vocrin::parakeet::ParakeetModel*>(model);
    ASSERT_NE(m->diarizer, nullptr);
    EXPECT_NE(model->features & VOCRIN_FEATURE_BIT(VOCRIN_FEATURE_DIARIZATION), 0u);
    EXPECT_NE(model->features & 0x08, 0u) << "the family bit stays";
    EXPECT_EQ(m->diarizer->diarizer.hparams.max_speakers, 4);
    EXPECT_NE(m->diarizer->bn_buffer, nullptr) << "the folded batch norm";
    ASSERT_NE(m->diarizer_mel, nullptr);
    // Its own front end counts ceil(samples / hop) frames; the transcriber's samples / hop + 1.
    const std::vector<float> pcm = chirp(1600);
    // 1600 samples tell the two front ends apart: with 10 whole hops, rounding up gives 10 frames
    // and the other formula gives 11. A mixed-up front end would show in the count.
    std::vector<float> f;
    int32_t mels = 0, frames = 0;
    ASSERT_EQ(m->diarizer_mel->compute(pcm.data(), int32_t(pcm.size()), f, &mels, &frames, 1), VOCRIN_STATUS_OK);
    EXPECT_EQ(frames, 10);
    EXPECT_EQ(mels, 80);
    ASSERT_EQ(m->mel->compute(pcm.data(), int32_t(pcm.size()), f, &mels, &frames, 1), VOCRIN_STATUS_OK);
    EXPECT_EQ(frames, 11);
    // A run still transcribes single-speaker.
    vocrin_session_params sp;
    vocrin_session_params_init(&sp);
    sp.n_threads = 2;
    vocrin_session* s = nullptr;
    ASSERT_EQ(vocrin_session_init(model, &sp, &s), VOCRIN_STATUS_OK);
    const std::vector<float> audio = chirp(16000);
    EXPECT_EQ(vocrin_run(s, audio.data(), int32_t(audio.size()), nullptr), VOCRIN_STATUS_OK);
    vocrin_session_free(s);
    vocrin_model_free(model);
  }
}

// The cache-aware fixture of the stream tests.
Geometry cache_aware() {
  // The first att_choices pair repeats att_left and att_right, and a test that changes the right
  // context changes both together. Left padding of kernel - 1 with none on the right keeps the
  // convolution from looking at later frames, which chunk by chunk encoding needs.
  Geometry g;
  g.head = ParakeetHeadKind::rnnt;
  g.style = AttContextStyle::chunked_limited;
  g.att_left = 4, g.att_right = 1;
  g.att_choices = {4, 1, 4, 0, 2, 1};
  g.conv_left = g.kernel - 1, g.conv_right = 0;
  g.sampling_frames_first = 1;
  g.normalize = "none";
  return g;
}

// Asking for diarization on a stream is not an error: the stream warns once when it begins and
// still yields tokens. A second stream on the same session, with the other setting, must stay
// silent.
TEST(ParakeetDiarizer, DiarizeOnStreamsSingleSpeakerWithAWarning) {
  Loaded l;
  ASSERT_NO_FATAL_FAILURE(open(&l, write_with_diarizer("stream_diarize.gguf", "sortformer.", nullptr, cache_aware())));
  vocrin_run_params rp;
  vocrin_run_params_init(&rp);
  // The value 2 is what the warning below calls ON.
  rp.diarize = 2;
  const char* warning =
      "parakeet: diarize=ON is not yet supported on the streaming API; the stream is decoded single-speaker (use "
      "vocrin_run for multitalker)";
  {
    // The capture lives for this block alone, so the count covers the begin call and not the
    // feeding or finalizing after it.
    vocrin_test::LogCapture log;
    ASSERT_EQ(vocrin_stream_begin(l.session, &rp, nullptr), VOCRIN_STATUS_OK);
    EXPECT_EQ(log.count(warning), 1);
  }
  const std::vector<float> pcm = chirp(8000);
  ASSERT_EQ(vocrin_stream_feed(l.session, pcm.data(), int32_t(pcm.size()), nullptr), VOCRIN_STATUS_OK);
  ASSERT_EQ(vocrin_stream_finalize(l.session, nullptr), VOCRIN_STATUS_OK);
  EXPECT_GT(vocrin_n_tokens(l.session), 0);
  EXPECT_GT(l.s()->cache.pos_proj_len, 0) << "the positional projections are memoised";
  // The finished stream is reset before the session begins another one with changed parameters.
  vocrin_stream_reset(l.session);
  rp.diarize = 1;
  vocrin_test::LogCapture log;
  ASSERT_EQ(vocrin_stream_begin(l.session, &rp, nullptr), VOCRIN_STATUS_OK);
  EXPECT_EQ(log.count(warning), 0);
}

// The counterpart of the prefix test: with no diarizer in the file, both the pointer and the
// feature bit must be absent.
TEST(ParakeetDiarizer, AFileWithoutADiarizerHasNone) {
  Loaded l;
  ASSERT_NO_FATAL_FAILURE(open(&l, write_model("diarizer_none.gguf", {}, 5)));
  EXPECT_EQ(l.m()->diarizer, nullptr);
  EXPECT_EQ(l.model->features & VOCRIN_FEATURE_BIT(VOCRIN_FEATURE_DIARIZATION), 0u);
}

}  // namespace

// ---- multitalker ----

namespace mt {

// Sets an environment variable for the scope.
struct Env {
  // Kept as a copy because the destructor needs the name again to remove the variable.
  std::string name;
  Env(const char* n, const char* v) : name(n) { setenv(n, v, 1); }
  // Removes the variable instead of putting an earlier value back, so after the scope it is unset
  // even if it was set before.
  ~Env() { unsetenv(name.c_str()); }
};

// The cache-aware fixture with speaker and background kernels added, which is what the multitalker
// tests use unless they check the masked mode, which does without them.
Geometry kernels() {
  Geometry g = cache_aware();
  g.speaker_kernel = true;
  g.background_kernel = true;
  g.blank_bias = 1.0f;
  return g;
}

// A loaded model with its diarizer's speaker count. open_with has to succeed before speakers or
// run: until then M is 0 and no session is open.
struct Model {
  Loaded l;
  int M = 0;
  // A fatal assertion leaves just this function, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE or test the session for null afterwards.
  void open_with(const Geometry& g, const char* name) {
    ASSERT_NO_FATAL_FAILURE(open(&l, write_with_diarizer(name, "sortformer.", nullptr, g)));
    M = l.m()->diarizer->diarizer.hparams.max_speakers;
  }
  // Speaker probabilities: speaker k is active on frames [from, to) of T.
  void speakers(int T, std::vector<std::array<int, 3>> spans) {
    // M is copied so that the hook captures values and not this object. The hook stays in the
    // session and answers later runs too, until another one replaces it.
    const int m = M;
    l.s()->probability_hook = [T, m, spans](std::vector<float>* p, int* rows) {
      // One row of M values per frame, with silence at 0.1 and activity at 0.9, on either side of
      // 0.5. With M = 4, speaker 1 on frame 2 is element 2 * 4 + 1 = 9.
      p->assign(size_t(T) * size_t(m), 0.1f);
      for (const auto& [k, from, to] : spans)
        for (int t = from; t < to; ++t) (*p)[size_t(t) * size_t(m) + size_t(k)] = 0.9f;
      *rows = T;
    };
  }
  vocrin_status run(const std::vector<float>& pcm, int32_t timestamps = VOCRIN_TIMESTAMPS_DEFAULT) {
    vocrin_run_params rp;
    vocrin_run_params_init(&rp);
    rp.diarize = 2;
    rp.timestamps = timestamps;
    return vocrin_run(l.session, pcm.data(), int32_t(pcm.size()), &rp);
  }
};

}  // namespace mt

// Activity is widened to whole windows of two frames plus the window after. Frames 4 and 5 fill
// window 2, so window 3 adds 6 and 7.
TEST(ParakeetMultitalker, KeptFramesAroundTheActivity) {
  struct Case {
    std::vector<int> on;
    std::vector<int32_t> kept;
  };
  // The third argument below is the window of 2 frames. Activity on frame 9 keeps 8 and 9, then
  // index 10, which equals the frame count: a user of the list must expect one index past the last
  // frame.
  const Case cases[] = {
      {{4, 5}, {4, 5, 6, 7}},  // the window of the activity and the one after it
      {{9}, {8, 9, 10}},       // the last window adds one past the end
      {{}, {}},
      {{0}, {0, 1, 2, 3}},
  };
  for (const Case& c : cases) {
    std::vector<float> target(10, 0.2f);
    for (int f : c.on) target[size_t(f)] = 0.8f;
    EXPECT_EQ(vocrin::parakeet::kept_frames(target, 10, 2), c.kept);
  }
}

TEST(ParakeetMultitalker, MergeOrdersSegmentsByStartAndNumbersSpeakers) {
  Loaded l;
  ASSERT_NO_FATAL_FAILURE(open(&l, write_model("mt_merge.gguf", {}, 5)));
  // Builds one speaker's result with one word and two tokens per segment. Indexes count from the
  // start of this record, so the merge has to shift them once the records are joined.
  auto record = [](int32_t speaker, std::vector<std::pair<int64_t, std::string>> segs) {
    vocrin::parakeet::SpeakerResult r;
    r.speaker = speaker;
    for (const auto& [start, text] : segs) {
      vocrin::ResultSegment g;
      g.text = text, g.start_ms = start, g.end_ms = start + 100;
      // Taken before the word and tokens are added, so these are the positions the new entries
      // will get.
      g.first_word = int32_t(r.words.size()), g.n_words = 1;
      g.first_token = int32_t(r.tokens.size()), g.n_tokens = 2;
      vocrin::ResultWord w;
      w.text = text, w.start_ms = start, w.end_ms = start + 100, w.first_token = g.first_token, w.n_tokens = 2;
      r.words.push_back(w);
      for (int i = 0; i < 2; ++i) {
        vocrin::ResultToken t;
        t.text = text + std::to_string(i), t.start_ms = start + 50 * i, t.end_ms = start + 50 * i + 50;
        t.word_index = g.first_word;
        r.tokens.push_back(t);
      }
      r.segments.push_back(g);
    }
    r.raw_text = "raw" + std::to_string(speaker);
    return r;
  };
  // Neither the records nor the segments inside them are in time order. "early" and "tie" both
  // start at 100 ms, so they also fix the rule for equal starts: the earlier record goes first.
  std::vector<vocrin::parakeet::SpeakerResult> records{record(2, {{500, "late"}, {100, "early"}}),
                                                       record(0, {{300, "middle"}, {100, "tie"}})};
  // Frames 0 and 1 belong to speaker 0 and frame 2 to speaker 1. At 80 ms a frame that makes 0 to
  // 160 ms and 160 to 240 ms, so the speaker segments come from these probabilities and not from
  // the records, which are for speakers 2 and 0.
  const std::vector<float> P = {0.9f, 0.1f, 0.9f, 0.1f, 0.2f, 0.8f};  // 3 frames of 2 speakers
  vocrin::parakeet::merge_speaker_results(l.s(), l.m(), nullptr, records, P.data(), 3, 2, 80.0);
  const auto& s = *l.s();
  ASSERT_EQ(s.segments.size(), size_t(4));
  const char* order[] = {"early", "tie", "middle", "late"};
  const int32_t speakers[] = {3, 1, 1, 3};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(s.segments[i].text, order[i]);
    EXPECT_EQ(s.segments[i].aux, speakers[i]) << "speaker = index + 1";
    // Word and token indexes follow the merged order: the third segment, "middle", owns word 2 and
    // tokens 4 and 5, although it was first in its own record.
    EXPECT_EQ(s.segments[i].first_word, int32_t(i));
    EXPECT_EQ(s.segments[i].first_token, int32_t(2 * i));
    EXPECT_EQ(s.words[i].text, order[i]);
    EXPECT_EQ(s.words[i].first_token, int32_t(2 * i));
    EXPECT_EQ(s.tokens[2 * i].word_index, int32_t(i));
    EXPECT_EQ(s.tokens[2 * i + 1].aux2, int32_t(i)) << "the token's segment";
  }
  EXPECT_EQ(s.text, "early tie middle late");
  // Raw texts keep the order of the records, while the text above follows the start times.
  EXPECT_EQ(s.raw_text, "raw2 raw0");
  ASSERT_EQ(s.speaker_segments.size(), size_t(2));
  EXPECT_EQ(s.speaker_segments[0].speaker, 1);
  EXPECT_EQ(s.speaker_segments[0].start_ms, 0);
  EXPECT_EQ(s.speaker_segments[0].end_ms, 160);
  EXPECT_EQ(s.speaker_segments[1].speaker, 2);
  EXPECT_EQ(s.speaker_segments[1].start_ms, 160);
  EXPECT_EQ(s.speaker_segments[1].end_ms, 240);
  EXPECT_TRUE(s.valid);
}

// Nobody crossing the threshold is a normal outcome: the run succeeds and its result is valid, but
// without segments, timestamps or text. The 13 frames cover 16000 samples at 1280 a frame, rounded
// up.
TEST(ParakeetMultitalker, NoActiveSpeakerGivesAValidEmptyResult) {
  mt::Model m;
  ASSERT_NO_FATAL_FAILURE(m.open_with(mt::kernels(), "mt_none.gguf"));
  m.speakers(13, {});
  ASSERT_EQ(m.run(chirp(16000)), VOCRIN_STATUS_OK);
  EXPECT_TRUE(m.l.session->valid);
  EXPECT_TRUE(m.l.session->segments.empty());
  EXPECT_TRUE(m.l.session->speaker_segments.empty());
  EXPECT_EQ(vocrin_returned_timestamp_kind(m.l.session), 0);
  EXPECT_EQ(std::string(vocrin_full_text(m.l.session)), "");
}

TEST(ParakeetMultitalker, TwoSpeakersInTurnAreTranscribedInTheirOwnChunks) {
  mt::Model m;
  ASSERT_NO_FATAL_FAILURE(m.open_with(mt::kernels(), "mt_turns.gguf"));
  const std::vector<float> pcm = chirp(32000);  // 25 diarizer frames of 80 ms
  // Frames 10 to 13 are silent for both speakers, which leaves room between the turns for the time
  // bounds checked below.
  m.speakers(25, {{{0, 0, 10}}, {{1, 14, 25}}});
  for (const char* form : {"streaming", "offline"}) {
    SCOPED_TRACE(form);
    // Holds the switch for the offline pass alone; it is destroyed at the end of that pass, so the
    // run after the loop is back in the streaming form. The model is already loaded, so the switch
    // has to take effect per run.
    std::unique_ptr<mt::Env> offline;
    if (std::string(form) == "offline") offline = std::make_unique<mt::Env>("VOCRIN_MULTITALKER_OFFLINE", "1");
    ASSERT_EQ(m.run(pcm), VOCRIN_STATUS_OK);
    const vocrin_session& s = *m.l.session;
    ASSERT_TRUE(s.valid);
    ASSERT_GE(s.segments.size(), size_t(2)) << "one segment per speaker";
    EXPECT_EQ(s.segments.front().aux, 1);
    EXPECT_EQ(s.segments.back().aux, 2);
    for (size_t i = 1; i < s.segments.size(); ++i) EXPECT_LE(s.segments[i - 1].start_ms, s.segments[i].start_ms);
    EXPECT_EQ(std::string(vocrin_full_text(m.l.session)), s.segments.front().text + " " + s.segments.back().text);
    // Speaker 2 is heard from the chunk before its first active frame on (frame 14, chunks of 2).
    for (size_t i = 0; i < s.tokens.size(); ++i) {
      // A token names its segment by index and the segment carries the speaker number, so a
      // token's speaker is found in two steps.
      const int32_t seg = s.tokens[i].aux2;
      // Frame 14 opens chunk 7, and the chunk before it starts at frame 12. The bound of frame 10,
      // 800 ms, leaves one more chunk of slack; speaker 1, silent from frame 10 on, likewise gets
      // until frame 14.
      if (s.segments[size_t(seg)].aux == 2) EXPECT_GE(s.tokens[i].start_ms, 10 * 80) << i;
      if (s.segments[size_t(seg)].aux == 1) EXPECT_LE(s.tokens[i].end_ms, 14 * 80) << i;
    }
    ASSERT_EQ(s.speaker_segments.size(), size_t(2));
    EXPECT_EQ(s.speaker_segments[0].start_ms, 0);
    EXPECT_EQ(s.speaker_segments[0].end_ms, 800);
    EXPECT_EQ(s.speaker_segments[1].start_ms, 14 * 80);
    EXPECT_EQ(s.speaker_segments[1].end_ms, 25 * 80);
  }
  // With timestamps off the tokens go and segment times are zero, but the segments still say who
  // spoke.
  ASSERT_EQ(m.run(pcm, VOCRIN_TIMESTAMPS_NONE), VOCRIN_STATUS_OK);
  EXPECT_TRUE(m.l.session->tokens.empty());
  ASSERT_FALSE(m.l.session->segments.empty());
  EXPECT_EQ(m.l.session->segments[0].start_ms, 0);
  EXPECT_EQ(m.l.session->segments[0].end_ms, 0);
  EXPECT_EQ(m.l.session->segments[0].aux, 1);
}

// Without a stored first-chunk length the first chunk takes the subsampling factor, as a
// cache-aware stream does: with right context 0 the file transcribes as one storing 8.
TEST(ParakeetMultitalker, AFirstChunkLengthBelowOneTakesTheSubsamplingFactor) {
  // The helper returns a value, so it cannot use fatal assertions. It checks the session for null
  // instead and returns an empty list, which the check on the absent case then reports.
  auto tokens = [](int stored_first, const char* name) {
    mt::Model m;
    Geometry g = mt::kernels();
    // The right context is changed together with the first pair of choices, so the two stay in
    // step.
    g.att_right = 0;
    g.att_choices = {4, 0, 4, 1};
    g.sampling_frames_first = stored_first;  // 0: not written
    m.open_with(g, name);
    std::vector<int32_t> ids;
    if (m.l.session == nullptr) return ids;
    m.speakers(13, {{{0, 0, 13}}});
    EXPECT_EQ(m.run(chirp(16000)), VOCRIN_STATUS_OK);
    for (const auto& t : m.l.session->tokens) ids.push_back(t.id);
    return ids;
  };
  const std::vector<int32_t> absent = tokens(0, "mt_first_absent.gguf");
  const std::vector<int32_t> eight = tokens(8, "mt_first_eight.gguf");
  EXPECT_FALSE(absent.empty()) << "the first chunk holds frames";
  EXPECT_EQ(absent, eight);
}

// The streaming form's speaker steps (which chunks each speaker takes part in, their windows and
// the activities handed to the encoder) against a numpy model of them (ref_parakeet.py) on random
// activity; each speaker's frame map holds, step by step, the diarizer frames of the chunks it
// took part in, so its tokens fall inside them.
TEST(ParakeetMultitalker, StreamingStepsAndFrameMapsFollowTheModel) {
  // For three random activity patterns, the hook records the speaker steps of a real run. Frame
  // maps and token times are checked here; the steps are flattened and compared with the reference
  // after all patterns have run.
  mt::Model m;
  const Geometry g = mt::kernels();
  ASSERT_NO_FATAL_FAILURE(m.open_with(g, "mt_steps.gguf"));
  const auto& hp = m.l.m()->hparams;
  // A chunk yields N encoder frames, the current one plus the right context: 2 with this fixture.
  const int T = 25, N = hp.att_context_right + 1;
  const std::vector<float> pcm = chirp(32000);  // 25 diarizer frames
  std::vector<std::string> files;
  std::vector<std::vector<float>> got;
  int taking_part = 0;
  for (uint32_t seed : {3u, 8u, 21u}) {
    SCOPED_TRACE(seed);
    // The drawn values may differ between standard libraries, which does no harm: the reference
    // reads the matrix from the file and does not draw it again.
    std::mt19937 rng(seed);
    std::vector<float> P(size_t(T) * size_t(m.M));
    for (int k = 0; k < m.M; ++k) {
      const bool silent = k == int(seed % uint32_t(m.M));  // one speaker never talks
      for (int t = 0; t < T;) {
        const bool on = !silent && std::uniform_int_distribution<int>(0, 2)(rng) == 0;
        const int len = std::uniform_int_distribution<int>(1, 6)(rng);
        // Both loops advance t, so a run ends at T even if its drawn length would go past it. In
        // silent runs the first and fourth frames get exactly 0.5, which must count as silent.
        for (int j = 0; j < len && t < T; ++j, ++t)
          P[size_t(t) * size_t(m.M) + size_t(k)] = on ? 0.9f : (j % 3 == 0 ? 0.5f : 0.2f);
      }
    }
    m.l.s()->probability_hook = [P, T](std::vector<float>* p, int* rows) {
      *p = P;
      *rows = T;
    };
    std::vector<vocrin::parakeet::ParakeetSession::MultitalkerStep> steps;
    // The hook refers to the local steps vector, so it is cleared right after the run; left in
    // place, it would write to a vector that no longer exists.
    m.l.s()->multitalker_step_hook = [&](const vocrin::parakeet::ParakeetSession::MultitalkerStep& st) { steps.push_back(st); };
    ASSERT_EQ(m.run(pcm), VOCRIN_STATUS_OK);
    m.l.s()->multitalker_step_hook = nullptr;
    std::vector<float> flat;
    std::map<int, std::vector<int32_t>> maps;
    for (const auto& st : steps) {
      // Seven numbers per step, the last being the length of the speaker activity, then the two
      // activity lists. The comparison is on one flat list, so this order must match what the
      // reference emits.
      flat.insert(flat.end(), {float(st.chunk), float(st.speaker), float(st.window_start), float(st.window_frames),
                               float(st.drop), float(st.chunk_frames), float(st.speaker_activity.size())});
      flat.insert(flat.end(), st.speaker_activity.begin(), st.speaker_activity.end());
      flat.insert(flat.end(), st.background_activity.begin(), st.background_activity.end());
      std::vector<int32_t>& map = maps[st.speaker];
      // A step decodes at least one frame and at most a full chunk.
      EXPECT_GE(st.decoded, 1);
      EXPECT_LE(st.decoded, N);
      // Chunk 3 with N = 2 adds frames 6 and 7. Chunks the speaker sat out add nothing, so the map
      // can jump.
      for (int64_t i = 0; i < st.decoded; ++i) map.push_back(int32_t(st.chunk * N + i));
      // The hook reports the whole map up to this step, not just what the step added, hence the
      // list that grows across steps.
      EXPECT_EQ(st.frame_map, map) << "chunk " << st.chunk << ", speaker " << st.speaker;
    }
    taking_part += int(steps.size());
    // Every token of a speaker's segments lies in the frames it was heard in.
    const vocrin_session& s = *m.l.session;
    const double ms = 80.0;
    for (const auto& tok : s.tokens) {
      // Segments number speakers from 1, steps from 0.
      const int speaker = s.segments[size_t(tok.aux2)].aux - 1;
      const auto& map = maps[speaker];
      ASSERT_FALSE(map.empty());
      // The start time is cut down to its frame: 1120 ms is frame 14, which must be among the
      // frames this speaker took part in.
      EXPECT_TRUE(std::find(map.begin(), map.end(), int32_t(double(tok.start_ms) / ms)) != map.end())
          << "speaker " << speaker << " at " << tok.start_ms << " ms";
    }
    const std::string file = vocrin_kit::temp_file("mt_steps_" + std::to_string(seed) + ".gguf");
    vocrin_kit::ModelWriter w(1);
    w.set_str("kit.block", "parakeet.multitalker_stream");
    std::vector<float> feats;
    int32_t mels = 0, n_frames = 0;
    // The features are computed here just for their frame count, which the reference needs to lay
    // out the chunks.
    ASSERT_EQ(m.l.m()->mel->compute(pcm.data(), int32_t(pcm.size()), feats, &mels, &n_frames, 1), VOCRIN_STATUS_OK);
    w.set_i32("kit.n_frames", n_frames);
    w.set_i32("kit.s", hp.subsampling_factor);
    w.set_i32("kit.R", hp.att_context_right);
    w.set_i32("kit.first", hp.sampling_frames_first);
    w.set_i32("kit.cache", hp.pre_encode_cache_size);
    w.set_i32("kit.drop", hp.drop_extra_pre_encoded);
    // The speaker count comes first because the speaker index runs fastest in P.
    w.add_values("in.P", {m.M, T}, P);
    ASSERT_TRUE(w.write(file));
    files.push_back(file);
    got.push_back(flat);
  }
  EXPECT_GT(taking_part, 12) << "speakers take part in several chunks";
  ASSERT_TRUE(vocrin_kit::run_reference(files));
  for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(got[i], vocrin_kit::read_reference(files[i])) << files[i];
}

// Masked mode must work on a file without speaker or background kernels, in both forms. Column 1
// is the sole active one, so all segments belong to speaker 2.
TEST(ParakeetMultitalker, MaskedSupervisionNeedsNoSpeakerKernels) {
  mt::Model m;
  Geometry g = cache_aware();
  g.blank_bias = 1.0f;
  ASSERT_NO_FATAL_FAILURE(m.open_with(g, "mt_masked.gguf"));
  m.speakers(13, {{{1, 0, 13}}});
  // Declared outside the loop so that the mode holds for both forms, while the offline switch
  // comes and goes inside it.
  mt::Env masked("VOCRIN_MULTITALKER_MODE", "masked");
  for (const char* form : {"streaming", "offline"}) {
    SCOPED_TRACE(form);
    std::unique_ptr<mt::Env> offline;
    if (std::string(form) == "offline") offline = std::make_unique<mt::Env>("VOCRIN_MULTITALKER_OFFLINE", "1");
    ASSERT_EQ(m.run(chirp(16000)), VOCRIN_STATUS_OK);
    ASSERT_FALSE(m.l.session->segments.empty());
    for (const auto& seg : m.l.session->segments) EXPECT_EQ(seg.aux, 2);
  }
}

// No probability hook is set here, so the embedded diarizer supplies the activity. Who speaks is
// not predictable, so the checks are limited to ranges and to what a later plain run leaves.
TEST(ParakeetMultitalker, TheEmbeddedDiarizerDrivesTheRun) {
  mt::Model m;
  ASSERT_NO_FATAL_FAILURE(m.open_with(mt::kernels(), "mt_diarizer.gguf"));
  const std::vector<float> pcm = sortformer_test::two_tones(16000 * 2);
  ASSERT_EQ(m.run(pcm), VOCRIN_STATUS_OK);
  const vocrin_session& s = *m.l.session;
  EXPECT_TRUE(s.valid);
  for (const auto& seg : s.segments) {
    EXPECT_GE(seg.aux, 1);
    EXPECT_LE(seg.aux, m.M);
  }
  for (const auto& sp : s.speaker_segments) EXPECT_LT(sp.start_ms, sp.end_ms);
  // A run without diarization on the same session stays single-speaker.
  ASSERT_EQ(vocrin_run(m.l.session, pcm.data(), int32_t(pcm.size()), nullptr), VOCRIN_STATUS_OK);
  // The plain run must clear the speaker segments of the run before it, and its one segment
  // carries 0, meaning no speaker.
  EXPECT_TRUE(m.l.session->speaker_segments.empty());
  EXPECT_EQ(m.l.session->segments.size(), size_t(1));
  EXPECT_EQ(m.l.session->segments[0].aux, 0);
}

// In a process of its own: two multitalker runs with the background switch set (or unset) before
// the first and flipped between them; the token ids of speaker 1's segments per run go to `path`.
void two_runs_flipping_the_switch(const std::string& path, bool set_first) {
  const char* name = "VOCRIN_MULTITALKER_REF_BG_COMPAT";
  // Done before the model is opened, so that no earlier read can see another state.
  if (set_first) setenv(name, "1", 1);
  else unsetenv(name);
  mt::Model m;
  m.open_with(mt::kernels(), "mt_bg_compat.gguf");
  // Exit codes 2 and 3 tell a failed setup from a failed run; the parent accepts 0 alone. Columns
  // 1 and 2 are used below, so at least three speakers are needed.
  if (m.l.session == nullptr || m.M < 3) std::_Exit(2);
  // Columns 1 and 2 talk over each other: the compatibility form looks at columns below the number
  // taking part (0 and 1), so speaker 1 gets no background there and speaker 2 gets column 1's.
  m.speakers(13, {{{1, 0, 13}}, {{2, 0, 13}}});
  std::ofstream out(path);
  for (int run = 0; run < 2; ++run) {
    if (m.run(chirp(16000)) != VOCRIN_STATUS_OK) std::_Exit(3);
    const vocrin_session& s = *m.l.session;
    // Tokens are written as speaker number, colon and id, one line per run, so a change of speaker
    // shows up as well as a change of token.
    for (const auto& t : s.tokens) out << s.segments[size_t(t.aux2)].aux << ':' << t.id << ' ';
    out << '\n';
    // Flips the switch for the next run. If it were read per run, the second line would differ
    // from the first.
    if (set_first) unsetenv(name);
    else setenv(name, "1", 1);
  }
  // _Exit runs no destructors, so text still in the stream's buffer would be lost without this
  // close.
  out.close();
  std::_Exit(0);
}

// A file that cannot be opened gives an empty list, which the callers' check for two lines then
// catches.
std::vector<std::string> lines_of(const std::string& path) {
  std::ifstream f(path);
  std::vector<std::string> v;
  for (std::string line; std::getline(f, line);) v.push_back(line);
  return v;
}

TEST(ParakeetMultitalker, TheBackgroundCompatibilitySwitchIsReadOncePerProcess) {
  // Children that start afresh rather than forks of a process whose thread pools have run.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In the threadsafe style the child starts the test binary again and runs this test up to its
  // death statement, so both processes must arrive at the same paths.
  const std::string on = testing::TempDir() + "mt_bg_compat_on.txt";
  const std::string off = testing::TempDir() + "mt_bg_compat_off.txt";
  EXPECT_EXIT(two_runs_flipping_the_switch(on, true), testing::ExitedWithCode(0), "");
  EXPECT_EXIT(two_runs_flipping_the_switch(off, false), testing::ExitedWithCode(0), "");
  const auto a = lines_of(on), b = lines_of(off);
  ASSERT_EQ(a.size(), 2u);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_FALSE(a[0].empty());
  EXPECT_EQ(a[0], a[1]) << "unsetting it after the first run changes nothing";
  EXPECT_EQ(b[0], b[1]) << "setting it after the first run changes nothing";
  EXPECT_NE(a[0], b[0]) << "speaker 1 transcribed without the other speaker's background";
}

// Two voices in turn: espeak-ng's "en" and then "en+f3", resampled by sox to 16 kHz; the number of
// samples of the first voice in `first`. Empty when either tool is missing.
std::vector<float> two_voices(int64_t* first) {
  const std::string dir = testing::TempDir();
  const std::string a = dir + "mt_voice_a.wav", b = dir + "mt_voice_b.wav", raw = dir + "mt_voices.f32";
  const std::string ra = dir + "mt_voice_a.f32";
  // Both voices are written as WAV files, then sox converts the first alone, which gives its
  // sample count, and the two joined, which gives the recording. The && chain stops at the first
  // step that fails.
  const std::string cmd = "espeak-ng -v en -w '" + a + "' 'The first speaker reads a short sentence.' && " +
                          "espeak-ng -v en+f3 -w '" + b + "' 'Then the second voice answers it.' && " +
                          "sox '" + a + "' -r 16000 -c 1 -t f32 '" + ra + "' && " + "sox '" + a + "' '" + b +
                          "' -r 16000 -c 1 -t f32 '" + raw + "'";
  // A missing tool makes the shell return non-zero, and `first` then keeps the caller's value.
  if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) return {};
  // Opening at the end makes tellg return the byte count, which sets the vector's size before the
  // file is read from the start.
  auto read = [](const std::string& path) {
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    std::vector<float> v(size_t(f.tellg()) / sizeof(float));
    f.seekg(0);
    f.read(reinterpret_cast<char*>(v.data()), std::streamsize(v.size() * sizeof(float)));
    return v;
  };
  *first = int64_t(read(ra).size());
  return read(raw);
}

TEST(ParakeetMultitalker, ATwoVoiceRecording) {
  int64_t first = 0;
  const std::vector<float> pcm = two_voices(&first);
  if (pcm.empty()) GTEST_SKIP() << "espeak-ng or sox is missing";
  // Each voice must last more than a second, so that both turns span a good number of frames.
  ASSERT_GT(first, 16000);
  ASSERT_GT(int64_t(pcm.size()), first + 16000);
  mt::Model m;
  ASSERT_NO_FATAL_FAILURE(m.open_with(mt::kernels(), "mt_two_voices.gguf"));
  const int64_t received_ms = int64_t(pcm.size()) / 16;
  // The embedded diarizer (random weights: who speaks when is not checked) over the recording.
  ASSERT_EQ(m.run(pcm), VOCRIN_STATUS_OK);
  {
    const vocrin_session& s = *m.l.session;
    EXPECT_TRUE(s.valid);
    std::string joined;
    for (size_t i = 0; i < s.segments.size(); ++i) {
      EXPECT_GE(s.segments[i].aux, 1);
      EXPECT_LE(s.segments[i].aux, m.M);
      if (i > 0) EXPECT_LE(s.segments[i - 1].start_ms, s.segments[i].start_ms);
      // Segments without text add no separator, so the expected full text has no doubled spaces.
      if (!s.segments[i].text.empty()) joined += (joined.empty() ? "" : " ") + s.segments[i].text;
    }
    EXPECT_EQ(std::string(vocrin_full_text(m.l.session)), joined);
    // The last diarizer frame may reach past the end of the audio, so one frame of 80 ms is
    // allowed.
    for (const auto& sp : s.speaker_segments) EXPECT_LE(sp.end_ms, received_ms + 80);
  }
  // The voices' turns on the probability matrix: speaker 0 until the second voice, then speaker 1.
  const int T = int((pcm.size() + 1279) / 1280), turn = int(first / 1280);
  // T rounds up and turn rounds down: 50000 samples with 24000 for the first voice give 40 frames
  // and a turn at frame 18, or 1440 ms.
  m.speakers(T, {{{0, 0, turn}}, {{1, turn, T}}});
  for (const char* form : {"streaming", "offline"}) {
    SCOPED_TRACE(form);
    std::unique_ptr<mt::Env> offline;
    if (std::string(form) == "offline") offline = std::make_unique<mt::Env>("VOCRIN_MULTITALKER_OFFLINE", "1");
    ASSERT_EQ(m.run(pcm), VOCRIN_STATUS_OK);
    const vocrin_session& s = *m.l.session;
    ASSERT_GE(s.segments.size(), size_t(2));
    EXPECT_EQ(s.segments.front().aux, 1);
    EXPECT_EQ(s.segments.back().aux, 2);
    ASSERT_EQ(s.speaker_segments.size(), size_t(2));
    EXPECT_EQ(s.speaker_segments[1].start_ms, int64_t(turn) * 80);
    for (const auto& t : s.tokens) {
      const int32_t who = s.segments[size_t(t.aux2)].aux;
      // Four frames, 320 ms, is two chunks of this fixture, allowed on either side of the turn.
      if (who == 2) EXPECT_GE(t.start_ms, int64_t(turn - 4) * 80) << "heard from shortly before its turn";
      if (who == 1) EXPECT_LE(t.end_ms, int64_t(turn + 4) * 80) << "heard until shortly after its turn";
    }
  }
}

// The kept frames and the time map of the offline form against a numpy model of them
// (tests/vocrin/kit/ref_parakeet.py) on random activity, window sizes and times.
TEST(ParakeetMultitalker, KeptFramesAndTheTimeMapFollowTheModel) {
  std::mt19937 rng(57);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  struct Check {
    std::string file;
    std::vector<float> got;
  };
  std::vector<Check> checks;
  std::vector<std::string> files;
  // Frame lengths in milliseconds, including a fraction and one below 1 ms, so that rounding in
  // the time map is put to the test. All of them are exact as 32-bit floats, which is how they are
  // written to the file.
  const double Qs[] = {80.0, 80.0, 40.5, 0.5};
  for (int c = 0; c < 40; ++c) {
    const int T = pick(1, 60), g = std::array<int, 5>{1, 2, 3, 5, 14}[size_t(pick(0, 4))];
    const double Q = Qs[c % 4];
    std::vector<float> target(static_cast<size_t>(T), 0.0f);
    // Runs of activity and silence; the threshold itself counts as silent.
    for (int t = 0; t < T;) {
      const bool on = pick(0, 2) == 0;
      const int len = pick(1, 12);
      for (int j = 0; j < len && t < T; ++j, ++t)
        target[size_t(t)] = on ? 0.5f + 0.05f * float(pick(1, 9)) : (pick(0, 5) == 0 ? 0.5f : 0.05f * float(pick(0, 9)));
    }
    const std::vector<int32_t> kept = vocrin::parakeet::kept_frames(target, T, g);
    // The count comes first, then the kept frames, then the mapped times. The tally at the end
    // reads the count back from position 0.
    std::vector<float> got{float(kept.size())};
    for (int32_t k : kept) got.push_back(float(k));
    std::vector<float> times;
    if (!kept.empty()) {
      vocrin::parakeet::SpeakerResult r;
      // Starts may fall up to two frames beyond the kept ones: 5 kept frames of 80 ms give 560.
      // The lower limit of 1 matters at 0.5 ms, where the whole part is 0 and the range would
      // collapse.
      const int span = std::max(1, int(Q)) * (int(kept.size()) + 2);
      for (int i = 0; i < 6; ++i) {
        vocrin::ResultToken t;
        // The first token is pinned to 0 and 0; the others may start slightly below zero, to test
        // times before the first kept frame.
        t.start_ms = i == 0 ? 0 : pick(-5, span);
        t.end_ms = i == 0 ? 0 : t.start_ms + pick(0, 3 * std::max(1, int(Q)));
        // Saved before the mapping, which changes the tokens in place; the reference needs the
        // times as they were.
        times.insert(times.end(), {float(t.start_ms), float(t.end_ms)});
        r.tokens.push_back(t);
      }
      vocrin::parakeet::map_kept_times(&r, kept, Q);
      for (const auto& t : r.tokens) got.insert(got.end(), {float(t.start_ms), float(t.end_ms)});
    }
    const std::string file = vocrin_kit::temp_file("mt_kept_" + std::to_string(c) + ".gguf");
    vocrin_kit::ModelWriter w(1);
    w.set_str("kit.block", "parakeet.multitalker_kept");
    w.set_i32("kit.T", T), w.set_i32("kit.g", g);
    w.set_f32("kit.Q", float(Q));
    w.add_values("in.target", {T}, target);
    // With nothing kept there are no times, so one pair of zeros stands in to give the tensor a
    // column. The same pair is added to the expected values below.
    if (times.empty()) times = {0.0f, 0.0f};
    w.add_values("in.times", {2, int64_t(times.size() / 2)}, times);
    ASSERT_TRUE(w.write(file));
    if (kept.empty()) got.insert(got.end(), {0.0f, 0.0f});
    checks.push_back({file, got});
    files.push_back(file);
  }
  ASSERT_TRUE(vocrin_kit::run_reference(files));
  int with_frames = 0;
  for (size_t i = 0; i < checks.size(); ++i) {
    SCOPED_TRACE(i);
    std::vector<float> ref = vocrin_kit::read_reference(checks[i].file);
    EXPECT_EQ(ref, checks[i].got);
    // Counts the cases that kept frames, so that a generator giving nearly all empty or no empty
    // cases is noticed.
    with_frames += checks[i].got[0] > 0 ? 1 : 0;
  }
  EXPECT_GT(with_frames, 20) << "most cases keep frames";
  EXPECT_LT(with_frames, 40) << "and some keep none";
}
