// GigaAM runs on tiny models: the scripted words of both heads with their encoder-frame times,
// the batched run's masks and its equality with single runs, the fallback for a bad utterance,
// the duration warning, and the refusals of a model without blocks.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "gigaam/tiny_gigaam.h"
#include "kit/kit.h"
#include "test_family.h"

namespace {

using namespace gigaam_test;
namespace ga = vocrin::gigaam;

// Writes each token as id@start-end, for example 5@480-520, so that a failed comparison prints
// readable values. Two lists are equal only if ids, times and order all agree.
std::vector<std::string> token_spans(const std::vector<vocrin::ResultToken>& tokens) {
  std::vector<std::string> out;
  for (const auto& t : tokens)
    out.push_back(std::to_string(t.id) + "@" + std::to_string(t.start_ms) + "-" + std::to_string(t.end_ms));
  return out;
}

// Goes through the public calls only, so it covers the path from samples to text, raw text and
// token record for both kinds of head.
TEST(GigaamRun, EachHeadWritesItsWordAtTheFirstFrame) {
  for (HeadKind head : {HeadKind::ctc, HeadKind::rnnt}) {
    SCOPED_TRACE(int(head));
    Loaded l;
    ASSERT_NO_FATAL_FAILURE(open(&l, write_word_model("word.gguf", head)));
    const std::vector<float> pcm = chirp(16000);
    ASSERT_EQ(vocrin_run(l.session, pcm.data(), 16000, nullptr), VOCRIN_STATUS_OK);
    EXPECT_STREQ(vocrin_full_text(l.session), "derizur");
    // The raw text keeps the space that the token's word mark stands for; the full text above has
    // lost it.
    EXPECT_STREQ(vocrin_raw_text(l.session), " derizur");
    EXPECT_EQ(vocrin_returned_timestamp_kind(l.session), VOCRIN_TIMESTAMPS_TOKEN);
    ASSERT_EQ(vocrin_n_tokens(l.session), 1);
    vocrin_token t;
    vocrin_token_init(&t);
    ASSERT_EQ(vocrin_get_token(l.session, 0, &t), VOCRIN_STATUS_OK);
    EXPECT_EQ(t.start_ms, 0);
    // One encoder frame covers four hops of 160 samples, 640 samples or 40 ms at 16 kHz, so a
    // token at frame 0 ends at 40.
    EXPECT_EQ(t.end_ms, 40);
    // The literal is split because d and e are hex digits and would otherwise be read as part of
    // the last escape.
    EXPECT_STREQ(t.text, "\xE2\x96\x81" "derizur");
  }
}

TEST(GigaamRun, TokenTimesAreEncoderFrames) {
  // A token chosen at frame 12 of a 160-sample hop spans 480-520 ms; with a 320-sample hop each
  // encoder frame is 80 ms.
  for (const auto& [hop, start, end] : {std::tuple{160, 480, 520}, std::tuple{320, 960, 1040}}) {
    Geometry g;
    g.hop = hop;
    Loaded l;
    ASSERT_NO_FATAL_FAILURE(open(&l, write_model("times.gguf", g)));
    // The head's weights are replaced in the loaded model and the encoder is bypassed, so the rows
    // made below alone decide which token wins each frame.
    ga::HostHead& h = l.m()->head;
    const int d = g.d_model, C = classes();
    h.ctc_w.assign(size_t(C) * size_t(d), 0.0f);
    // The weights are one row of d per class. Only the word's row is not zero, and it reads
    // feature 0.
    h.ctc_w[size_t(word_token()) * size_t(d)] = 1.0f;
    h.ctc_b.assign(size_t(C), 0.0f);
    // The blank scores 0.5 on every frame. Where feature 0 is 1 the word wins with 1.0; on a row
    // of zeros the blank beats all other classes, which score 0.
    h.ctc_b[size_t(blank())] = 0.5f;
    std::vector<float> rows(size_t(20) * size_t(d), 0.0f);
    rows[size_t(12) * size_t(d)] = 1.0f;
    l.session->reset_result();
    ASSERT_EQ(ga::decode_utterance(l.session, *l.m(), rows.data(), 20, d, -1), VOCRIN_STATUS_OK);
    EXPECT_EQ(token_spans(l.session->tokens),
              std::vector<std::string>{std::to_string(word_token()) + "@" + std::to_string(start) + "-" +
                                       std::to_string(end)});
    EXPECT_EQ(l.session->text, "derizur");
    // Every frame blank: valid, empty, no tokens.
    std::fill(rows.begin(), rows.end(), 0.0f);
    // The word of the first decode must go, or the checks for an empty result would see it.
    l.session->reset_result();
    ASSERT_EQ(ga::decode_utterance(l.session, *l.m(), rows.data(), 20, d, -1), VOCRIN_STATUS_OK);
    // Silence still counts as a result: the valid flag tells an empty transcript from a run that
    // failed.
    EXPECT_TRUE(l.session->valid);
    EXPECT_TRUE(l.session->text.empty() && l.session->raw_text.empty() && l.session->tokens.empty());
  }
}

TEST(GigaamRun, ARawTextWithTwoLeadingSpacesKeepsOne) {
  Loaded l;
  ASSERT_NO_FATAL_FAILURE(open(&l, write_model("spaces.gguf")));
  // The width has to match the model's, since both the weights and the rows are laid out in steps
  // of d.
  const int d = 32, C = classes();
  ga::HostHead& h = l.m()->head;
  h.ctc_w.assign(size_t(C) * size_t(d), 0.0f);
  // Token 1 ("▁b") then token 1 again after a blank: " b b"; the leading space goes.
  h.ctc_w[size_t(1) * size_t(d)] = 1.0f;
  h.ctc_b.assign(size_t(C), 0.0f);
  h.ctc_b[size_t(blank())] = 0.5f;
  std::vector<float> rows(size_t(3) * size_t(d), 0.0f);
  // Frames 0 and 2 choose token 1 and frame 1 stays blank. CTC merges equal neighbours, so without
  // the blank between them the two tokens would become one.
  rows[0] = 1.0f, rows[size_t(2) * size_t(d)] = 1.0f;
  ASSERT_EQ(ga::decode_utterance(l.session, *l.m(), rows.data(), 3, d, -1), VOCRIN_STATUS_OK);
  EXPECT_EQ(l.session->raw_text, " b b");
  // Only the space at the start is dropped; the one between the two tokens stays.
  EXPECT_EQ(l.session->text, "b b");
}

TEST(GigaamBatch, MasksOfUtterancesOfDifferentLengths) {
  Loaded l;
  ASSERT_NO_FATAL_FAILURE(open(&l, write_model("masks.gguf")));
  const ga::Hparams& hp = l.m()->hparams;
  const ga::FrontEnd& fe = l.m()->front;
  // Whole windows of 320 samples every 160: (16000 - 320) / 160 + 1 = 99, and 49 for 8000 samples.
  EXPECT_EQ(ga::frame_count(fe, 16000), 99);
  EXPECT_EQ(ga::frame_count(fe, 8000), 49);
  ggml_init_params p{size_t(64) << 20, nullptr, true};
  ggml_context* ctx = ggml_init(p);
  ga::EncoderGraph eg;
  // Built for two utterances with the longer one's 99 frames; the last argument asks for the masks
  // that hide the padding of the shorter one.
  ga::build_encoder_graph(&eg, ctx, l.m()->weights, hp, 99, "CPU", 2, true);
  ASSERT_NE(eg.graph, nullptr);
  ASSERT_NE(eg.attn_mask, nullptr);
  ASSERT_NE(eg.conv_mask, nullptr);
  // Two stages halve the length, rounding up: 99 becomes 50, then 25.
  EXPECT_EQ(eg.encoded->ne[1], 25);
  ASSERT_NE(eg.mask_s1, nullptr);
  EXPECT_EQ(eg.mask_s1->ne[0], 50);
  EXPECT_EQ(eg.mask_s2->ne[0], 25);
  ggml_backend_t cpu = l.m()->placement.backends.back();
  // The context holds descriptions only, so the masks need this memory before they can be filled
  // and read back.
  ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, cpu);
  ASSERT_NE(buf, nullptr);
  const std::vector<int32_t> frames{99, 49};
  // Fills one stage's mask for both lengths and returns how many entries are 1 for each utterance.
  // Utterance b starts at b * W, where W must be the mask's own width.
  auto ones = [&](ggml_tensor* m, int W) {
    ga::fill_stage_mask(2, frames, m, m == eg.mask_s1 ? 1 : 2, hp);
    std::vector<float> v(size_t(2 * W));
    ggml_backend_tensor_get(m, v.data(), 0, v.size() * 4);
    std::vector<int> n(2, 0);
    for (int b = 0; b < 2; ++b)
      for (int i = 0; i < W; ++i) n[size_t(b)] += v[size_t(b * W + i)] == 1.0f;
    return n;
  };
  // The shorter utterance has 49 frames, which give 25 after the first stage and 13 after the
  // second.
  EXPECT_EQ(ones(eg.mask_s1, 50), (std::vector<int>{50, 25}));
  EXPECT_EQ(ones(eg.mask_s2, 25), (std::vector<int>{25, 13}));
  ggml_backend_buffer_free(buf);
  ggml_free(ctx);
  // Equal lengths: no masks.
  ctx = ggml_init(p);
  // The same graph record is used again, so the build must also clear the mask pointers left from
  // the first one, whose context is gone.
  ga::build_encoder_graph(&eg, ctx, l.m()->weights, hp, 99, "CPU", 2, false);
  EXPECT_EQ(eg.attn_mask, nullptr);
  EXPECT_EQ(eg.mask_s1, nullptr);
  ggml_free(ctx);
}

