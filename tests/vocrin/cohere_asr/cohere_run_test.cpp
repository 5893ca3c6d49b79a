// Cohere runs: the sizes a run works out (encoder frames, audio limit, budget, capacities, widths),
// the position table, the prompt and its language, the endings of a decode (end token, truncation,
// the capacity refusal), cache reuse, the graphs' refusals, and batched runs.
#include <gtest/gtest.h>

#include <cmath>
#include <utility>

#include "cohere_asr/tiny_cohere.h"
#include "kit/kit.h"
#include "test_family.h"

namespace {

using namespace cohere_test;
namespace co = vocrin::cohere;

// Plain arithmetic on integers and doubles, with no model file. The run path relies on these
// helpers to accept or refuse audio and to size its decode, so a change in rounding here moves
// those limits.
TEST(CohereSizes, FramesLimitsBudgetsAndWidths) {
  struct Frames {
    // The division rounds up, since a partial group of mel frames still makes an encoder frame: 9
    // frames at factor 8 give 2, and 1001 give 126 because 125 groups cover only 1000. An exact 8
    // stays at 1, and no frames give 0.
    int n, s, want;
  } frames[] = {{1, 8, 1}, {8, 8, 1}, {9, 8, 2}, {100, 8, 13}, {1001, 8, 126}, {7, 1, 7}, {10, 3, 3}, {0, 8, 0}};
  for (const Frames& f : frames) EXPECT_EQ(co::encoder_frames(f.n, f.s), f.want) << f.n << "/" << f.s;

  co::CohereHParams hp;
  // One encoder frame spans 8 hops of 160 samples, which is 1280 samples or 80 ms at 16 kHz. 5000
  // positions therefore hold 400000 ms.
  hp.enc.pos_emb_max_len = 5000, hp.enc.subsampling_factor = 8, hp.fe.hop_length = 160, hp.fe.sample_rate = 16000;
  EXPECT_EQ(co::max_audio_ms(hp), 400000);
  EXPECT_DOUBLE_EQ(co::frame_ms(hp), 80.0);
  hp.enc.pos_emb_max_len = 0;
  EXPECT_EQ(co::max_audio_ms(hp), 0);

  // The fields are the encoder frame's duration in ms, the encoder frame count, the positions left
  // after the prompt, and the expected token budget. The room is applied last, so it wins over the
  // floor of 512 even when it is 1.
  struct Budget {
    double e;
    int T, room, want;
  } budgets[] = {{80.0, 125, 1014, 512},    // 10 s: 120 tokens, raised to 512
                 {80.0, 125, 300, 300},     // then held to the room
                 {80.0, 1250, 5000, 1200},  // 100 s: 12 a second
                 {0.0, 700, 5000, 700},     // no frame duration: the frame count
                 {80.0, 125, 1, 1}};
  for (const Budget& b : budgets) EXPECT_EQ(co::decode_budget(b.e, b.T, b.room), b.want) << b.T << " " << b.room;

  // The first argument is the requested capacity and the second the model's limit. Zero asks for
  // the model's limit, a request above it is cut down to it, and 1024 stands in when neither is
  // given.
  EXPECT_EQ(co::session_capacity(0, 1024), 1024);
  EXPECT_EQ(co::session_capacity(300, 1024), 300);
  EXPECT_EQ(co::session_capacity(2048, 1024), 1024);
  EXPECT_EQ(co::session_capacity(0, 0), 1024);

  // The prompt's 10 positions count towards the width: 512 + 10 = 522 needs 1024, and 1100 + 10 =
  // 1110 needs 2048. The capacity is the last bound, so the same 1110 gets 1536 where the cache
  // holds no more.
  EXPECT_EQ(co::step_width(512, 10, 4096), 1024);
  EXPECT_EQ(co::step_width(1100, 10, 4096), 2048);
  EXPECT_EQ(co::step_width(1100, 10, 1536), 1536);
  // The first batched width goes the other way, down to a power of two that fits the capacity: 40
  // gives 32 and 11 gives 8. It stops at 64 however large the capacity is.
  EXPECT_EQ(co::first_batch_width(40), 32);
  EXPECT_EQ(co::first_batch_width(1536), 64);
  EXPECT_EQ(co::first_batch_width(11), 8);
}

// Relative distances between 3 frames run from 2 to -2, so the table has 2 * 3 - 1 = 5 rows of
// width 4, with one inverse frequency for each sine and cosine pair.
TEST(CohereSizes, PositionTableRunsFromTMinusOneDown) {
  std::vector<float> inv, table;
  co::relative_position_table(3, 4, &inv, &table);
  ASSERT_EQ(table.size(), 5u * 4u);
  ASSERT_EQ(inv.size(), 2u);
  // The exponent is about -4.605, so the second inverse frequency is 0.01.
  EXPECT_FLOAT_EQ(inv[1], std::exp(-9.2103405f * 2.0f / 4.0f));
  // Row j holds position 2 - j. The order matters, because a table that ran upwards would have the
  // same shape and still give each distance the opposite sign.
  const float pos[] = {2, 1, 0, -1, -2};
  for (int j = 0; j < 5; ++j)
    for (int i = 0; i < 2; ++i) {
      EXPECT_FLOAT_EQ(table[size_t(j * 4 + 2 * i)], std::sin(pos[j] * inv[size_t(i)])) << j;
      EXPECT_FLOAT_EQ(table[size_t(j * 4 + 2 * i + 1)], std::cos(pos[j] * inv[size_t(i)])) << j;
    }
  // A width of 1 has no room for a sine and cosine pair, so the 3 rows for T = 2 stay zero instead
  // of being written past their end.
  co::relative_position_table(2, 1, &inv, &table);
  EXPECT_EQ(table, std::vector<float>(3, 0.0f));
}

TEST(CohereRun, PromptFollowsTheLanguage) {
  // A null language means English. The prompt has 10 pieces, and the capacity tests below count on
  // that number.
  const auto en = co::prompt_pieces(nullptr);
  ASSERT_EQ(en.size(), 10u);
  // The first piece is the bare word-start mark, which the tiny vocabulary adds right after its
  // control tokens so that the lookup succeeds.
  EXPECT_EQ(en[0], "\xE2\x96\x81");
  // The language fills two neighbouring slots, 4 and 5.
  EXPECT_EQ(en[4], "<|en|>");
  EXPECT_EQ(en[5], "<|en|>");
  EXPECT_EQ(en[9], "<|nodiarize|>");
  EXPECT_EQ(co::prompt_pieces("de")[4], "<|de|>");

  // A language without its piece is refused with the piece's name; one with it runs.
  Loaded l;
  ASSERT_NO_FATAL_FAILURE(open(&l, write_model("prompt.gguf")));
  const std::vector<float> pcm = chirp(16000);
  vocrin_run_params p;
  vocrin_run_params_init(&p);
  // The tiny vocabulary has pieces for en, de and fr only, so this one cannot be turned into a
  // token id.
  p.language = "xx";
  {
    vocrin_test::LogCapture log;
    // The family's own run is called here, not the public entry point, so the status and the
    // message come from its prompt lookup.
    EXPECT_EQ(co::run(l.session, pcm.data(), 16000, &p), VOCRIN_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log.contains("cohere run: unknown prompt token '<|xx|>'"));
  }
  p.language = "de";
  // The same session runs straight after the refusal, which shows that the failed call left
  // nothing behind that blocks the next one.
  EXPECT_EQ(co::run(l.session, pcm.data(), 16000, &p), VOCRIN_STATUS_OK);
  EXPECT_TRUE(l.s()->valid);
}

TEST(CohereRun, EndingsOfADecode) {
  const std::vector<float> pcm = chirp(16000);
  {  // The end token first: no text, not valid.
    Geometry g;
    // This geometry puts a bias of 100 on the end token, so it wins the first step whatever the
    // audio is. An empty transcript still returns OK, and only the valid flag tells it from one
    // with text.
    g.ending = Ending::at_once;
    Loaded l;
    ASSERT_NO_FATAL_FAILURE(open(&l, write_model("end_first.gguf", g)));
    EXPECT_EQ(vocrin_run(l.session, pcm.data(), 16000, nullptr), VOCRIN_STATUS_OK);
    EXPECT_FALSE(l.s()->valid);
    EXPECT_EQ(std::string(vocrin_full_text(l.session)), "");
  }
  // The default geometry ends by itself: its position rows from 13 on favour the end token. With
  // the full capacity of 64 that comes well before the cache is full, so this text is the
  // reference for the cut runs below.
  const std::string path = write_model("endings.gguf");
  Loaded full;
  ASSERT_NO_FATAL_FAILURE(open(&full, path));
  ASSERT_EQ(vocrin_run(full.session, pcm.data(), 16000, nullptr), VOCRIN_STATUS_OK);
  const std::string raw = full.s()->raw_text;
  ASSERT_FALSE(raw.empty());
  // The kind only pretends another primary backend, and the model stays on the CPU. Both decode
  // paths are covered this way, the per-token one and the fixed step graph.
  for (int32_t kind : {vocrin::kBackendCpu, vocrin::kBackendVulkan}) {
    // Room for one token after the prompt: that token, status 18 and the warning.
    Loaded l;
    // A capacity of 11 is the 10-token prompt plus one.
    ASSERT_NO_FATAL_FAILURE(open(&l, path, kind, 11));
    vocrin_test::LogCapture log;
    EXPECT_EQ(vocrin_run(l.session, pcm.data(), 16000, nullptr), VOCRIN_STATUS_OUTPUT_TRUNCATED) << kind;
    EXPECT_TRUE(l.s()->truncated);
    EXPECT_TRUE(log.contains("cohere run: output truncated at 1 tokens")) << kind;
    EXPECT_TRUE(l.s()->valid);
    // This is a prefix test: a cut decode must agree with the full one up to where it stops, so
    // the capacity may shorten the text but not change it.
    EXPECT_EQ(raw.compare(0, l.s()->raw_text.size(), l.s()->raw_text), 0) << "the first token of the full decode";
    // Room for two: the first two tokens of the full decode.
    Loaded two;
    ASSERT_NO_FATAL_FAILURE(open(&two, path, kind, 12));
    EXPECT_EQ(vocrin_run(two.session, pcm.data(), 16000, nullptr), VOCRIN_STATUS_OUTPUT_TRUNCATED) << kind;
    // Without the strict comparison, a run that still stopped after one token would pass the
    // prefix check too.
    EXPECT_GT(two.s()->raw_text.size(), l.s()->raw_text.size());
    EXPECT_EQ(raw.compare(0, two.s()->raw_text.size(), two.s()->raw_text), 0);
  }
  // A capacity that cannot hold the prompt is refused before the prompt pass.
  for (int n_ctx : {1, 5, 10}) {
    // The edge case is 10, where the prompt itself fits but no position is left for a decoded
    // token.
    Loaded l;
    ASSERT_NO_FATAL_FAILURE(open(&l, path, vocrin::kBackendCpu, n_ctx));
    vocrin_test::LogCapture log;
    EXPECT_EQ(vocrin_run(l.session, pcm.data(), 16000, nullptr), VOCRIN_STATUS_INVALID_ARGUMENT) << n_ctx;
    EXPECT_TRUE(log.contains("leaves no room after the 10-token prompt")) << n_ctx;
    // No buffer means that the check came before the cache was allocated.
    EXPECT_EQ(l.s()->kv.buffer, nullptr);
  }
}

TEST(CohereRun, TooLongAudioIsRefused) {
  Geometry g;
  // One second of audio makes 101 mel frames and so 13 encoder frames, which is over this limit.
  g.pos_emb_max_len = 10;  // 10 encoder frames: 0.8 s
  Loaded l;
  ASSERT_NO_FATAL_FAILURE(open(&l, write_model("short_limit.gguf", g)));
  const std::vector<float> pcm = chirp(16000);
  vocrin_test::LogCapture log;
  EXPECT_EQ(vocrin_run(l.session, pcm.data(), 16000, nullptr), VOCRIN_STATUS_INPUT_TOO_LONG);
  EXPECT_TRUE(log.contains("cohere run: input too long — 13 encoder frames exceed the 10 the model supports (~1 s max)"));
  // 12000 samples make 76 mel frames and, rounded up, exactly 10 encoder frames, so the limit
  // itself is still accepted. It also shows that the session works after a refusal.
  EXPECT_EQ(vocrin_run(l.session, pcm.data(), 12000, nullptr), VOCRIN_STATUS_OK);
}

TEST(CohereRun, TheCacheIsKeptForTheSameEncoderLength) {
  Loaded l;
  ASSERT_NO_FATAL_FAILURE(open(&l, write_model("cache.gguf")));
  // The first two clips differ in content but share a length of 13 encoder frames. The third makes
  // 151 mel frames and so 19 encoder frames, which no longer fits the cache's cross-attention
  // part.
  const std::vector<float> a = chirp(16000), b = chirp(16000, 500.0f), c = chirp(24000);
  ASSERT_EQ(vocrin_run(l.session, a.data(), 16000, nullptr), VOCRIN_STATUS_OK);
  const std::string first = l.s()->raw_text;
  ASSERT_EQ(vocrin_run(l.session, b.data(), 16000, nullptr), VOCRIN_STATUS_OK);
  // The count stays at 1 although the audio changed, so reuse depends on the encoder length and
  // not on the content.
  EXPECT_EQ(l.s()->kv_allocations, 1);
  ASSERT_EQ(vocrin_run(l.session, c.data(), 24000, nullptr), VOCRIN_STATUS_OK);
  EXPECT_EQ(l.s()->kv_allocations, 2);
  EXPECT_EQ(l.s()->kv.T_enc, 19);
  // The reused cache gives what a fresh session gives.
  ASSERT_EQ(vocrin_run(l.session, a.data(), 16000, nullptr), VOCRIN_STATUS_OK);
  EXPECT_EQ(l.s()->raw_text, first);
}

TEST(CohereGraphs, RefusalsAndShapes) {
  Loaded l;
  ASSERT_NO_FATAL_FAILURE(open(&l, write_model("graphs.gguf")));
  const std::vector<float> pcm = chirp(16000);
  ASSERT_EQ(vocrin_run(l.session, pcm.data(), 16000, nullptr), VOCRIN_STATUS_OK);
  const auto* m = l.m();
  // The last field turns data allocation off, so the 64 MB hold only tensor and graph records. The
  // graphs built here are inspected and never computed.
  ggml_init_params ip{64 * 1024 * 1024, nullptr, true};
  ggml_context* ctx = ggml_init(ip);
  {
    // The change is made on a copy, because the graphs built below still need the model's own
    // parameters.
    co::CohereHParams hp = m->hparams;
    hp.fe.num_mels = 80;
    vocrin_test::LogCapture log;
    EXPECT_EQ(co::build_encoder_graph(ctx, m->weights, hp, 101, 43, true, "CPU").graph, nullptr);
    EXPECT_TRUE(log.contains("cohere encoder: unsupported geometry subsampling_factor=8 num_mels=80 (only 8/128 implemented)"));
  }
  const co::EncoderGraph eg = co::build_encoder_graph(ctx, m->weights, m->hparams, 101, 43, true, "CPU");
  ASSERT_NE(eg.graph, nullptr);
  EXPECT_STREQ(ggml_get_name(eg.layer0), "enc.block.0.out");
  EXPECT_EQ(eg.layer_mid, eg.layer0);  // 2 layers: the middle one is layer 0
  EXPECT_STREQ(ggml_get_name(eg.layer_last), "enc.block.1.out");
  // The relative positions run from 12 down to -12, which is 25 rows for 13 frames.
  EXPECT_EQ(eg.pos_emb->ne[1], 2 * 13 - 1);
  EXPECT_EQ(eg.out->ne[0], 64);
  EXPECT_EQ(eg.out->ne[1], 13);

  const auto& kv = l.s()->kv;
  // A single token at position 10 has no later token in its pass to hide, so no mask is built. The
  // ten-token pass below needs a 10 by 10 one.
  EXPECT_EQ(co::build_decoder_graph_kv(ctx, m->weights, m->hparams, kv, 1, 10, 13, true, true).causal_mask, nullptr);
  const co::DecoderGraph d10 = co::build_decoder_graph_kv(ctx, m->weights, m->hparams, kv, 10, 0, 13, true, true);
  ASSERT_NE(d10.causal_mask, nullptr);
  EXPECT_EQ(d10.causal_mask->ne[0], 10);
  EXPECT_EQ(d10.causal_mask->ne[1], 10);
  EXPECT_NE(d10.argmax, nullptr);
  EXPECT_STREQ(ggml_get_name(d10.layers[1]), "dec.block.1.out");
  {
    vocrin_test::LogCapture log;
    // The cache holds 64 positions, so a step width of 128 would reach past its end.
    EXPECT_EQ(co::build_step_graph(ctx, m->weights, m->hparams, kv, 128, 13, true).graph, nullptr);
    EXPECT_TRUE(log.contains("cohere step: max_n_kv=128 exceeds kv_cache.n_ctx=64"));
    // A width of 32 fits the cache, so this refusal can only come from the last argument, which
    // turns flash attention off.
    EXPECT_EQ(co::build_step_graph_batched(ctx, m->weights, m->hparams, kv, 32, 13, 1, false).graph, nullptr);
    EXPECT_TRUE(log.contains("cohere step(batched): requires flash path"));
  }
  EXPECT_FALSE(co::direct_depthwise("CPU"));
  EXPECT_FALSE(co::direct_depthwise(nullptr));
  EXPECT_TRUE(co::direct_depthwise("CUDA0"));
  EXPECT_TRUE(co::direct_depthwise("Vulkan0"));
  // The environment variable is process-wide, so it is removed right after the check. Left set, it
  // would change the answer for later tests in the same process.
  setenv("VOCRIN_CONV_DIRECT_DW", "1", 1);
  EXPECT_TRUE(co::direct_depthwise("Metal"));
  unsetenv("VOCRIN_CONV_DIRECT_DW");
  ggml_free(ctx);
  {
    vocrin_test::LogCapture log;
    co::KvCache c;
    // An unsupported cache type comes back as false with a log line, so the caller can stop before
    // it uses the cache.
    EXPECT_FALSE(co::kv_init(&c, m->placement.primary, 16, 4, 64, 2, 2));
    EXPECT_TRUE(log.contains("cohere kv_cache: unsupported kv_type=2 (only F16/F32)"));
  }
}

// Results of run_batch by utterance: status and text.
std::vector<std::pair<vocrin_status, std::string>> batch(const Loaded& l, const std::vector<std::vector<float>>& pcm) {
  std::vector<const float*> ptrs;
  std::vector<int32_t> counts;
  for (const auto& p : pcm) {
    // An empty clip goes in as a null pointer with a count of zero, and the tests below expect
    // status INVALID_ARGUMENT for it.
    ptrs.push_back(p.empty() ? nullptr : p.data());
    counts.push_back(int32_t(p.size()));
  }
  // Cleared first, so that the results read below belong to this call alone when a test sends
  // several batches through one session.
  l.s()->batch_results.clear();
  // The call itself returns OK even when utterances in it fail. Each failure is reported only in
  // that utterance's own result.
  EXPECT_EQ(l.m()->ops->run_batch(l.session, ptrs.data(), counts.data(), int32_t(pcm.size()), nullptr),
            VOCRIN_STATUS_OK);
  std::vector<std::pair<vocrin_status, std::string>> out;
  for (const auto& r : l.s()->batch_results) out.emplace_back(r.status, r.text);
  return out;
}

TEST(CohereBatch, EachUtteranceGetsItsOwnResultOnBothPaths) {
  Geometry g;
  g.pos_emb_max_len = 20;  // 1.6 s
  const std::string path = write_model("batch.gguf", g);
  // The clips make 13, 0, 10, 24 and 7 encoder frames against a limit of 20. The empty one and the
  // long one sit between good ones, so a result stored under the wrong index shows up.
  const std::vector<std::vector<float>> pcm{chirp(16000), {}, noise(12000), chirp(30000), square(8000)};
  Loaded single;
  ASSERT_NO_FATAL_FAILURE(open(&single, path));
  std::vector<std::pair<vocrin_status, std::string>> want;
  for (const auto& p : pcm) {
    if (p.empty()) {
      want.emplace_back(VOCRIN_STATUS_INVALID_ARGUMENT, "");
      continue;
    }
    const vocrin_status st = vocrin_run(single.session, p.data(), int32_t(p.size()), nullptr);
    // The expected text is left empty for a failed run, since a failed utterance carries no text
    // in a batch.
    want.emplace_back(st, st == VOCRIN_STATUS_OK ? std::string(vocrin_full_text(single.session)) : std::string());
  }
  ASSERT_EQ(want[3].first, VOCRIN_STATUS_INPUT_TOO_LONG);
  ASSERT_EQ(want[0].first, VOCRIN_STATUS_OK);
  // The good clips must decode to different texts, or a batch that mixed up its utterances would
  // still match.
  ASSERT_NE(want[0].second, want[2].second);
  ASSERT_NE(want[0].second, want[4].second);
  // One by one on the CPU; together on a GPU-class placement.
  Loaded cpu;
  ASSERT_NO_FATAL_FAILURE(open(&cpu, path));
  EXPECT_EQ(batch(cpu, pcm), want);
  Loaded gpu;
  ASSERT_NO_FATAL_FAILURE(open(&gpu, path, vocrin::kBackendVulkan));
  vocrin_test::LogCapture log;
  EXPECT_EQ(batch(gpu, pcm), want);
  EXPECT_TRUE(log.contains("cohere run_batch: utterance 3 too long — 24 encoder frames exceed the 20 the model supports"));
  // The batched cache has a lane for each of the five utterances, including the two that are
  // refused.
  EXPECT_EQ(gpu.s()->kv.n_batch, 5);
  // The same shape again reuses the batched cache.
  const int made = gpu.s()->kv_allocations;
  EXPECT_EQ(batch(gpu, pcm), want);
  // The count is compared with the one taken before the second batch, so only that batch's
  // allocations matter.
  EXPECT_EQ(gpu.s()->kv_allocations, made);
  // Nothing to decode: one result of status 1 each.
  const std::vector<std::vector<float>> none{{}, {}};
  const std::vector<std::pair<vocrin_status, std::string>> ones{{VOCRIN_STATUS_INVALID_ARGUMENT, ""},
                                                                {VOCRIN_STATUS_INVALID_ARGUMENT, ""}};
  EXPECT_EQ(batch(gpu, none), ones);
}

// A truncated utterance keeps its text with 18 on both paths, and the next one is not marked.
TEST(CohereBatch, TruncationStaysWithItsUtterance) {
  const std::string path = write_model("batch_cut.gguf");
  const std::vector<std::vector<float>> pcm{chirp(16000), chirp(12000, 500.0f)};
  for (int32_t kind : {vocrin::kBackendCpu, vocrin::kBackendVulkan}) {
    Loaded l;
    // One position is left after the 10-token prompt, so both utterances are cut after their first
    // token.
    ASSERT_NO_FATAL_FAILURE(open(&l, path, kind, 11));
    const auto got = batch(l, pcm);
    ASSERT_EQ(got.size(), 2u) << kind;
    for (const auto& r : got) {
      EXPECT_EQ(r.first, VOCRIN_STATUS_OUTPUT_TRUNCATED) << kind;
      EXPECT_FALSE(r.second.empty()) << kind;
    }
    EXPECT_TRUE(l.s()->truncated);
  }
}

}  // namespace

