// The MedASR family on tiny random models: the load's checks and their messages, the frame
// duration, the batch-norm fold, the encoder against the torch reference, greedy CTC with its
// token times, and the shortest inputs.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "core/graph/tap.h"
#include "kit/kit.h"
#include "medasr/tiny_medasr.h"
#include "test_family.h"
#include "kit/load_refused.h"

namespace {

using namespace medasr_test;
namespace ma = vocrin::medasr;
namespace key = vocrin::medasr::key;

using BadFile = vocrin_kit::BadFile<Geometry, KeyEdit>;

// Each case is a label, a geometry, an edit of the finished keys, the tensors to leave out and the
// expected message. The edit runs after write_keys has set its values, so it overrides one value
// in an otherwise loadable file. Numbers in the messages come from Geometry's defaults: 16 mel
// bins, a vocabulary of 39 tokens (last valid id 38) and an FFT of 512 that bounds the window.
TEST(MedAsrLoad, EveryCheckRefusesItsFileWithItsMessage) {
  Geometry three_heads;
  // 32 % 3 is 2, so the hidden width does not split into equal heads.
  three_heads.heads = 3;
  const BadFile cases[] = {
      {"stride 3", {}, [](gguf_context* g) { gguf_set_val_u32(g, key::kSubStride, 3); }, {},
       "medasr: unsupported subsampling shape (n_layers=2, stride=3) — only 2 stride-2 convs implemented"},
      {"one layer", {}, [](gguf_context* g) { gguf_set_val_u32(g, key::kSubNLayers, 1); }, {},
       "medasr: unsupported subsampling shape (n_layers=1, stride=2) — only 2 stride-2 convs implemented"},
      {"heads", three_heads, {}, {}, "medasr: invariant hidden % n_heads != 0 (hidden=32, n_heads=3)"},
      {"rope", {}, [](gguf_context* g) { gguf_set_val_str(g, key::kRopeType, "yarn"); }, {},
       "medasr: unsupported rope_type=yarn (expected default)"},
      {"missing key", {}, [](gguf_context* g) { gguf_remove_key(g, key::kBlankId); }, {},
       "medasr: required KV \"stt.medasr.ctc.blank_id\" missing or wrong type"},
      {"float type", {}, [](gguf_context* g) { gguf_set_val_u32(g, key::kFfResidualW1, 1); }, {},
       "medasr: required KV \"stt.medasr.encoder.ff_residual_w1\" missing or wrong type"},
      {"mel bins", {}, [](gguf_context* g) { gguf_set_val_u32(g, key::kNumMelBins, 20); }, {},
       "medasr: stt.medasr.encoder.num_mel_bins=20 differs from stt.frontend.num_mels=16"},
      {"blank", {}, [](gguf_context* g) { gguf_set_val_u32(g, key::kBlankId, 100); }, {},
       "medasr: stt.medasr.ctc.blank_id=100 is outside [0, 38]"},
      {"window", {}, [](gguf_context* g) { gguf_set_val_u32(g, key::kFrontendWinLength, 600); }, {},
       "medasr: stt.frontend.win_length=600 is outside [1, 512]"},
      {"batch norm", {}, {}, {"enc.blocks.1.conv_bn.running_var"},
       "medasr: missing tensor \"enc.blocks.1.conv_bn.running_var\""},
  };
  // The generic lambda hands on whatever arguments expect_refused supplies, which keeps
  // write_model's default arguments usable; a plain function pointer would lose them.
  vocrin_kit::expect_refused(cases, "bad_", [](const auto&... a) { return write_model(a...); });
}

// Checks the two durations first through the public capabilities of a loaded model, then directly
// on bare Hparams, which reach values that the load refuses, such as one layer or a stride of 0.
TEST(MedAsrLoad, FrameDurationAndAudioLength) {
  Loaded l;
  ASSERT_NO_FATAL_FAILURE(open(&l, write_model("caps.gguf")));
  vocrin_capabilities caps;
  vocrin_capabilities_init(&caps);
  ASSERT_EQ(vocrin_model_get_capabilities(l.model, &caps), VOCRIN_STATUS_OK);
  // A hop of 160 samples at 16 kHz is 10 ms, two stride-2 convolutions make that 40 ms per encoder
  // frame, and 4096 positions of 40 ms are 163840 ms.
  EXPECT_EQ(caps.max_audio_ms, 163840);
  EXPECT_EQ(caps.timestamps, VOCRIN_TIMESTAMPS_TOKEN);
  EXPECT_STREQ(vocrin_model_variant_string(l.model), "medasr");
  const struct {
    int hop, stride, layers, rate, max_pos;
    int64_t frame, audio;
  } cases[] = {
      {160, 2, 2, 16000, 4096, 40, 163840}, {320, 2, 2, 16000, 100, 80, 8000}, {160, 0, 2, 16000, 10, 40, 400},
      {160, 2, 1, 8000, 10, 40, 400},       {0, 2, 2, 16000, 10, 0, 0},        {160, 2, 2, 16000, 0, 40, 0},
  };
  // Expected values follow hop / rate * stride^layers: 320 samples are 20 ms, times 4 is 80 ms,
  // and 100 positions give 8000 ms. One layer at 8 kHz is 20 ms times 2. A stride of 0 must give
  // the same 40 ms as a stride of 2, a hop of 0 gives 0 for both results, and 0 positions give a
  // length of 0 with the frame still at 40.
  for (const auto& c : cases) {
    ma::Hparams hp;
    hp.hop_length = c.hop, hp.sub_stride = c.stride, hp.sub_n_layers = c.layers, hp.sample_rate = c.rate;
    hp.max_pos_emb = c.max_pos;
    EXPECT_EQ(ma::frame_ms(hp), c.frame) << c.hop << " " << c.stride << " " << c.layers;
    EXPECT_EQ(ma::max_audio_ms(hp), c.audio) << c.hop << " " << c.stride << " " << c.layers;
  }
}

// A token is reported at the first frame of its run. In 5 5 0 5 2 7 the first two 5s merge at
// frame 0, the blank lets the 5 at frame 3 count again, and the control id 2 is dropped. Ids 1 to
// 3 give no output but still end a run, so 6 3 6 yields two 6s, at frames 0 and 2.
TEST(MedAsrCtc, BlankRepeatsAndControlIds) {
  const struct {
    std::vector<int> argmax;
    std::vector<int32_t> ids, frames;
  } cases[] = {
      {{5, 5, 0, 5, 2, 7}, {5, 5, 7}, {0, 3, 5}},
      {{0, 0, 0}, {}, {}},
      {{1, 2, 3, 3, 9}, {9}, {4}},
      {{6, 3, 6}, {6, 6}, {0, 2}},
  };
  const int V = 10;
  for (const auto& c : cases) {
    // One row of V scores per frame, with -1 everywhere but the wanted id, so the argmax of a row
    // has no ties.
    std::vector<float> rows(c.argmax.size() * V, -1.0f);
    for (size_t t = 0; t < c.argmax.size(); ++t) rows[t * V + size_t(c.argmax[t])] = 1.0f;
    std::vector<int32_t> ids, frames;
    ma::ctc_greedy(rows.data(), V, int(c.argmax.size()), 0, &ids, &frames);
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(frames, c.frames);
  }
}

// The window is 400 samples, the hop 160 and there is no padding, so 399 samples hold no mel frame
// and 400 hold one. 1359 samples give 1 + 959 / 160 = 6 frames, and 1360 give 7, the fewest that
// leave an encoder frame.
TEST(MedAsrRun, TheShortestInputs) {
  Loaded l;
  ASSERT_NO_FATAL_FAILURE(open(&l, write_model("short.gguf")));
  const struct {
    int samples;
    vocrin_status want;
  } cases[] = {{399, VOCRIN_STATUS_INVALID_ARGUMENT}, {400, VOCRIN_STATUS_GGUF_LOAD_ERROR},
               {1359, VOCRIN_STATUS_GGUF_LOAD_ERROR}, {1360, VOCRIN_STATUS_OK}};
  for (const auto& c : cases) {
    const std::vector<float> pcm = chirp(c.samples);
    EXPECT_EQ(vocrin_run(l.session, pcm.data(), c.samples, nullptr), c.want) << c.samples;
  }
  // Each convolution of kernel 3 and stride 2 maps n frames to (n - 3) / 2 + 1: 7 becomes 3 and
  // then 1, while 6 becomes 2, too short for the second convolution.
  EXPECT_EQ(ma::encoder_length(l.m()->hparams, 7), 1);
  EXPECT_EQ(ma::encoder_length(l.m()->hparams, 6), 0);
}

// With constant_token set, the argmax is the same word on each frame whatever the audio, so the
// CTC collapse leaves one token at frame 0. Its end is one encoder frame after its start, not the
// end of the audio. The raw text keeps the leading space that the full text drops.
TEST(MedAsrRun, TokensCarryTheEncoderFrameTimes) {
  // A hop of 320 samples makes encoder frames of 80 ms.
  for (const auto& [hop, frame] : {std::pair{160, 40}, std::pair{320, 80}}) {
    SCOPED_TRACE(hop);
    Geometry g;
    g.constant_token = word_token();
    g.hop = hop;
    Loaded l;
    ASSERT_NO_FATAL_FAILURE(open(&l, write_model("times.gguf", g)));
    const std::vector<float> pcm = chirp(16000);
    ASSERT_EQ(vocrin_run(l.session, pcm.data(), 16000, nullptr), VOCRIN_STATUS_OK);
    EXPECT_STREQ(vocrin_full_text(l.session), "derizur");
    EXPECT_STREQ(vocrin_raw_text(l.session), " derizur");
    ASSERT_EQ(vocrin_n_tokens(l.session), 1) << "one token held over every frame";
    vocrin_token t;
    vocrin_token_init(&t);
    ASSERT_EQ(vocrin_get_token(l.session, 0, &t), VOCRIN_STATUS_OK);
    EXPECT_EQ(t.start_ms, 0);
    EXPECT_EQ(t.end_ms, frame);
    EXPECT_EQ(vocrin_returned_timestamp_kind(l.session), VOCRIN_TIMESTAMPS_TOKEN);
  }
}

// Scale nodes in the encoder graph of a model with the given residual weights.
int scale_nodes(const Geometry& g) {
  Loaded l;
  open(&l, write_model("scales.gguf", g));
  // The last field is no_alloc: the 64 MiB hold tensor and graph records, not tensor data.
  ggml_init_params p{size_t(64) << 20, nullptr, true};
  ggml_context* ctx = ggml_init(p);
  ma::EncoderGraph eg;
  ma::build_encoder_graph(&eg, ctx, l.m()->weights, l.m()->hparams, 50, "CPU", 1, false, true);
  int n = 0;
  for (int i = 0; eg.graph != nullptr && i < ggml_graph_n_nodes(eg.graph); ++i)
    n += ggml_graph_node(eg.graph, i)->op == GGML_OP_SCALE;
  // The graph's nodes live in ctx, so it is freed after the count.
  ggml_free(ctx);
  return n;
}

// A weight of 1 must add no node to the graph. Two blocks with two feed-forwards each give 4
// scales for ff_w1 = 0.5; a conv_w0 of 0.9 gives one per block, 2 in all.
TEST(MedAsrNetwork, ResidualWeightsOfOneAddNoScale) {
  Geometry ones;
  ones.ff_w1 = 1.0f;
  EXPECT_EQ(scale_nodes(ones), 0);
  Geometry half;  // ff_w1 0.5 in both feed-forwards of both blocks
  EXPECT_EQ(scale_nodes(half), 4);
  Geometry conv;
  conv.ff_w1 = 1.0f;
  conv.conv_w0 = 0.9f;
  EXPECT_EQ(scale_nodes(conv), 2);
}

// Writes the same keys and weights as write_model, plus the mel input and the name of the stage to
// compare. Geometry and seed must equal those of the loaded model, or the reference works on other
// weights. Returns an empty path when the write fails.
std::string write_case(const std::string& name, const Geometry& g, uint32_t seed, const std::vector<float>& mel, int F,
                       const char* stage) {
  vocrin_kit::ModelWriter w(seed);
  write_keys(w, g);
  write_weights(w, g);
  w.set_str("kit.block", "medasr.network");
  w.set_str("cfg.stage", stage);
  w.add_values("in.mel", {g.num_mels, F}, mel);
  const std::string path = vocrin_kit::temp_file(name);
  return w.write(path) ? path : std::string();
}

// A normal run supplies the mel features and logits. The reference then computes each stage from
// those same features, so a difference points to the network and not to the frontend, and the
// stage list shows how far the two agree.
TEST(MedAsrNetwork, EncoderMatchesTheTorchReference) {
  const struct {
    const char* label;
    ggml_type type;
    vocrin_kit::Tolerance tol;
    int kernel;
  } variants[] = {{"f32_even", GGML_TYPE_F32, vocrin_kit::kF32Tolerance, 4},
                  {"f32_odd", GGML_TYPE_F32, vocrin_kit::kF32Tolerance, 5},
                  {"f16", GGML_TYPE_F16, vocrin_kit::kF16Tolerance, 4}};
  for (const auto& v : variants) {
    SCOPED_TRACE(v.label);
    Geometry g;
    g.matrix_type = v.type;
    // An even kernel cannot be padded equally on both sides and an odd one can, hence the variants
    // with 4 and 5.
    g.conv_kernel = v.kernel;
    g.zero_variance = true;
    const uint32_t seed = 8;
    Loaded l;
    ASSERT_NO_FATAL_FAILURE(open(&l, write_model(std::string("net_") + v.label + ".gguf", g, seed)));
    // The fold is weight / sqrt(variance + 1e-5), so a variance of 0 gives a finite factor of
    // about 316 times the weight.
    EXPECT_FLOAT_EQ(l.m()->weights.bn_scale[0][0], 1.0f * 0.0f + [&] {
      std::vector<float> w(size_t(g.hidden));
      ggml_backend_tensor_get(l.m()->weights.blocks[0].bn_w, w.data(), 0, w.size() * 4);
      return w[0] / std::sqrt(1e-5f);
    }()) << "a variance of 0 divides by the square root of the epsilon";
    const std::vector<float> pcm = chirp(12000);
    ASSERT_EQ(vocrin_run(l.session, pcm.data(), 12000, nullptr), VOCRIN_STATUS_OK);
    const int F = int(l.s()->features.size()) / g.num_mels;
    // 1 + (12000 - 400) / 160, rounded down, is 73 frames.
    ASSERT_EQ(F, 73);
    // The logits must stay last: the check after the loop compares the run's own logits with
    // cases.back().
    const char* stages[] = {"enc.subsampling.out", "enc.block.0.post_ff1", "enc.block.0.post_attn",
                            "enc.block.0.post_conv", "enc.block.0.post_ff2", "enc.block.1.out",
                            "enc.ctc_logits.raw"};
    std::vector<std::string> cases;
    for (const char* st : stages)
      cases.push_back(write_case(std::string("net_") + v.label + "_" + st + ".case", g, seed, l.s()->features, F, st));
    ASSERT_TRUE(vocrin_kit::run_reference(cases));
    for (size_t i = 0; i < cases.size(); ++i) {
      ma::EncoderGraph eg;
      vocrin::graph::TapList taps;
      const std::vector<float> got = vocrin_kit::compute(
          [&](ggml_context* ctx, ggml_cgraph*) {
            ma::build_encoder_graph(&eg, ctx, l.m()->weights, l.m()->hparams, F, "CPU", 1, false, true, taps.tap());
            return taps.find(stages[i]);
          },
          [&] {
            ggml_backend_tensor_set(eg.mel, l.s()->features.data(), 0, l.s()->features.size() * 4);
            // A stage ahead of the first attention does not depend on the positions, so they get
            // no buffer and writing to them would fail.
            if (eg.positions != nullptr && eg.positions->buffer != nullptr) {
              std::vector<int32_t> pos(size_t(eg.T_enc));
              for (int t = 0; t < eg.T_enc; ++t) pos[size_t(t)] = t;
              ggml_backend_tensor_set(eg.positions, pos.data(), 0, pos.size() * 4);
            }
            for (size_t b = 0; b < eg.bn_scale.size(); ++b) {
              // The same holds for a block's batch-norm inputs when the stage lies before its
              // convolution, as with block 1 for the stages of block 0.
              if (eg.bn_scale[b]->buffer == nullptr) continue;
              ggml_backend_tensor_set(eg.bn_scale[b], l.m()->weights.bn_scale[b].data(), 0, size_t(g.hidden) * 4);
              ggml_backend_tensor_set(eg.bn_shift[b], l.m()->weights.bn_shift[b].data(), 0, size_t(g.hidden) * 4);
            }
          });
      EXPECT_TRUE(vocrin_kit::all_close(got, vocrin_kit::read_reference(cases[i]), v.tol)) << stages[i];
    }
    EXPECT_TRUE(vocrin_kit::all_close(l.s()->logits, vocrin_kit::read_reference(cases.back()), v.tol))
        << "the run's logits";
  }
}

// The single runs set the expected texts and start times, and the batch must reproduce them. The
// inputs give 23, 9 and 17 encoder frames, so a result that depended on its neighbours' lengths
// could show up here.
TEST(MedAsrBatch, UtterancesOfDifferentLengthsGiveTheirOwnRuns) {
  Loaded l;
  ASSERT_NO_FATAL_FAILURE(open(&l, write_model("batch.gguf", {}, 8)));
  const std::vector<float> a = chirp(16000), b = chirp(7000), c(12000, 0.2f);
  const std::vector<const float*> ptrs{a.data(), b.data(), c.data()};
  const std::vector<int32_t> counts{16000, 7000, 12000};
  std::vector<std::string> texts;
  std::vector<std::vector<int64_t>> starts;
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_EQ(vocrin_run(l.session, ptrs[i], counts[i], nullptr), VOCRIN_STATUS_OK);
    texts.push_back(l.session->text);
    starts.emplace_back();
    for (const auto& t : l.session->tokens) starts.back().push_back(t.start_ms);
  }
  // run_batch is called directly through the model's ops, so the list is emptied first for the
  // size check to count this batch alone.
  l.session->batch_results.clear();
  ASSERT_EQ(l.m()->ops->run_batch(l.session, ptrs.data(), counts.data(), 3, nullptr), VOCRIN_STATUS_OK);
  ASSERT_EQ(l.session->batch_results.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(l.session->batch_results[i].text, texts[i]) << i;
    std::vector<int64_t> got;
    for (const auto& t : l.session->batch_results[i].tokens) got.push_back(t.start_ms);
    EXPECT_EQ(got, starts[i]) << i;
  }
}

}  // namespace