TEST(GigaamBatch, UtterancesOfDifferentLengthsGiveTheirOwnRuns) {
  for (HeadKind head : {HeadKind::ctc, HeadKind::rnnt}) {
    SCOPED_TRACE(int(head));
    Geometry g;
    g.head = head;
    Loaded l;
    ASSERT_NO_FATAL_FAILURE(open(&l, write_model("batch.gguf", g, 8)));
    const std::vector<float> a = chirp(16000), b = chirp(8000), c(12000, 0.2f);
    const std::vector<const float*> ptrs{a.data(), b.data(), c.data()};
    const std::vector<int32_t> counts{16000, 8000, 12000};
    std::vector<std::string> texts;
    std::vector<std::vector<std::string>> spans;
    // The single runs come first and set the expected text and times. Padding that leaked into a
    // shorter utterance of the batch would show as a difference from them.
    for (size_t i = 0; i < 3; ++i) {
      ASSERT_EQ(vocrin_run(l.session, ptrs[i], counts[i], nullptr), VOCRIN_STATUS_OK);
      texts.push_back(l.session->text);
      spans.push_back(token_spans(l.session->tokens));
    }
    EXPECT_FALSE(texts[0].empty());
    // The batch is called through the family's table, so the test empties the results itself; the
    // size check then counts this call's entries alone.
    l.session->batch_results.clear();
    ASSERT_EQ(l.m()->ops->run_batch(l.session, ptrs.data(), counts.data(), 3, nullptr), VOCRIN_STATUS_OK);
    ASSERT_EQ(l.session->batch_results.size(), 3u);
    EXPECT_EQ(l.s()->encoder_out, nullptr) << "a batched run caches no encoder output";
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(l.session->batch_results[i].status, VOCRIN_STATUS_OK) << i;
      EXPECT_EQ(l.session->batch_results[i].text, texts[i]) << i;
      EXPECT_EQ(token_spans(l.session->batch_results[i].tokens), spans[i]) << i;
    }
    // A null utterance: the others run one by one, the null one gets status 1.
    const std::vector<const float*> with_null{a.data(), nullptr, c.data()};
    l.session->batch_results.clear();
    // The call as a whole succeeds even though one utterance is bad; the failure is reported in
    // that utterance's own status.
    ASSERT_EQ(l.m()->ops->run_batch(l.session, with_null.data(), counts.data(), 3, nullptr), VOCRIN_STATUS_OK);
    ASSERT_EQ(l.session->batch_results.size(), 3u);
    EXPECT_EQ(l.session->batch_results[0].text, texts[0]);
    EXPECT_EQ(l.session->batch_results[1].status, VOCRIN_STATUS_INVALID_ARGUMENT);
    EXPECT_FALSE(l.session->batch_results[1].valid);
    EXPECT_EQ(l.session->batch_results[2].text, texts[2]);
  }
}

