// The Granite 5 CTC family on tiny random models: the load's checks and their messages, the
// stacked features, the encoder (levels, block attention, subsampling, self-conditioning) against
// the torch reference, greedy CTC with probabilities, the text and its segment, and the batch.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "core/graph/blocks/granite.h"
#include "ggml_ext/linear.h"
#include "granite_speech5_ctc/tiny_granite5_ctc.h"
#include "kit/kit.h"
#include "test_family.h"
#include "kit/load_refused.h"

namespace {

using namespace granite5_ctc_test;
namespace gc = vocrin::granite5_ctc;
namespace key = vocrin::granite5_ctc::key;

using BadFile = vocrin_kit::BadFile<Geometry, KeyEdit>;

TEST(Granite5CtcLoad, EveryCheckRefusesItsFileWithItsMessage) {
  // These faults lie in the geometry, so the keys and the weights of the file agree with each
  // other; the other rows damage a single key or tensor of a good file.
  Geometry out_of_range, even, wide_context;
  out_of_range.subsample = {3, 1};
  even.kernel = 4;
  wide_context.context = 7;  // rows up to 5 + 6, past the table's 2 x 5 + 1
  // Each helper returns an edit that replaces one key with a value of the given type. Writing a
  // string where a list belongs gives the "wrong type" row.
  auto u = [](const char* k, uint32_t v) { return [k, v](gguf_context* g) { gguf_set_val_u32(g, k, v); }; };
  auto str = [](const char* k, const char* v) { return [k, v](gguf_context* g) { gguf_set_val_str(g, k, v); }; };
  // A row holds a name, the geometry, the key edit, the tensors to leave out and the exact
  // message. The feature counts follow from 8 mels: x 2 for the deltas and x 2 for stacking makes
  // 32, and 16 without deltas. In the "position rows" case context 7 needs offsets up to 6, hence
  // the lower bound of 6 in its message.
  const BadFile cases[] = {
      {"missing", {}, [](gguf_context* g) { gguf_remove_key(g, key::kBlankId); }, {},
       "granite5_ctc: required KV \"stt.granite5_ctc.blank_id\" missing or wrong type"},
      {"list type", {}, str(key::kSubsampleLayers, "1"), {},
       "granite5_ctc: stt.granite5_ctc.encoder.subsample_layers has wrong type"},
      {"list range", out_of_range, {}, {}, "granite5_ctc: subsample_layers entry 3 out of range [0, 3)"},
      {"normalize", {}, str(key::kFrontendNormalize, "per_feature"), {},
       "granite5_ctc: unsupported frontend normalize \"per_feature\" (only \"per_utterance\")"},
      {"window", {}, str(key::kFrontendWindow, "hann"), {},
       "granite5_ctc: unsupported frontend window \"hann\" (only \"hann_periodic\")"},
      {"mel norm", {}, str(key::kFrontendMelNorm, "slaney"), {},
       "granite5_ctc: unsupported frontend mel_norm \"slaney\" (only \"htk\")"},
      {"stack", {}, u(key::kFrontendStackFactor, 3), {}, "granite5_ctc: unsupported frontend stack_factor 3 (only 2)"},
      {"delta window", {}, u(key::kFrontendDeltaWinLength, 5), {},
       "granite5_ctc: unsupported frontend delta_win_length 5 (only 3; the host delta kernel is the win_length=3 "
       "special case)"},
      {"input", {}, u(key::kInputDim, 30), {},
       "granite5_ctc: frontend produces 32 features (8 mel x 2 delta x 2 stack) but encoder.input_dim is 30"},
      {"no deltas", {}, [](gguf_context* g) { gguf_set_val_bool(g, key::kFrontendDeltas, false); }, {},
       "granite5_ctc: frontend produces 16 features (8 mel x 1 delta x 2 stack) but encoder.input_dim is 32"},
      {"even kernel", even, {}, {}, "granite5_ctc: conv_kernel_size 4 is even; SAME padding requires an odd kernel"},
      {"context", {}, u(key::kContextSize, 0), {}, "granite5_ctc: context_size must be positive, got 0"},
      {"self cond", {}, u(key::kSelfCondLayer, 4), {}, "granite5_ctc: self_cond_layer 4 out of range [0, 3]"},
      {"position rows", wide_context, {}, {},
       "granite5_ctc: stt.granite5_ctc.encoder.max_pos_emb=5 is outside [6, 1048576]"},
      {"tensor", {}, {}, {"enc.blocks.2.conv.bn.running_mean"},
       "granite5_ctc: missing tensor \"enc.blocks.2.conv.bn.running_mean\""},
  };
  // The lambda keeps the default arguments of write_model, which a function pointer would lose.
  vocrin_kit::expect_refused(cases, "bad_", [](const auto&... a) { return write_model(a...); });
}

TEST(Granite5CtcLoad, DefaultsAndCapabilities) {
  Geometry g;
  g.subsample = {2, 0};  // unsorted in the file
  Loaded l;
  // A failed ASSERT inside a helper returns only from that helper; this wrapper ends the test too,
  // before an unloaded model is used.
  ASSERT_NO_FATAL_FAILURE(open(&l, write_model("defaults.gguf", g)));
  const gc::HParams& hp = l.m()->hparams;
  // The loader sorts the list, whatever its order in the file.
  EXPECT_EQ(hp.subsample_layers, (std::vector<int32_t>{0, 2}));
  EXPECT_EQ(hp.pad_mode, "reflect");
  EXPECT_EQ(hp.mel_norm, "htk");
  EXPECT_TRUE(hp.deltas);
  EXPECT_STREQ(vocrin_model_variant_string(l.model), "granite-speech-5.0-470m-turboctc");
  vocrin_capabilities caps;
  vocrin_capabilities_init(&caps);
  ASSERT_EQ(vocrin_model_get_capabilities(l.model, &caps), VOCRIN_STATUS_OK);
  EXPECT_EQ(caps.sample_rate, 16000);
  EXPECT_EQ(caps.translate, 0);
  EXPECT_EQ(vocrin_model_supports(l.model, VOCRIN_FEATURE_FAMILY_3), 1);
  // The fold: scale = w / sqrt(var + 1e-5), shift = b - mean x scale.
  const gc::BlockWeights& b = l.m()->weights.blocks[1];
  std::vector<float> w(64), bias(64), mean(64), var(64), scale(64), shift(64);
  for (auto [t, v] : {std::pair{b.bn_w, &w}, std::pair{b.bn_b, &bias}, std::pair{b.bn_mean, &mean},
                      std::pair{b.bn_var, &var}, std::pair{b.bn_scale, &scale}, std::pair{b.bn_shift, &shift}})
    ggml_backend_tensor_get(t, v->data(), 0, 64 * 4);
  // Batch norm computes (x - mean) / sqrt(var + eps) x w + b, which is x x scale + shift. With w =
  // 2, var = 4, mean = 3 and b = 1 the scale is about 1 and the shift about -2. The folded tensors
  // must agree with the four they were made from in every channel.
  for (int c = 0; c < 64; ++c) {
    const float s = w[size_t(c)] / std::sqrt(var[size_t(c)] + 1e-5f);
    EXPECT_FLOAT_EQ(scale[size_t(c)], s);
    EXPECT_FLOAT_EQ(shift[size_t(c)], bias[size_t(c)] - mean[size_t(c)] * s);
  }
}

TEST(Granite5CtcFeatures, FramesRoundUpToPairsAndShortClipsFail) {
  Loaded l;
  ASSERT_NO_FATAL_FAILURE(open(&l, write_model("features.gguf")));
  const gc::HParams& hp = l.m()->hparams;
  // A hop of 160 samples gives one frame, and two frames make one encoder frame, with an odd last
  // frame rounded up: 480 samples are 3 frames and so 2 pairs, 16000 are 100 frames and 50 pairs.
  // With 159 samples there is no frame at all.
  const struct {
    int n;
    vocrin_status st;
    int T_enc;
  } cases[] = {{159, VOCRIN_STATUS_INVALID_ARGUMENT, 0}, {160, VOCRIN_STATUS_OK, 1}, {480, VOCRIN_STATUS_OK, 2},
               {640, VOCRIN_STATUS_OK, 2},              {16000, VOCRIN_STATUS_OK, 50}};
  for (const auto& c : cases) {
    const std::vector<float> pcm = chirp(c.n);
    std::vector<float> out;
    int T = 0;
    // On failure T and the output must still be as they were set up, 0 and empty, which the two
    // checks below confirm.
    EXPECT_EQ(gc::compute_features(*l.m()->frontend, hp, pcm.data(), c.n, 2, &out, &T), c.st) << c.n;
    EXPECT_EQ(T, c.T_enc) << c.n;
    // Each encoder frame has 32 values: 8 mels x 2 for deltas x 2 stacked frames.
    EXPECT_EQ(out.size(), size_t(c.T_enc) * 32) << c.n;
  }
  vocrin_test::LogCapture log;
  const std::vector<float> pcm = chirp(100);
  // Too short for a single hop, so the run already stops at the features and the encoder is not
  // reached.
  EXPECT_EQ(vocrin_run(l.session, pcm.data(), 100, nullptr), VOCRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_TRUE(log.contains("granite5_ctc run: frontend failed on 100 samples (0.01 s) — the clip is too short to "
                           "produce an encoder frame."));
  // One hop: one stacked frame, which collapses at the first subsampling block.
  const std::vector<float> hop = chirp(160);
  // Here the features succeed and the encoder refuses: halving one frame leaves 0. The run
  // therefore ends with another status than the clip above.
  EXPECT_EQ(vocrin_run(l.session, hop.data(), 160, nullptr), VOCRIN_STATUS_GGUF_LOAD_ERROR);
  EXPECT_TRUE(log.contains(
      "granite5_ctc encoder: audio too short — the sequence collapses to 0 frames at subsampling block 1 (T_enc=1)"));
}

TEST(Granite5CtcFeatures, DeltasAndStackingOfTheKit) {
  // Two mels over four frames: band 0 = 0, 1, 4, 9; band 1 = 5, 5, 5, 5.
  const std::vector<float> x{0, 1, 4, 9, 5, 5, 5, 5};
  // The input is ordered band by band, the output frame by frame. A delta is half the difference
  // of the two neighbours: for band 0 at frame 1 it is (4 - 0) / 2 = 2. At the edges the frame
  // itself stands in for the missing neighbour, which gives (1 - 0) / 2 = 0.5 and (9 - 4) / 2 =
  // 2.5. Stacking by 2 only joins neighbouring rows, so the flat order stays the same.
  const std::vector<float> got = vocrin::granite_conformer::stack_frames(x, 2, 4, 2, true);
  // Frame t: [x0, x1, d0, d1]; deltas with replicated edges: 0.5, 2, 4, 2.5.
  EXPECT_EQ(got, (std::vector<float>{0, 5, 0.5f, 0, 1, 5, 2, 0, 4, 5, 4, 0, 9, 5, 2.5f, 0}));
  EXPECT_EQ(vocrin::granite_conformer::stack_frames(x, 2, 4, 2, false), (std::vector<float>{0, 5, 1, 5, 4, 5, 9, 5}));
}

// Writes the model once more together with the input features and the name of the wanted stage,
// for the torch reference to compute. Geometry and seed must be those of the loaded model, or the
// two sides would have different weights.
std::string write_case(const std::string& name, const Geometry& g, uint32_t seed, const std::vector<float>& feat,
                       int T, const char* stage) {
  vocrin_kit::ModelWriter w(seed);
  write_keys(w, g);
  write_weights(w, g);
  w.set_str("kit.block", "granite5_ctc.network");
  w.set_str("cfg.stage", stage);
  // The first dimension is the one that runs fastest in ggml, so each of the T rows holds the 4 x
  // num_mels values of one frame.
  w.add_values("in.feat", {g.num_mels * 4, T}, feat);
  const std::string path = vocrin_kit::temp_file(name);
  return w.write(path) ? path : std::string();
}

// Computes one named intermediate result with the weights of the loaded model. The first callback
// builds the graph and picks the tensor, the second fills the inputs once they have memory.
std::vector<float> stage_of(const Loaded& l, int T, const std::vector<float>& feat, const char* stage) {
  gc::EncoderGraph eg;
  return vocrin_kit::compute(
      [&](ggml_context* ctx, ggml_cgraph*) -> ggml_tensor* {
        gc::build_encoder_graph(&eg, ctx, l.m()->weights, l.m()->hparams, T, {});
        // The logits are not looked up among the stages but come from their own field of the
        // graph.
        if (std::string(stage) == "enc.ctc_logits") return eg.logits;
        for (const auto& [n, t] : eg.stages)
          if (n == stage) return t;
        return nullptr;
      },
      [&] {
        const gc::HParams& hp = l.m()->hparams;
        ggml_backend_tensor_set(eg.mel, feat.data(), 0, feat.size() * 4);
        const auto rows = vocrin::granite_conformer::position_rows(hp.context_size, hp.max_pos_emb);
        // Only inputs that the chosen stage depends on receive a buffer. An early stage such as
        // the input projection uses no position rows, and writing to a tensor without a buffer
        // would abort.
        if (eg.pos_rows->buffer != nullptr) ggml_backend_tensor_set(eg.pos_rows, rows.data(), 0, rows.size() * 4);
        // Each level has its own length and number of blocks, since subsampling shortens the
        // sequence, so each needs its own mask.
        for (const gc::Level& lv : eg.levels) {
          const auto pad = vocrin::granite_conformer::block_pad_mask(hp.context_size, lv.T, lv.blocks, {}, 1);
          if (lv.pad_mask->buffer != nullptr) ggml_backend_tensor_set(lv.pad_mask, pad.data(), 0, pad.size() * 4);
          if (lv.zero_pad != nullptr && lv.zero_pad->buffer != nullptr) {
            // The zeros have to be written out, because a newly allocated buffer holds no defined
            // values.
            const std::vector<float> z(size_t(ggml_nelements(lv.zero_pad)), 0.0f);
            ggml_backend_tensor_set(lv.zero_pad, z.data(), 0, z.size() * 4);
          }
        }
      });
}

TEST(Granite5CtcNetwork, EncoderMatchesTheTorchReference) {
  // Set before the model is opened and run, and in force until the end of the test.
  const vocrin_test::ScopedEnv packed("VOCRIN_PACKED_LINEAR", "1");
  // 13 stacked frames: levels of 13 (4 blocks, the last padded), then 6 after subsampling. From 32
  // frames on, the CPU takes the packed product for the input projection and the feed-forwards.
  const struct {
    // Two frames are stacked into one, so 26 hops give 13 frames and 80 hops give 40. The last row
    // is the one long enough for the packed product.
    int self_cond, samples, frames;
  } cases_of[] = {{2, 26 * 160, 13}, {3, 26 * 160, 13}, {2, 80 * 160, 40}};
  for (const auto& cs : cases_of) {
    const int self_cond = cs.self_cond;
    SCOPED_TRACE(testing::Message() << self_cond << " " << cs.frames);
    Geometry g;
    g.self_cond = self_cond;
    const uint32_t seed = 12;
    Loaded l;
    ASSERT_NO_FATAL_FAILURE(open(&l, write_model("gnet.gguf", g, seed)));
    const std::vector<float> pcm = chirp(cs.samples);
    ASSERT_EQ(vocrin_run(l.session, pcm.data(), int32_t(pcm.size()), nullptr), VOCRIN_STATUS_OK);
    // The reference gets the very features of this run, so a difference further down comes from
    // the network and not from the frontend.
    const std::vector<float> feat = l.s()->features;
    const int T = int(feat.size()) / 32;
    ASSERT_EQ(T, cs.frames);
    // Without this check the long case could pass on the ordinary product and leave the packed one
    // untested.
    if (T >= 32) EXPECT_GT(vocrin::ggml_ext::packed_weight_copies(), 0u) << "the run took the packed product";
    // Listed in the order of the network, so the first stage that fails shows where the results
    // part. The logits must stay last, because the final comparison takes cases.back().
    const char* stages[] = {"enc.input_linear.out", "enc.block.0.post_attn", "enc.block.1.post_conv",
                            "enc.block.2.out",      "enc.ctc.mid_injection", "enc.ctc_logits"};
    std::vector<std::string> cases;
    for (const char* st : stages)
      cases.push_back(write_case(std::string("gnet_") + st + ".case", g, seed, feat, T, st));
    ASSERT_TRUE(vocrin_kit::run_reference(cases));
    for (size_t i = 0; i < cases.size(); ++i)
      EXPECT_TRUE(vocrin_kit::all_close(stage_of(l, T, feat, stages[i]), vocrin_kit::read_reference(cases[i]),
                                        vocrin_kit::kF32Tolerance))
          << stages[i];
    // The stages above come from graphs built by the test; this compares what vocrin_run itself
    // left in the session.
    EXPECT_TRUE(vocrin_kit::all_close(l.s()->logits, vocrin_kit::read_reference(cases.back()), vocrin_kit::kF32Tolerance))
        << "the run's logits";
  }
}

TEST(Granite5CtcNetwork, SelfConditioningSitsAfterItsBlock) {
  // The layer is counted from 1 and 0 turns the injection off: value 1 puts it after block 0,
  // value 3 after block 2.
  for (const auto& [cond, after] : {std::pair{0, -1}, std::pair{1, 0}, std::pair{3, 2}}) {
    Geometry g;
    g.self_cond = cond;
    Loaded l;
    ASSERT_NO_FATAL_FAILURE(open(&l, write_model("cond.gguf", g)));
    // With no_alloc set, the 64 MiB hold only tensor descriptions. The test looks at the shape of
    // the graph and computes nothing.
    ggml_init_params p{size_t(64) << 20, nullptr, true};
    ggml_context* ctx = ggml_init(p);
    gc::EncoderGraph eg;
    gc::build_encoder_graph(&eg, ctx, l.m()->weights, l.m()->hparams, 9, {});
    std::vector<std::string> names;
    for (const auto& [n, t] : eg.stages) names.push_back(n);
    const auto inj = std::find(names.begin(), names.end(), "enc.ctc.mid_injection");
    if (after < 0) {
      EXPECT_EQ(inj, names.end());
    } else {
      // Has to be fatal, as the next line steps back from the iterator it found.
      ASSERT_NE(inj, names.end());
      // One other stage is recorded between the output of the block and the injection, hence two
      // steps back.
      EXPECT_EQ(*(inj - 2), "enc.block." + std::to_string(after) + ".out") << cond;
    }
    // Subsampling halves and rounds down, so 9 frames become 4, and the second level begins there.
    EXPECT_EQ(eg.T_out, 4);  // 9 frames, one subsampling block
    EXPECT_EQ(eg.levels.size(), 2u);
    ggml_free(ctx);
  }
}

// Token 0 is the blank. Equal neighbours merge into one token at their first frame, and a blank
// between them keeps them apart: 1 1 0 1 gives token 1 at frame 0 and again at frame 3.
TEST(Granite5CtcDecode, GreedyCtcWithProbabilities) {
  const int V = 4;
  const struct {
    std::vector<int> argmax;
    std::vector<int32_t> ids, frames;
  } cases[] = {
      {{1, 1, 0, 1}, {1, 1}, {0, 3}}, {{2, 2, 2}, {2}, {0}}, {{0, 0}, {}, {}}, {{3, 1, 3}, {3, 1, 3}, {0, 1, 2}}};
  for (const auto& c : cases) {
    std::vector<float> rows(c.argmax.size() * V, 0.0f);
    // The winner scores 2 and the other three 0, so its softmax probability is 1 / (1 + 3 x
    // exp(-2)), about 0.71, for each token in the table.
    for (size_t t = 0; t < c.argmax.size(); ++t) rows[t * V + size_t(c.argmax[t])] = 2.0f;
    std::vector<gc::CtcToken> out;
    gc::ctc_greedy(rows.data(), int(c.argmax.size()), V, 0, &out);
    std::vector<int32_t> ids, frames;
    for (const auto& t : out) {
      ids.push_back(t.id), frames.push_back(t.frame);
      EXPECT_FLOAT_EQ(t.p, float(1.0 / (1.0 + 3.0 * std::exp(-2.0))));
    }
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(frames, c.frames);
  }
  // The list starts with an old entry to show that the call clears it, even when there are no
  // scores to read.
  std::vector<gc::CtcToken> out{{1, 1.0f, 0}};
  gc::ctc_greedy(nullptr, 3, V, 0, &out);
  EXPECT_TRUE(out.empty());
  const std::vector<float> tie{1.0f, 1.0f};
  // The blank is 1 here, so the order shows in the result: if the later maximum won, the frame
  // would be blank and the list empty.
  gc::ctc_greedy(tie.data(), 1, 2, 1, &out);  // the first maximum wins
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].id, 0);
  EXPECT_FLOAT_EQ(out[0].p, 0.5f);
}