namespace {

// The batched path refuses a capacity that leaves no room after the prompt before any decoding,
// and makes no cache.
TEST(CohereBatch, ACapacityThatCannotHoldThePromptIsRefused) {
  const std::string path = write_model("batch_room.gguf");
  const std::vector<std::vector<float>> pcm{chirp(16000), noise(12000)};
  std::vector<const float*> ptrs{pcm[0].data(), pcm[1].data()};
  std::vector<int32_t> counts{int32_t(pcm[0].size()), int32_t(pcm[1].size())};
  for (int n_ctx : {5, 10}) {
    SCOPED_TRACE(n_ctx);
    Loaded l;
    ASSERT_NO_FATAL_FAILURE(open(&l, path, vocrin::kBackendVulkan, n_ctx));
    vocrin_test::LogCapture log;
    // A capacity too small for the prompt affects every utterance alike, so the whole call fails
    // here instead of reporting a status for each one.
    EXPECT_EQ(l.m()->ops->run_batch(l.session, ptrs.data(), counts.data(), 2, nullptr), VOCRIN_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log.contains("cohere run_batch: n_ctx=" + std::to_string(n_ctx) +
                             " leaves no room after the 10-token prompt"));
    EXPECT_EQ(l.s()->kv.buffer, nullptr);
    EXPECT_EQ(l.s()->kv_allocations, 0);
  }
  Loaded l;
  ASSERT_NO_FATAL_FAILURE(open(&l, path, vocrin::kBackendVulkan, 11));
  // With one token of room the call succeeds, and any truncation is reported in the utterances'
  // own results.
  EXPECT_EQ(l.m()->ops->run_batch(l.session, ptrs.data(), counts.data(), 2, nullptr), VOCRIN_STATUS_OK)
      << "one token of room";
}

}  // namespace