TEST(GigaamRun, ForgettingTheEncoderOutputLeavesTheNextRunAlone) {
  Loaded l;
  ASSERT_NO_FATAL_FAILURE(open(&l, write_model("forget.gguf", {}, 8)));
  // The family's own run keeps the encoder output until the next run (the library's entry lets
  // it go with the compute context).
  const std::vector<float> pcm = chirp(9000);
  ASSERT_EQ(l.m()->ops->run(l.session, pcm.data(), 9000, nullptr), VOCRIN_STATUS_OK);
  const std::string first = l.session->text;
  const auto tokens = token_spans(l.session->tokens);
  ASSERT_NE(l.s()->encoder_out, nullptr);
  // 9000 samples give 55 feature frames, which the two halvings take to 28 and then 14.
  EXPECT_EQ(l.s()->encoder_out->ne[0], 14) << "enc.out is (T', d)";
  l.session->forget_encoder_output();
  EXPECT_EQ(l.s()->encoder_out, nullptr);
  l.session->reset_result();
  // With no encoder output kept, this run has to compute it afresh, and text and times must come
  // out the same.
  ASSERT_EQ(l.m()->ops->run(l.session, pcm.data(), 9000, nullptr), VOCRIN_STATUS_OK);
  EXPECT_EQ(l.session->text, first);
  EXPECT_EQ(token_spans(l.session->tokens), tokens);
}