namespace {

// Q8_0 matrices (the subsampler's last dense layer converted to F32 in the graph) give nearly
// the logits of the F32 model they were made from.
TEST(MedAsrNetwork, QuantizedMatricesFollowTheF32Model) {
  Geometry g;
  g.sub_channels = 32;  // whole Q8_0 blocks per row
  // A Q8_0 block holds 32 values; rows of the default 16 bins or 24 channels would not fill one.
  g.num_mels = 32;
  Geometry q = g;
  q.matrix_type = GGML_TYPE_Q8_0;
  Loaded f32, q8;
  ASSERT_NO_FATAL_FAILURE(open(&f32, write_model("f32.gguf", g, 8)));
  ASSERT_NO_FATAL_FAILURE(open(&q8, write_model("q8.gguf", q, 8)));
  // Without these two checks a loader that turned the matrices into F32 would pass, as the test
  // would compare F32 with F32.
  ASSERT_EQ(q8.m()->weights.blocks[0].ff1_up->type, GGML_TYPE_Q8_0);
  ASSERT_EQ(q8.m()->weights.dense1_w->type, GGML_TYPE_Q8_0);
  const std::vector<float> pcm = chirp(16000);
  ASSERT_EQ(vocrin_run(f32.session, pcm.data(), 16000, nullptr), VOCRIN_STATUS_OK);
  ASSERT_EQ(vocrin_run(q8.session, pcm.data(), 16000, nullptr), VOCRIN_STATUS_OK);
  EXPECT_TRUE(vocrin_kit::all_close(q8.s()->logits, f32.s()->logits, {0.1, 0.05}));
}

}  // namespace
