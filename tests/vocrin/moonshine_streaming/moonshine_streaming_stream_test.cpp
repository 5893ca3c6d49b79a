// The Moonshine streaming session through the function interface: frames committed from feeds of
// any size equal one whole-buffer encoding, the text ends where the offline run's does, the
// buffer stays bounded, the decode interval and the agreement depth, finalize, the position
// table's end, and the batch run's paths.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "core/backend_select.h"
#include "moonshine_streaming/tiny_moonshine_streaming.h"
#include "test_family.h"

namespace {

using namespace moonshine_streaming_test;
namespace ms = vocrin::moonshine_streaming;

// At 16 kHz, 320 samples last 20 ms. That is the factor between committed frames and
// audio_committed_ms in the tests below.
constexpr int kSpf = 320;
constexpr int kFrames = 75;  // 1.5 s

// The default size of 24 is one that begin accepts; a case below passes 16 to see a short struct
// refused. The struct starts zeroed, so fields not set here are 0.
vocrin_moonshine_streaming_stream_ext interval_ext(int32_t ms_value, uint64_t size = 24) {
  vocrin_moonshine_streaming_stream_ext e{};
  e.struct_size = size;
  e.tag = VOCRIN_EXT_MOONSHINE_STREAMING;
  e.decode_interval_ms = ms_value;
  return e;
}

// The extension and depth are written after the init call, so they replace what it put there.
// Called with the defaults, the stream gets a null extension and depth 0, which the tests below
// see act as a decode interval of 12 frames and an agreement over three hypotheses.
vocrin_status begin(const Loaded& l, const void* ext = nullptr, int32_t depth = 0) {
  vocrin_stream_params sp;
  vocrin_stream_params_init(&sp);
  sp.extension = ext;
  sp.agreement_depth = depth;
  return vocrin_stream_begin(l.session, nullptr, &sp);
}

// The cache's cross rows of one layer as F32 values.
std::vector<float> cross_rows(const ms::KvCache& kv, ggml_tensor* t, int layer, size_t D) {
  // Layers lie one after another in the tensor, each taking D * n_cross floats. With D 48 and 75
  // cross rows a layer is 3600 floats, so layer 1 starts at byte 14400. The stride comes from the
  // cache's present n_cross, so the rows must be read before another run on that session changes
  // it. The cache must hold F32, as the bytes are copied unconverted.
  std::vector<float> v(D * size_t(kv.n_cross));
  ggml_backend_tensor_get(t, v.data(), size_t(layer) * v.size() * sizeof(float), v.size() * sizeof(float));
  return v;
}

float max_diff(const std::vector<float>& a, const std::vector<float>& b) {
  // Infinity fails any tolerance check, so a missing or extra frame shows up as a failure and the
  // loop below can index both vectors alike.
  if (a.size() != b.size()) return INFINITY;
  float m = 0;
  for (size_t i = 0; i < a.size(); ++i) m = std::max(m, std::fabs(a[i] - b[i]));
  return m;
}

// Holds the reference for the stream tests: one offline run over the whole clip. The offline
// session stays open because its cross cache is compared too, not just its text. Tests open their
// own session on the same model file.
class MoonshineStreamingStream : public testing::Test {
 protected:
  void SetUp() override {
    path_ = write_model("mss_stream.gguf");
    // write_model returns an empty path when the file could not be written.
    ASSERT_FALSE(path_.empty());
    pcm_ = chirp(kFrames * kSpf);
    ASSERT_NO_FATAL_FAILURE(open(&offline_, path_));
    const vocrin_status st = vocrin_run(offline_.session, pcm_.data(), int32_t(pcm_.size()), nullptr);
    // The random weights may not reach the end token within the budget. A truncated run still
    // leaves its text, and that serves as the reference just as well.
    ASSERT_TRUE(st == VOCRIN_STATUS_OK || st == VOCRIN_STATUS_OUTPUT_TRUNCATED) << st;
    offline_text_ = vocrin_full_text(offline_.session);
    // With an empty reference, a stream that decoded nothing would pass the text comparisons.
    ASSERT_FALSE(offline_text_.empty());
  }
  std::string path_;
  std::vector<float> pcm_;
  Loaded offline_;
  std::string offline_text_;
};

TEST_F(MoonshineStreamingStream, FeedsOfAnySizeCommitTheFramesOfOneWholeEncoding) {
  const auto& hp = offline_.m()->hparams;
  const size_t D = size_t(hp.dec.d_model);
  std::mt19937 rng(5);
  std::vector<int> random_sizes;
  // Sizes run from 1 to 3000 samples, and the fixed seed draws the same list on every run. The sum
  // may pass the end of the clip; the feeding loop cuts the last feed to what is left.
  for (int total = 0; total < int(pcm_.size());) random_sizes.push_back(int(rng() % 3000) + 1), total += random_sizes.back();
  struct Feeds {
    const char* label;
    std::vector<int> sizes;  // repeated until the buffer is fed
  };
  // One sample, half a frame, a size that is no multiple of the frame, and 50 frames at once:
  // together they put feed borders both inside frames and on them.
  for (const Feeds& f : {Feeds{"1", {1}}, Feeds{"160", {160}}, Feeds{"1234", {1234}}, Feeds{"16000", {16000}},
                         Feeds{"random", random_sizes}}) {
    SCOPED_TRACE(f.label);
    Loaded l;
    ASSERT_NO_FATAL_FAILURE(open(&l, path_));
    ASSERT_EQ(begin(l), VOCRIN_STATUS_OK);
    ms::MoonshineStreamingSession* s = l.s();
    EXPECT_EQ(s->L, 3);
    EXPECT_EQ(s->R, 1);
    EXPECT_EQ(s->spf, kSpf);
    EXPECT_EQ(s->I, 12);
    size_t at = 0, k = 0;
    int64_t received_us = 0;  // each feed counts its own whole microseconds
    while (at < pcm_.size()) {
      const int n = std::min<int>(f.sizes[k++ % f.sizes.size()], int(pcm_.size() - at));
      // The earlier count is the floor for the check below: until a whole frame has arrived, at /
      // kSpf less the look-ahead is -1, while committed stays 0. At 640 samples the same sum is 2
      // - 1 = 1.
      const int before = s->committed;
      vocrin_stream_update u;
      vocrin_stream_update_init(&u);
      ASSERT_EQ(vocrin_stream_feed(l.session, pcm_.data() + at, n, &u), VOCRIN_STATUS_OK);
      at += size_t(n);
      // Committed once the look-ahead frame arrived; the buffer keeps only the look-back.
      EXPECT_EQ(s->committed, std::max<int>(int(at / kSpf) - s->R, before));
      // The bound has no term for the audio fed so far, so a long stream must drop old samples to
      // stay under it. Only the size of the present feed is added.
      EXPECT_LE(s->pcm.size(), size_t(s->L + s->M + s->R + 1) * kSpf + size_t(n));
      // The division truncates on every feed, so the sum must be built the same way. One sample is
      // 62.5 microseconds and counts as 62: 24000 single-sample feeds add up to 1488 ms, not 1500.
      received_us += int64_t(n) * 1000000 / 16000;
      EXPECT_EQ(u.audio_received_ms, received_us / 1000);
      EXPECT_EQ(u.audio_committed_ms, int64_t(s->committed) * 20);
    }
    vocrin_stream_update u;
    vocrin_stream_update_init(&u);
    ASSERT_EQ(vocrin_stream_finalize(l.session, &u), VOCRIN_STATUS_OK);
    EXPECT_EQ(u.is_final, 1);
    // The two counters are compared with each other and not with 75 * 20 = 1500, since small feeds
    // have counted fewer milliseconds.
    EXPECT_EQ(u.audio_committed_ms, u.audio_received_ms);
    // Feeding alone leaves 74 frames committed, the last one still waiting for its look-ahead.
    // Finalize has to commit it without any.
    ASSERT_EQ(s->committed, kFrames);
    EXPECT_EQ(s->adapted.size(), size_t(kFrames) * D);
    for (int layer = 0; layer < hp.dec.n_layers; ++layer) {
      // The stream's rows on the host are set against the offline cache, layer by layer. The small
      // tolerance leaves room for rounding, as the same frames were encoded in differently cut
      // pieces.
      EXPECT_LE(max_diff(s->host_k[size_t(layer)], cross_rows(offline_.s()->kv, offline_.s()->kv.k_cross, layer, D)),
                1e-5f)
          << "keys of layer " << layer;
      EXPECT_LE(max_diff(s->host_v[size_t(layer)], cross_rows(offline_.s()->kv, offline_.s()->kv.v_cross, layer, D)),
                1e-5f)
          << "values of layer " << layer;
    }
    EXPECT_EQ(vocrin_full_text(l.session), offline_text_);
    vocrin_stream_text st;
    vocrin_stream_text_init(&st);
    ASSERT_EQ(vocrin_stream_get_text(l.session, &st), VOCRIN_STATUS_OK);
    // After finalize the committed part must be the whole text, with nothing left as tentative.
    EXPECT_STREQ(st.committed, offline_text_.c_str());
  }
}

TEST_F(MoonshineStreamingStream, AFeedThatCompletesNoFrameChangesNothingAndATailUnderAFrameIsLeftOut) {
  Loaded l;
  ASSERT_NO_FATAL_FAILURE(open(&l, path_));
  ASSERT_EQ(begin(l), VOCRIN_STATUS_OK);
  vocrin_stream_update u;
  vocrin_stream_update_init(&u);
  // Two frames' samples less one: the first frame waits for its look-ahead.
  ASSERT_EQ(vocrin_stream_feed(l.session, pcm_.data(), 2 * kSpf - 1, &u), VOCRIN_STATUS_OK);
  EXPECT_EQ(u.changed, 0);
  EXPECT_EQ(u.audio_committed_ms, 0);
  EXPECT_EQ(l.s()->committed, 0);
  EXPECT_TRUE(l.s()->host_k[0].empty()) << "nothing encoded";
  // Sample 640 completes the second frame, which is the look-ahead of the first, so exactly one
  // frame is committed.
  ASSERT_EQ(vocrin_stream_feed(l.session, pcm_.data() + 2 * kSpf - 1, 1, &u), VOCRIN_STATUS_OK);
  EXPECT_EQ(l.s()->committed, 1);
  EXPECT_EQ(u.audio_committed_ms, 20);

  // The whole clip and 100 samples more: the stream ends on the clip's text.
  ASSERT_EQ(vocrin_stream_feed(l.session, pcm_.data() + 2 * kSpf, int32_t(pcm_.size()) - 2 * kSpf, &u), 0);
  // 100 samples cannot fill a frame of 320, so the count must stay at 75 even after finalize.
  const std::vector<float> tail(100, 0.2f);
  ASSERT_EQ(vocrin_stream_feed(l.session, tail.data(), 100, &u), 0);
  ASSERT_EQ(vocrin_stream_finalize(l.session, &u), VOCRIN_STATUS_OK);
  EXPECT_EQ(l.s()->committed, kFrames);
  EXPECT_EQ(vocrin_full_text(l.session), offline_text_);

  // Finalize with nothing fed: 0, a new revision, no result.
  ASSERT_EQ(begin(l), VOCRIN_STATUS_OK);
  // The struct still holds the previous stream's values, is_final among them, so it is reset
  // before the next finalize.
  vocrin_stream_update_init(&u);
  ASSERT_EQ(vocrin_stream_finalize(l.session, &u), VOCRIN_STATUS_OK);
  EXPECT_EQ(u.revision, 1);
  EXPECT_EQ(u.is_final, 1);
  EXPECT_STREQ(vocrin_full_text(l.session), "");
  EXPECT_FALSE(l.session->valid);
}

TEST_F(MoonshineStreamingStream, TheIntervalSetsHowOftenTheStreamIsDecoded) {
  struct Case {
    const char* label;
    bool with_ext;
    int32_t ms_value;
    uint64_t size;
    vocrin_status begun;
    int frames;  // I
  };
  // Milliseconds become frames of 20 ms: 100 gives 5, and 0 gives the smallest interval, 1. Both
  // -1 and no extension select the default of 12, while -2 is refused.
  for (const Case& c : {Case{"absent", false, 0, 24, VOCRIN_STATUS_OK, 12}, Case{"-1", true, -1, 24, VOCRIN_STATUS_OK, 12},
                        Case{"0", true, 0, 24, VOCRIN_STATUS_OK, 1}, Case{"100", true, 100, 24, VOCRIN_STATUS_OK, 5},
                        Case{"-2", true, -2, 24, VOCRIN_STATUS_INVALID_ARGUMENT, 0},
                        Case{"short", true, 0, 16, VOCRIN_STATUS_BAD_STRUCT_SIZE, 0}}) {
    SCOPED_TRACE(c.label);
    Loaded l;
    ASSERT_NO_FATAL_FAILURE(open(&l, path_));
    const auto ext = interval_ext(c.ms_value, c.size);
    ASSERT_EQ(begin(l, c.with_ext ? &ext : nullptr), c.begun);
    if (c.begun != VOCRIN_STATUS_OK) {
      EXPECT_NE(l.session->stream_state, vocrin::kStreamStreaming);
      continue;
    }
    EXPECT_EQ(l.s()->I, c.frames);
    // One frame per feed: a decode each time I newly committed frames have gathered.
    int decodes = 0, last_decoded = 0;
    // 40 feeds of one frame commit 39, because the last stays back as look-ahead. Intervals of 12,
    // 5 and 1 then give 3, 7 and 39 decodes.
    for (int f = 0; f < 40; ++f) {
      ASSERT_EQ(vocrin_stream_feed(l.session, pcm_.data() + f * kSpf, kSpf, nullptr), VOCRIN_STATUS_OK);
      // A feed here commits at most one frame, so it can bring at most one decode, and a change in
      // decoded counts them all.
      if (l.s()->decoded != last_decoded) ++decodes, last_decoded = l.s()->decoded;
      EXPECT_LT(l.s()->committed - l.s()->decoded, c.frames);
    }
    EXPECT_EQ(decodes, 39 / c.frames) << "39 frames committed";
    vocrin_stream_reset(l.session);
  }
}

TEST_F(MoonshineStreamingStream, StableTokensAreTheAgreementOfTheLastHypotheses) {
  for (int32_t depth : {0, 1, 2}) {
    SCOPED_TRACE(depth);
    Loaded l;
    ASSERT_NO_FATAL_FAILURE(open(&l, path_));
    // An interval of 0 decodes after every committed frame, so each feed from the second on adds
    // exactly one hypothesis.
    const auto every_frame = interval_ext(0);
    ASSERT_EQ(begin(l, &every_frame, depth), VOCRIN_STATUS_OK);
    std::vector<std::vector<int32_t>> hyps;
    int stable = 0;
    for (int f = 0; f < 12; ++f) {
      ASSERT_EQ(vocrin_stream_feed(l.session, pcm_.data() + f * kSpf, kSpf, nullptr), VOCRIN_STATUS_OK);
      if (l.s()->committed == 0) continue;
      hyps.push_back(ms::token_ids(l.session));
      // Depth 0 stands for the default of three hypotheses.
      const size_t N = depth == 0 ? 3 : size_t(depth);
      size_t want = 0;
      if (N == 1) {
        want = hyps.back().size();
      } else if (hyps.size() >= N) {
        // This finds the longest prefix shared by the last N hypotheses. It starts from the newest
        // one's full length and shrinks with each comparison. For 5 6 7, then 5 6 8, then 5 6 8 9,
        // N = 3 gives 2 and N = 2 gives 3.
        want = hyps.back().size();
        for (size_t h = hyps.size() - N; h < hyps.size(); ++h) {
          size_t i = 0;
          while (i < want && i < hyps[h].size() && hyps[h][i] == hyps.back()[i]) ++i;
          want = i;
        }
      }
      // Stable tokens are not taken back: when a later hypothesis agrees on less, the count keeps
      // its highest value.
      stable = std::max(stable, int(want));
      EXPECT_EQ(l.session->final_tokens, stable) << "after decode " << hyps.size();
      if (depth == 0 && hyps.size() <= 2) EXPECT_EQ(l.session->final_tokens, 0) << "nothing stable in two decodes";
    }
    vocrin_stream_update u;
    vocrin_stream_update_init(&u);
    ASSERT_EQ(vocrin_stream_finalize(l.session, &u), VOCRIN_STATUS_OK);
    EXPECT_EQ(l.session->final_tokens, vocrin_n_tokens(l.session)) << "finalize makes every token stable";
  }
}

TEST(MoonshineStreamingLimits, TheAdapterTableEndsRunsBatchItemsAndStreams) {
  Geometry g;
  g.max_pos = 20;  // 20 frames: 400 ms
  const std::string path = write_model("mss_limit.gguf", g);
  Loaded l;
  ASSERT_NO_FATAL_FAILURE(open(&l, path));
  EXPECT_EQ(l.model->caps.max_audio_ms, 400);
  const std::vector<float> fits = chirp(20 * kSpf), longer = chirp(30 * kSpf);
  {
    vocrin_test::LogCapture log;
    EXPECT_EQ(vocrin_run(l.session, longer.data(), int32_t(longer.size()), nullptr), VOCRIN_STATUS_INPUT_TOO_LONG);
    EXPECT_TRUE(log.contains("moonshine_streaming run: 30 encoder frames exceed the 20 positions of the model (0.40 s"));
  }
  const vocrin_status ok = vocrin_run(l.session, fits.data(), int32_t(fits.size()), nullptr);
  EXPECT_TRUE(ok == VOCRIN_STATUS_OK || ok == VOCRIN_STATUS_OUTPUT_TRUNCATED) << ok;
  const std::string fits_text = vocrin_full_text(l.session);

  for (int32_t kind : {int32_t(vocrin::kBackendCpu), int32_t(vocrin::kBackendVulkan)}) {
    SCOPED_TRACE(vocrin::backend_kind_name(kind));
    Loaded b;
    ASSERT_NO_FATAL_FAILURE(open(&b, path, kind));
    const float* ptrs[] = {longer.data(), fits.data()};
    const int32_t counts[] = {int32_t(longer.size()), int32_t(fits.size())};
    // The item that is too long comes first and fails only in its own result. The call still
    // returns OK, and the second item must match the text of the single CPU run on either backend.
    ASSERT_EQ(b.model->ops->run_batch(b.session, ptrs, counts, 2, nullptr), VOCRIN_STATUS_OK);
    ASSERT_EQ(b.session->batch_results.size(), 2u);
    EXPECT_EQ(b.session->batch_results[0].status, VOCRIN_STATUS_INPUT_TOO_LONG);
    EXPECT_EQ(b.session->batch_results[1].text, fits_text);
  }

  // A stream stops committing at the table's end, says so once and ends with its text.
  vocrin_test::LogCapture log;
  ASSERT_EQ(begin(l), VOCRIN_STATUS_OK);
  // Feeds past the limit still return OK. Frame 20 is committed by feed 21, and the remaining
  // feeds change only what has been received.
  for (int f = 0; f < 30; ++f)
    ASSERT_EQ(vocrin_stream_feed(l.session, longer.data() + f * kSpf, kSpf, nullptr), VOCRIN_STATUS_OK);
  EXPECT_EQ(l.s()->committed, 20);
  EXPECT_EQ(l.session->truncated, 1);
  EXPECT_LE(l.s()->pcm.size(), size_t(l.s()->L + l.s()->M + l.s()->R + 1) * kSpf) << "later audio is not kept";
  ASSERT_EQ(vocrin_stream_finalize(l.session, nullptr), VOCRIN_STATUS_OK);
  EXPECT_EQ(log.count("the stream reached the 20 positions of the model (0.40 s of audio)"), 1);
  EXPECT_EQ(l.s()->committed, 20);
  EXPECT_FALSE(std::string(vocrin_full_text(l.session)).empty());
}

TEST(MoonshineStreamingBatch, TheBatchedPathGrowsItsWindowAndKeepsEveryItemApart) {
  Geometry g;
  g.max_pos = 50;
  g.ending = Ending::never;  // every decode runs to the cap
  const std::string path = write_model("mss_batch.gguf", g);
  Loaded gpu;
  ASSERT_NO_FATAL_FAILURE(open(&gpu, path, vocrin::kBackendVulkan));
  // These are 25 and 37 whole frames, both within the 50 positions, so the audio fits and only the
  // decode reaches the cap.
  const std::vector<float> a = chirp(8000), b = chirp(12000);
  // The null item sits between two good ones, so a result stored under the wrong index would show.
  const float* ptrs[] = {a.data(), nullptr, b.data()};
  const int32_t counts[] = {int32_t(a.size()), 0, int32_t(b.size())};
  vocrin_test::LogCapture log;
  ASSERT_EQ(gpu.model->ops->run_batch(gpu.session, ptrs, counts, 3, nullptr), VOCRIN_STATUS_OK);
  EXPECT_EQ(gpu.s()->batch_windows, (std::vector<int>{32, 50})) << "32 first, 50 from step 32";
  ASSERT_EQ(gpu.session->batch_results.size(), 3u);
  EXPECT_EQ(gpu.session->batch_results[1].status, VOCRIN_STATUS_INVALID_ARGUMENT);
  for (int i : {0, 2}) {
    const auto& r = gpu.session->batch_results[size_t(i)];
    EXPECT_EQ(r.status, VOCRIN_STATUS_OUTPUT_TRUNCATED) << i;
    EXPECT_EQ(r.tokens.size(), 50u) << "one token per position up to the cap";
    EXPECT_FALSE(r.text.empty()) << "the batched path keeps a truncated text";
  }
  EXPECT_TRUE(log.contains("moonshine run_batch: 2 of 3 utterances truncated — decode reached the position cap (50)"));

  // The serial path keeps a truncated utterance's text with 18, as its own run does.
  Loaded cpu;
  ASSERT_NO_FATAL_FAILURE(open(&cpu, path));
  ASSERT_EQ(cpu.model->ops->run_batch(cpu.session, ptrs, counts, 3, nullptr), VOCRIN_STATUS_OK);
  ASSERT_EQ(cpu.session->batch_results.size(), 3u);
  ASSERT_EQ(vocrin_run(cpu.session, a.data(), int32_t(a.size()), nullptr), VOCRIN_STATUS_OUTPUT_TRUNCATED);
  EXPECT_EQ(cpu.session->batch_results.size(), 0u) << "a run clears the batch";
  const std::string own = vocrin_full_text(cpu.session);
  // The single run emptied the batch results, so the batch is run again before its first item is
  // compared with that run's text.
  ASSERT_EQ(cpu.model->ops->run_batch(cpu.session, ptrs, counts, 3, nullptr), VOCRIN_STATUS_OK);
  EXPECT_EQ(cpu.session->batch_results[0].status, VOCRIN_STATUS_OUTPUT_TRUNCATED);
  EXPECT_EQ(cpu.session->batch_results[0].text, own);

  // Nothing usable: n results of status 1.
  const float* none[] = {nullptr, a.data()};
  // The second item has a real pointer but no samples, which must be refused just like the null
  // one.
  const int32_t none_counts[] = {0, 0};
  // Cleared first, so the results counted below can only come from this call.
  gpu.session->batch_results.clear();
  ASSERT_EQ(gpu.model->ops->run_batch(gpu.session, none, none_counts, 2, nullptr), VOCRIN_STATUS_OK);
  ASSERT_EQ(gpu.session->batch_results.size(), 2u);
  for (const auto& r : gpu.session->batch_results) EXPECT_EQ(r.status, VOCRIN_STATUS_INVALID_ARGUMENT);
}

TEST(MoonshineStreamingBatch, AnEndTokenFirstGivesAnEmptyValidlessResultWithStatusZero) {
  Geometry g;
  g.ending = Ending::at_once;
  Loaded l;
  ASSERT_NO_FATAL_FAILURE(open(&l, write_model("mss_at_once.gguf", g)));
  const std::vector<float> pcm = chirp(8000);
  EXPECT_EQ(vocrin_run(l.session, pcm.data(), int32_t(pcm.size()), nullptr), VOCRIN_STATUS_OK);
  // Ending at once is no error: the status is OK, and only the valid flag tells that there is no
  // result.
  EXPECT_FALSE(l.session->valid);
  EXPECT_STREQ(vocrin_full_text(l.session), "");
  Loaded gpu;
  ASSERT_NO_FATAL_FAILURE(open(&gpu, write_model("mss_at_once.gguf", g), vocrin::kBackendVulkan));
  const float* ptrs[] = {pcm.data(), pcm.data()};
  const int32_t counts[] = {8000, 4000};
  ASSERT_EQ(gpu.model->ops->run_batch(gpu.session, ptrs, counts, 2, nullptr), VOCRIN_STATUS_OK);
  for (const auto& r : gpu.session->batch_results) {
    EXPECT_EQ(r.status, VOCRIN_STATUS_OK);
    EXPECT_EQ(r.text, "");
  }
}

}  // namespace