TEST(GigaamRun, AudioBeyondTwentyFiveSecondsWarns) {
  Loaded l;
  ASSERT_NO_FATAL_FAILURE(open(&l, write_model("long.gguf")));
  // At 16 kHz 400000 samples are exactly 25 s and pass silently. Sixteen more add one millisecond,
  // which is enough for the warning although the message still prints 25.0 s.
  for (const auto& [n, warns] : {std::pair{400000, false}, std::pair{400016, true}}) {
    const std::vector<float> pcm = chirp(n);
    vocrin_test::LogCapture log;
    // Long audio is only warned about: the run itself still succeeds.
    ASSERT_EQ(vocrin_run(l.session, pcm.data(), n, nullptr), VOCRIN_STATUS_OK);
    EXPECT_EQ(log.contains("gigaam run: audio is 25.0 s, beyond the ~25 s window this model was trained on; "
                           "transcription may be degraded. Split long audio into <=25 s segments. See "
                           "vocrin_capabilities.max_audio_ms."),
              warns)
        << n;
  }
}

TEST(GigaamRun, RefusalsAndAModelWithoutBlocks) {
  Loaded l;
  ASSERT_NO_FATAL_FAILURE(open(&l, write_model("refuse.gguf")));
  // One sample short of the 320 a single window needs, so there is no frame to compute.
  const std::vector<float> pcm = chirp(319);
  EXPECT_EQ(vocrin_run(l.session, pcm.data(), 319, nullptr), VOCRIN_STATUS_INVALID_ARGUMENT) << "under one window";
  Geometry none;
  // A model without blocks still loads; the error comes only when a run looks for the encoder's
  // output.
  none.layers = 0;
  Loaded z;
  ASSERT_NO_FATAL_FAILURE(open(&z, write_model("no_blocks.gguf", none)));
  const std::vector<float> a = chirp(8000), b = chirp(6000);
  vocrin_test::LogCapture log;
  EXPECT_EQ(vocrin_run(z.session, a.data(), 8000, nullptr), VOCRIN_STATUS_GGUF_LOAD_ERROR);
  EXPECT_TRUE(log.contains("gigaam: rnnt.encoded missing"));
  const std::vector<const float*> ptrs{a.data(), b.data()};
  const std::vector<int32_t> counts{8000, 6000};
  // Here the whole batch fails with the same status as the single run, unlike a batch with one
  // null utterance.
  EXPECT_EQ(z.m()->ops->run_batch(z.session, ptrs.data(), counts.data(), 2, nullptr), VOCRIN_STATUS_GGUF_LOAD_ERROR);
  vocrin_model foreign;  // a model of no family: its table is not GigaAM's
  vocrin_session* other = nullptr;
  EXPECT_EQ(ga::init_context(&foreign, nullptr, &other), VOCRIN_STATUS_INVALID_ARGUMENT);
  // A refused call leaves the caller's pointer null, so there is no session to free.
  EXPECT_EQ(other, nullptr);
}

}  // namespace