TEST(Granite5CtcDecode, WhitespaceIsNormalised) {
  // Runs of blanks, tabs and line ends shrink to one blank and vanish at both ends. Other control
  // characters such as \x01 and the bytes of UTF-8 letters stay as they are.
  const std::pair<const char*, const char*> cases[] = {
      {"  a \t b\r\n", "a b"}, {" \n\t ", ""}, {"x", "x"}, {"\x01 \xC3\xA9  z ", "\x01 \xC3\xA9 z"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(gc::normalize_whitespace(in), want) << in;
}

TEST(Granite5CtcRun, TheWordItsTokenAndItsSegment) {
  Loaded l;
  ASSERT_NO_FATAL_FAILURE(open(&l, write_word_model("word.gguf")));
  const std::vector<float> pcm = chirp(16000);
  ASSERT_EQ(vocrin_run(l.session, pcm.data(), 16000, nullptr), VOCRIN_STATUS_OK);
  EXPECT_STREQ(vocrin_full_text(l.session), "derizur");
  // The raw text keeps the leading blank of the token, while the public text above is trimmed.
  EXPECT_EQ(l.session->raw_text, " derizur");
  EXPECT_EQ(vocrin_returned_timestamp_kind(l.session), VOCRIN_TIMESTAMPS_NONE);
  ASSERT_EQ(l.session->tokens.size(), 1u);
  const vocrin::ResultToken& t = l.session->tokens[0];
  EXPECT_EQ(t.id, word_token());
  // Tokens carry no times in this family, which fits the timestamp kind of none; only the segment
  // spans the clip, 16000 samples at 16 kHz being 1000 ms.
  EXPECT_EQ(t.start_ms, 0);
  EXPECT_EQ(t.end_ms, 0);
  // The probability is stored as the bits of a float, so it is reinterpreted and not converted.
  EXPECT_GT(std::bit_cast<float>(t.aux), 0.99f);
  ASSERT_EQ(l.session->segments.size(), 1u);
  EXPECT_EQ(l.session->segments[0].text, "derizur");
  EXPECT_EQ(l.session->segments[0].end_ms, 1000);
  EXPECT_EQ(l.session->segments[0].n_tokens, 1);
  // Every frame blank: valid, empty, no segment.
  gc::assemble_result(l.session, l.m()->tok, {}, 500);
  // The session still held the word from the run above, so this also shows that old text, tokens
  // and segments are cleared. No speech is a valid result, not a failure.
  EXPECT_TRUE(l.session->valid);
  EXPECT_TRUE(l.session->text.empty() && l.session->segments.empty() && l.session->tokens.empty());
}

TEST(Granite5CtcBatch, ClipsOfDifferentLengthsGiveTheirOwnRuns) {
  Loaded l;
  ASSERT_NO_FATAL_FAILURE(open(&l, write_model("batch.gguf", {}, 8)));
  // Clips of 1000, 437.5 and 750 ms, the last a constant signal, so the batch has to cope with
  // unequal lengths.
  const std::vector<float> a = chirp(16000), b = chirp(7000), c(12000, 0.2f);
  const std::vector<const float*> ptrs{a.data(), b.data(), c.data()};
  const std::vector<int32_t> counts{16000, 7000, 12000};
  std::vector<std::string> texts;
  std::vector<std::vector<int32_t>> ids;
  // The single runs come first and supply the expected values. They are copied at once, since the
  // next run on the session replaces its text and tokens.
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_EQ(vocrin_run(l.session, ptrs[i], counts[i], nullptr), VOCRIN_STATUS_OK);
    texts.push_back(l.session->text);
    ids.emplace_back();
    for (const auto& t : l.session->tokens) ids.back().push_back(t.id);
  }
  // Comparing empty texts would prove nothing, so at least the first clip must yield some.
  EXPECT_FALSE(texts[0].empty());
  l.session->batch_results.clear();
  // Calls the batch function of the family directly, so the test clears the earlier results
  // itself, here and before the second batch.
  ASSERT_EQ(l.m()->ops->run_batch(l.session, ptrs.data(), counts.data(), 3, nullptr), VOCRIN_STATUS_OK);
  ASSERT_EQ(l.session->batch_results.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(l.session->batch_results[i].text, texts[i]) << i;
    std::vector<int32_t> got;
    for (const auto& t : l.session->batch_results[i].tokens) got.push_back(t.id);
    EXPECT_EQ(got, ids[i]) << i;
  }
  // A null clip fails alone: the call still returns OK, its slot stays in place with its own
  // status, and the clips on either side keep the texts of their single runs.
  const std::vector<const float*> with_null{a.data(), nullptr, c.data()};
  l.session->batch_results.clear();
  ASSERT_EQ(l.m()->ops->run_batch(l.session, with_null.data(), counts.data(), 3, nullptr), VOCRIN_STATUS_OK);
  ASSERT_EQ(l.session->batch_results.size(), 3u);
  EXPECT_EQ(l.session->batch_results[0].text, texts[0]);
  EXPECT_EQ(l.session->batch_results[1].status, VOCRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(l.session->batch_results[2].text, texts[2]);
}

}  // namespace
