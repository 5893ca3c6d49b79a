// The GigaAM family on tiny random models: the load's checks and their messages, the front end
// against numpy, the encoder against the torch reference, both heads (the LSTM step against
// torch.nn.LSTMCell, the chunked transducer against a frame-by-frame search), token times, the
// batched run with its masks, and the runs' refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/graph/tap.h"
#include "ggml_ext/linear.h"
#include "gigaam/tiny_gigaam.h"
#include "kit/kit.h"
#include "test_family.h"
#include "kit/load_refused.h"

namespace {

using namespace gigaam_test;
namespace ga = vocrin::gigaam;
namespace key = vocrin::gigaam::key;

using BadFile = vocrin_kit::BadFile<Geometry, KeyEdit>;

// The default Geometry carries a CTC head. The predictor and joint sizes already have defaults, so
// switching the head is enough for a loadable transducer.
Geometry rnnt_geometry() {
  Geometry g;
  g.head = HeadKind::rnnt;
  return g;
}

// Each case spoils one thing in an otherwise loadable file and expects the message in its last
// field. A key edit runs after write_keys has stored its values, so it can replace a value, change
// its type or remove it.
TEST(GigaamLoad, EveryCheckRefusesItsFileWithItsMessage) {
  // These two faults go through Geometry instead of a key edit. With conv_kernel 4 the tensors are
  // written for that kernel too, so key and shapes agree and the parity check is left to refuse
  // the file. The head count shapes no tensor, so 0 still writes.
  Geometry no_heads, even, rnnt = rnnt_geometry();
  no_heads.heads = 0;
  even.conv_kernel = 4;
  // The fields are label, geometry, key edit, tensors left out and message. The numbers in the
  // messages follow from the defaults: 37 classes are the 36 pieces of vocab() plus the blank, so
  // a changed vocabulary or default size changes the expected text.
  const BadFile cases[] = {
      {"upper-case head", {}, [](gguf_context* g) { gguf_set_val_str(g, key::kHeadKind, "CTC"); }, {},
       "gigaam: unsupported stt.gigaam.head_kind=CTC"},
      {"no heads", no_heads, {}, {}, "gigaam: invariant d_model % n_heads != 0 (d_model=32, n_heads=0)"},
      {"attention", {}, [](gguf_context* g) { gguf_set_val_str(g, key::kSelfAttentionModel, "rel_pos"); }, {},
       "gigaam: unsupported self_attention_model=rel_pos (expected rotary)"},
      {"conv norm", {}, [](gguf_context* g) { gguf_set_val_str(g, key::kConvNormType, "batch_norm"); }, {},
       "gigaam: unsupported conv_norm_type=batch_norm (expected layer_norm)"},
      {"ctc width", {}, [](gguf_context* g) { gguf_set_val_u32(g, key::kHeadFeatIn, 16); }, {},
       "gigaam: ctc head.feat_in (16) != encoder.d_model (32)"},
      {"rnnt vocabulary", rnnt, [](gguf_context* g) { gguf_set_val_u32(g, key::kPredVocab, 10); }, {},
       "gigaam: pred_vocab (10) != joint_n_classes (37)"},
      {"missing front-end key", {}, [](gguf_context* g) { gguf_remove_key(g, key::kFrontendMelNorm); }, {},
       "gigaam: required KV \"stt.frontend.mel_norm\" missing or wrong type"},
      {"mistyped float", {}, [](gguf_context* g) { gguf_set_val_u32(g, key::kFrontendDither, 0); }, {},
       "gigaam: required KV \"stt.frontend.dither\" missing or wrong type"},
      {"mistyped center", {}, [](gguf_context* g) { gguf_set_val_u32(g, key::kFrontendCenter, 1); }, {},
       "gigaam: optional KV \"stt.frontend.center\" has wrong type"},
      {"two predictor layers", rnnt, [](gguf_context* g) { gguf_set_val_u32(g, key::kPredNLayers, 2); }, {},
       "gigaam: stt.gigaam.predictor.n_layers=2 is outside [1, 1]"},
      {"window beyond the fft", {}, [](gguf_context* g) { gguf_set_val_u32(g, key::kFrontendWinLength, 400); }, {},
       "gigaam: stt.frontend.win_length=400 is outside [1, 320]"},
      {"hop 0", {}, [](gguf_context* g) { gguf_set_val_u32(g, key::kFrontendHopLength, 0); }, {},
       "gigaam: stt.frontend.hop_length=0 is outside [1, 65536]"},
      {"bands", {}, [](gguf_context* g) { gguf_set_val_u32(g, key::kFeatIn, 20); }, {},
       "gigaam: stt.gigaam.encoder.feat_in=20 differs from stt.frontend.num_mels=16"},
      {"even kernel", even, {}, {},
       "gigaam: stt.gigaam.encoder.conv_kernel=4 is even; the convolution module keeps the length only with an odd "
       "kernel"},
      {"block tensor", {}, {}, {"enc.blocks.1.conv.ln.bias"}, "gigaam: missing tensor \"enc.blocks.1.conv.ln.bias\""},
      {"joint tensor", rnnt, {}, {"joint.out.bias"}, "gigaam: missing tensor \"joint.out.bias\""},
  };
  // A lambda keeps the default arguments of write_model usable, which a plain function pointer
  // would lose.
  vocrin_kit::expect_refused(cases, "bad_", [](const auto&... a) { return write_model(a...); });
}

// Both directions are checked: the chosen head's host copies have their full size, while the other
// head's host vectors are empty and its weight pointers null.
TEST(GigaamLoad, EachHeadLoadsWithoutTheOthersKeysAndTensors) {
  for (HeadKind head : {HeadKind::ctc, HeadKind::rnnt}) {
    Geometry g;
    g.head = head;
    // A file without stt.frontend.center loads (the writer never sets it).
    Loaded l;
    // A fatal assertion inside a helper returns from the helper alone. The wrapper also ends the
    // test, so nothing below touches a model that did not load.
    ASSERT_NO_FATAL_FAILURE(open(&l, write_model("heads.gguf", g)));
    const ga::Hparams& hp = l.m()->hparams;
    EXPECT_FALSE(hp.center);
    EXPECT_EQ(hp.head_kind, head);
    const ga::HostHead& h = l.m()->head;
    if (head == HeadKind::ctc) {
      // One weight per class and encoder channel: 37 x 32 = 1184 values.
      EXPECT_EQ(h.ctc_w.size(), size_t(classes()) * size_t(g.d_model));
      EXPECT_TRUE(h.embed.empty() && h.joint_out_w.empty());
      EXPECT_EQ(l.m()->weights.embed, nullptr);
    } else {
      EXPECT_EQ(h.joint_out_w.size(), size_t(classes()) * size_t(g.joint_hidden));
      // The four LSTM gates are stacked in one matrix, each with 24 rows of 24 inputs, which makes
      // 4 x 24 x 24 = 2304 values.
      EXPECT_EQ(h.wx.at(0).size(), size_t(4 * g.pred_hidden) * size_t(g.pred_hidden));
      EXPECT_TRUE(h.ctc_w.empty());
      EXPECT_EQ(l.m()->weights.ctc_w, nullptr);
    }
    vocrin_capabilities caps;
    vocrin_capabilities_init(&caps);
    ASSERT_EQ(vocrin_model_get_capabilities(l.model, &caps), VOCRIN_STATUS_OK);
    EXPECT_EQ(caps.max_audio_ms, 25000);
    EXPECT_EQ(caps.timestamps, VOCRIN_TIMESTAMPS_TOKEN);
    EXPECT_EQ(caps.sample_rate, 16000);
    EXPECT_EQ(vocrin_model_supports(l.model, VOCRIN_FEATURE_FAMILY_3), 1);
    EXPECT_STREQ(vocrin_model_variant_string(l.model), "gigaam-v3-e2e-rnnt");
  }
}

TEST(GigaamLoad, AHeadTensorWithoutAFloatConversionIsRefused) {
  // The last field is no_alloc: the tensor gets a type and a shape but no data, so the refusal has
  // to come from the type before any value is read.
  ggml_init_params p{ggml_tensor_overhead() * 4, nullptr, true};
  ggml_context* ctx = ggml_init(p);
  ggml_tensor* t = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 4);
  ggml_set_name(t, "head.ctc.bias");
  vocrin_test::LogCapture log;
  // Starting with one value shows that a refused conversion empties the vector instead of leaving
  // old contents behind.
  std::vector<float> v{1.0f};
  EXPECT_FALSE(ga::tensor_to_host(t, &v));
  EXPECT_TRUE(v.empty());
  EXPECT_TRUE(log.contains("gigaam decoder: tensor \"head.ctc.bias\" type i32 has no to_float"));
  // A null tensor counts as success, unlike a tensor whose type cannot be converted.
  EXPECT_TRUE(ga::tensor_to_host(nullptr, &v));
  ggml_free(ctx);
}

// ---- front end ------------------------------------------------------------------------------

TEST(GigaamFrontEnd, TheTransformIsTheDft) {
  // The lengths cover the trivial transform, odd sizes, a pure power of two (64) and the front
  // end's own size, 320 = 64 x 5, which mixes both kinds of factor.
  for (int n : {1, 5, 15, 320, 64}) {
    std::vector<float> x(static_cast<size_t>(n)), re(static_cast<size_t>(n)), im(static_cast<size_t>(n));
    // The squared index sweeps the frequency, so the energy spreads over many bins and a misplaced
    // bin shows up.
    for (int i = 0; i < n; ++i) x[size_t(i)] = std::sin(0.37f * float(i * i)) + 0.1f * float(i % 3);
    ga::fft(x.data(), n, re.data(), im.data());
    for (int k = 0; k < n; ++k) {
      // The direct sum runs in double, so the rounding error being measured is essentially that of
      // the float transform.
      double sr = 0, si = 0;
      for (int j = 0; j < n; ++j) {
        sr += x[size_t(j)] * std::cos(-2 * M_PI * j * k / n);
        si += x[size_t(j)] * std::sin(-2 * M_PI * j * k / n);
      }
      // The allowed error grows with the square root of the length: 0.001 for n = 1 and about
      // 0.018 for n = 320.
      EXPECT_NEAR(re[size_t(k)], sr, 1e-3 * std::max(1.0, std::sqrt(double(n)))) << n << " " << k;
      EXPECT_NEAR(im[size_t(k)], si, 1e-3 * std::max(1.0, std::sqrt(double(n)))) << n << " " << k;
    }
  }
}

TEST(GigaamFrontEnd, FeaturesMatchNumpy) {
  Loaded l;
  ASSERT_NO_FATAL_FAILURE(open(&l, write_model("fe.gguf")));
  const ga::FrontEnd& fe = l.m()->front;
  const std::vector<float> pcm = chirp(4000);
  // The seed must equal the default seed of write_model, 7. The weights are drawn from seed and
  // tensor name, so the reference then sees the same filterbank and window as the loaded model.
  vocrin_kit::ModelWriter w(7);
  write_keys(w, {});
  write_weights(w, {});
  w.set_str("kit.block", "gigaam.features");
  w.add_values("in.pcm", {int64_t(pcm.size())}, pcm);
  const std::string path = vocrin_kit::temp_file("gigaam_features.case");
  ASSERT_TRUE(w.write(path));
  ASSERT_TRUE(vocrin_kit::run_reference({path}));
  const std::vector<float> want = vocrin_kit::read_reference(path);
  // Splitting the frames among threads must not change the values. A thread count of 0 is accepted
  // as well.
  for (int threads : {1, 2, 3, 0}) {
    SCOPED_TRACE(threads);
    std::vector<float> got;
    int F = 0;
    ASSERT_EQ(ga::compute_features(fe, pcm.data(), int64_t(pcm.size()), &got, &F, threads), VOCRIN_STATUS_OK);
    // Without padding, 4000 samples give 1 + (4000 - 320) / 160 = 24 frames.
    EXPECT_EQ(F, 24);
    EXPECT_TRUE(vocrin_kit::all_close(got, want, {1e-4, 1e-4}));
  }
}

TEST(GigaamFrontEnd, FramesSilenceAndShortInputs) {
  Loaded l;
  ASSERT_NO_FATAL_FAILURE(open(&l, write_model("fe_edges.gguf")));
  // This is a copy, because the cases below change its hop length.
  ga::FrontEnd fe = l.m()->front;
  std::vector<float> out;
  int F = -1;
  const std::vector<float> silence(16000, 0.0f);
  ASSERT_EQ(ga::compute_features(fe, silence.data(), 16000, &out, &F, 2), VOCRIN_STATUS_OK);
  EXPECT_EQ(F, 99);
  ASSERT_EQ(out.size(), size_t(99 * 16));
  // Silence has zero energy in each band, so the lower clamp of 1e-9 decides the value: ln(1e-9)
  // is about -20.723.
  for (float v : out) ASSERT_FLOAT_EQ(v, -20.7232666f);
  // The count is 1 + (n - 320) / hop, rounded down. 480 samples with hop 160 give 2 frames, and
  // 639 samples with hop 1000 give 1. With 319 samples not even one window fits, which is an error
  // and not an empty result.
  const struct {
    int n, hop;
    vocrin_status st;
    int frames;
  } cases[] = {{320, 160, VOCRIN_STATUS_OK, 1},  {319, 160, VOCRIN_STATUS_INVALID_ARGUMENT, 0},
               {639, 1000, VOCRIN_STATUS_OK, 1}, {480, 160, VOCRIN_STATUS_OK, 2},
               {8000, 160, VOCRIN_STATUS_OK, 49}};
  for (const auto& c : cases) {
    fe.hop_length = c.hop;
    // Reset, so that a refused input cannot pass or fail on the frame count of the case before it.
    F = 0;
    const std::vector<float> pcm = chirp(c.n);
    EXPECT_EQ(ga::compute_features(fe, pcm.data(), c.n, &out, &F, 2), c.st) << c.n;
    EXPECT_EQ(F, c.frames) << c.n;
    // frame_count has to agree with compute_features, also for the input that is too short, where
    // it gives 0.
    EXPECT_EQ(ga::frame_count(fe, c.n), c.frames) << c.n;
  }
  EXPECT_EQ(ga::compute_features(fe, nullptr, 1000, &out, &F, 1), VOCRIN_STATUS_INVALID_ARGUMENT);
}

// ---- encoder --------------------------------------------------------------------------------

std::string write_case(const std::string& name, const Geometry& g, uint32_t seed, const std::vector<float>& mel, int F,
                       const char* stage) {
  // The caller must pass the seed and geometry of the model under test. The case file then carries
  // the same weights, and the reference differs in its arithmetic alone.
  vocrin_kit::ModelWriter w(seed);
  write_keys(w, g);
  write_weights(w, g);
  w.set_str("kit.block", "gigaam.network");
  // The stage names the intermediate result that the reference should return, using the same name
  // as the tap in our graph.
  w.set_str("cfg.stage", stage);
  w.add_values("in.mel", {F, g.num_mels}, mel);
  const std::string path = vocrin_kit::temp_file(name);
  return w.write(path) ? path : std::string();
}

// Where our packed kernel runs, the load packs every product's weights (the pointwise
// convolutions made matrices first), a run of enough frames packs nothing more, and freeing the
// model frees the copies.
TEST(GigaamNetwork, TheLoadPacksTheWeightsTheRunsRead) {
  // Set before the model is opened, since the load is what packs the weights.
  const vocrin_test::ScopedEnv packed("VOCRIN_PACKED_LINEAR", "1");
  for (const ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_Q8_0}) {
    SCOPED_TRACE(ggml_type_name(type));
    // The counter is not tied to one model, so the checks compare against its value at the start
    // of each round.
    const size_t before = vocrin::ggml_ext::packed_weight_copies();
    {
      Geometry g;
      g.matrix_type = type;
      Loaded l;
      ASSERT_NO_FATAL_FAILURE(open(&l, write_model(std::string("gpack_") + ggml_type_name(type) + ".gguf", g, 9)));
      const size_t loaded = vocrin::ggml_ext::packed_weight_copies();
      // per layer: two feed-forwards of two products, q, k, v, out and the two pointwise convolutions
      EXPECT_GE(loaded, before + 10 * size_t(g.layers));
      // 24000 samples give 149 frames, or about 38 encoder rows after the subsampling by 4. That
      // is above the 32 rows from which the packed product is used.
      const std::vector<float> pcm = chirp(24000);
      ASSERT_EQ(vocrin_run(l.session, pcm.data(), 24000, nullptr), VOCRIN_STATUS_OK);
      EXPECT_EQ(vocrin::ggml_ext::packed_weight_copies(), loaded) << "the run packed nothing more";
    }
    // The inner scope has ended here, so the model is already destroyed and its copies must be
    // gone.
    EXPECT_EQ(vocrin::ggml_ext::packed_weight_copies(), before);
  }
}

TEST(GigaamNetwork, EncoderMatchesTheTorchReference) {
  const vocrin_test::ScopedEnv packed("VOCRIN_PACKED_LINEAR", "1");
  // Each type runs at two lengths so that both matrix products are covered: 74 frames become about
  // 19 encoder rows, below the 32-row switch, and 149 frames become about 38, above it.
  const struct {
    const char* label;
    ggml_type type;
    vocrin_kit::Tolerance tol;
    int samples, frames;  // from 32 encoder rows on, the CPU takes the packed product
  } variants[] = {{"f32", GGML_TYPE_F32, vocrin_kit::kF32Tolerance, 12000, 74},
                  {"f16", GGML_TYPE_F16, vocrin_kit::kF16Tolerance, 12000, 74},
                  {"f32_packed", GGML_TYPE_F32, vocrin_kit::kF32Tolerance, 24000, 149},
                  {"f16_packed", GGML_TYPE_F16, vocrin_kit::kF16Tolerance, 24000, 149}};
  for (const auto& v : variants) {
    SCOPED_TRACE(v.label);
    Geometry g;
    g.matrix_type = v.type;
    const uint32_t seed = 9;
    Loaded l;
    ASSERT_NO_FATAL_FAILURE(open(&l, write_model(std::string("gnet_") + v.label + ".gguf", g, seed)));
    const std::vector<float> pcm = chirp(v.samples);
    ASSERT_EQ(vocrin_run(l.session, pcm.data(), v.samples, nullptr), VOCRIN_STATUS_OK);
    // The session keeps the features of its last run, num_mels values per frame: 74 frames are
    // 1184 values. Feeding these to the reference keeps front-end differences out of this
    // comparison.
    const int F = int(l.s()->features.size()) / g.num_mels;
    ASSERT_EQ(F, v.frames);
    if (v.frames > 100) EXPECT_GT(vocrin::ggml_ext::packed_weight_copies(), 0u) << "the run took the packed product";
    // The stages follow the data through the encoder, so the first one that fails shows where the
    // results part. The final encoder output must stay last, because cases.back() is compared with
    // the run's own rows below.
    const char* stages[] = {"enc.subsample.out", "enc.block.0.after_attn", "enc.block.0.after_conv",
                            "enc.block.0.out", "rnnt.encoded"};
    std::vector<std::string> cases;
    for (const char* st : stages)
      cases.push_back(write_case(std::string("gnet_") + v.label + "_" + st + ".case", g, seed, l.s()->features, F, st));
    ASSERT_TRUE(vocrin_kit::run_reference(cases));
    // The graph is built anew for each stage, with the tapped tensor as its result, so a stage is
    // computed without the steps that follow it.
    for (size_t i = 0; i < cases.size(); ++i) {
      ga::EncoderGraph eg;
      vocrin::graph::TapList taps;
      const std::vector<float> got = vocrin_kit::compute(
          [&](ggml_context* ctx, ggml_cgraph*) {
            ga::build_encoder_graph(&eg, ctx, l.m()->weights, l.m()->hparams, F, "CPU", 1, false, true, taps.tap());
            return taps.find(stages[i]);
          },
          [&] {
            ggml_backend_tensor_set(eg.mel, l.s()->features.data(), 0, l.s()->features.size() * 4);
            // A stage ahead of the attention does not depend on the positions, so they may have no
            // buffer in its graph. Writing to a tensor without a buffer would abort.
            if (eg.positions != nullptr && eg.positions->buffer != nullptr) {
              std::vector<int32_t> pos(static_cast<size_t>(eg.positions->ne[0]));
              for (size_t t = 0; t < pos.size(); ++t) pos[t] = int32_t(t);
              ggml_backend_tensor_set(eg.positions, pos.data(), 0, pos.size() * 4);
            }
          });
      EXPECT_TRUE(vocrin_kit::all_close(got, vocrin_kit::read_reference(cases[i]), v.tol)) << stages[i];
    }
    // This checks the rows that vocrin_run left in the session, so the path through the public
    // call is covered as well as the graph built by hand above.
    EXPECT_TRUE(vocrin_kit::all_close(l.s()->host_encoded, vocrin_kit::read_reference(cases.back()), v.tol))
        << "the run's encoder rows";
  }
}

// ---- heads ----------------------------------------------------------------------------------

TEST(GigaamHeads, TheLstmStepIsTorchsLstmCell) {
  Geometry g = rnnt_geometry();
  Loaded l;
  ASSERT_NO_FATAL_FAILURE(open(&l, write_model("lstm.gguf", g, 5)));
  const int H = g.pred_hidden;
  // Same seed, 5, as the model opened above, so both sides step with the same LSTM weights.
  vocrin_kit::ModelWriter w(5);
  write_keys(w, g);
  write_weights(w, g);
  w.set_str("kit.block", "gigaam.lstm_step");
  // The input is as wide as the state, because the embedding has pred_hidden values per token.
  const std::vector<float> x = w.random(size_t(H), 1.0f), h = w.random(size_t(H), 1.0f), c = w.random(size_t(H), 2.0f);
  w.add_values("in.x", {H}, x);
  w.add_values("in.h", {H}, h);
  w.add_values("in.c", {H}, c);
  const std::string path = vocrin_kit::temp_file("gigaam_lstm.case");
  ASSERT_TRUE(w.write(path));
  ASSERT_TRUE(vocrin_kit::run_reference({path}));
  const ga::HostHead& hh = l.m()->head;
  // The two results lie back to back, H values each, in the order the reference writes them. The
  // gates buffer is working space for the four gate blocks.
  std::vector<float> out(size_t(2 * H)), gates(size_t(4 * H));
  ga::lstm_step(x.data(), h.data(), c.data(), hh.wx[0].data(), hh.wh[0].data(), hh.bias[0].data(), H, out.data(),
                out.data() + H, gates.data());
  EXPECT_TRUE(vocrin_kit::all_close(out, vocrin_kit::read_reference(path), vocrin_kit::kF32Tolerance));
}

TEST(GigaamHeads, ChunkedTransducerIsTheFrameByFrameSearch) {
  // Strong joint weights make frames that emit several tokens; 70 frames span three chunks.
  Geometry g = rnnt_geometry();
  // This also lowers the blank's bias by 1, which makes repeated emissions within a frame more
  // likely.
  g.strong_joint = true;
  const int T = 70;
  int several = 0, emitted = 0;
  for (const uint32_t seed : {3u, 4u, 5u}) {
    SCOPED_TRACE(seed);
    Loaded l;
    ASSERT_NO_FATAL_FAILURE(open(&l, write_model("rnnt.gguf", g, seed)));
    vocrin_kit::ModelWriter w(seed);
    write_keys(w, g);
    write_weights(w, g);
    w.set_str("kit.block", "gigaam.rnnt");
    // The symbol limit must be the same 10 that rnnt_greedy receives below, or the two searches
    // could stop at different places in a long frame.
    vocrin_kit::set_int(w, "cfg.max_symbols", 10);
    const std::vector<float> enc = w.random(size_t(T) * size_t(g.d_model), 1.5f);
    w.add_values("in.enc", {g.d_model, T}, enc);
    const std::string path = vocrin_kit::temp_file("gigaam_rnnt.case");
    ASSERT_TRUE(w.write(path));
    ASSERT_TRUE(vocrin_kit::run_reference({path}));
    std::vector<int32_t> ids, frames;
    ASSERT_EQ(ga::rnnt_greedy(l.m()->head, l.m()->hparams, enc.data(), T, 10, &ids, &frames), VOCRIN_STATUS_OK);
    // The reference is one list: the token ids followed by their frames. Small integers are exact
    // in float, so the comparison needs no tolerance.
    std::vector<float> got;
    for (int32_t i : ids) got.push_back(float(i));
    for (int32_t f : frames) got.push_back(float(f));
    EXPECT_EQ(got, vocrin_kit::read_reference(path));
    // Count the tokens of each frame, then the frames with more than one. These totals run over
    // the three seeds, so a single quiet seed does not fail the test.
    std::map<int32_t, int> per_frame;
    for (int32_t f : frames) ++per_frame[f];
    for (const auto& [f, n] : per_frame) several += n > 1;
    emitted += int(ids.size());
  }
  // Without such frames the comparison could pass without having tested repeated emission.
  EXPECT_GT(several, 0) << "some frame emits more than one token";
  EXPECT_GT(emitted, 10);
}

// A head whose joint always picks token 0 over the blank.
struct EagerHead {
  ga::Hparams hp;
  ga::HostHead h;
  EagerHead() {
    // Every layer is one unit wide, so each matrix below can be written out by hand. With three
    // classes the blank is class 2.
    hp.d_model = 1, hp.pred_hidden = 1, hp.pred_vocab = 3, hp.joint_hidden = 1, hp.joint_num_classes = 3;
    h.embed.assign(3, 0.5f);
    h.wx = {std::vector<float>(4, 0.1f)}, h.wh = {std::vector<float>(4, 0.1f)}, h.bias = {std::vector<float>(4, 0.0f)};
    h.joint_enc_w = {1.0f}, h.joint_enc_b = {0.0f}, h.joint_pred_w = {1.0f}, h.joint_pred_b = {0.0f};
    // The output weights are zero, so the scores are the biases 5, 0 and 1 whatever the encoder or
    // predictor says. Token 0 beats the blank by 4 at each step.
    h.joint_out_w = {0.0f, 0.0f, 0.0f}, h.joint_out_b = {5.0f, 0.0f, 1.0f};
  }
};

// This head does not choose the blank by itself, so the limit is what moves the search to the next
// frame: 2 frames with limit 3 give 6 tokens.
TEST(GigaamHeads, TransducerEmitsAtMostTheLimitPerFrame) {
  EagerHead e;
  const std::vector<float> enc{0.3f, -0.2f};
  const struct {
    int limit;
    size_t tokens;
  } cases[] = {{10, 20}, {3, 6}, {1, 2}};
  for (const auto& c : cases) {
    std::vector<int32_t> ids, frames;
    ASSERT_EQ(ga::rnnt_greedy(e.h, e.hp, enc.data(), 2, c.limit, &ids, &frames), VOCRIN_STATUS_OK);
    ASSERT_EQ(ids.size(), c.tokens) << c.limit;
    // The first half of the tokens belongs to frame 0 and the second half to frame 1.
    for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i], i < c.tokens / 2 ? 0 : 1) << c.limit;
  }
  // Old values in the outputs show that a run over zero frames succeeds and clears them.
  std::vector<int32_t> ids{7}, frames{7};
  EXPECT_EQ(ga::rnnt_greedy(e.h, e.hp, enc.data(), 0, 10, &ids, &frames), VOCRIN_STATUS_OK);
  EXPECT_TRUE(ids.empty() && frames.empty());
  e.h.joint_out_b = {0.0f, 0.0f, 5.0f};  // the blank wins everywhere
  EXPECT_EQ(ga::rnnt_greedy(e.h, e.hp, enc.data(), 2, 10, &ids, &frames), VOCRIN_STATUS_OK);
  EXPECT_TRUE(ids.empty());
}

TEST(GigaamHeads, CtcCollapsesRepeatsAndSkipsTheBlank) {
  ga::Hparams hp;
  hp.d_model = 4;
  hp.head_num_classes = 4;  // blank 3
  ga::HostHead h;
  h.ctc_w.assign(16, 0.0f);
  // A diagonal matrix reads the same by rows and by columns, so this setup does not depend on the
  // weight layout.
  for (int k = 0; k < 4; ++k) h.ctc_w[size_t(k * 4 + k)] = 1.0f;  // class k follows input k
  h.ctc_b.assign(4, 0.0f);
  // In 1, 1, 3, 1 the second 1 is a repeat and is dropped. The blank then breaks the run, so the
  // last 1 counts again, and the frames are 0 and 3. A token's frame is the first one of its run.
  const struct {
    std::vector<int> argmax;
    std::vector<int32_t> ids, frames;
  } cases[] = {
      {{1, 1, 3, 1}, {1, 1}, {0, 3}},
      {{1, 1, 1}, {1}, {0}},
      {{3, 3}, {}, {}},
      {{0, 2, 2, 0}, {0, 2, 0}, {0, 1, 3}},
  };
  for (const auto& c : cases) {
    std::vector<float> rows(c.argmax.size() * 4, 0.0f);
    // The chosen input is 2 and the others are 0, so the identity weights give that class the
    // single highest score.
    for (size_t t = 0; t < c.argmax.size(); ++t) rows[t * 4 + size_t(c.argmax[t])] = 2.0f;
    std::vector<int32_t> ids, frames;
    ASSERT_EQ(ga::ctc_greedy(h, hp, rows.data(), int(c.argmax.size()), &ids, &frames), VOCRIN_STATUS_OK);
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(frames, c.frames);
  }
  std::vector<int32_t> ids, frames;
  const std::vector<float> row(4, 0.0f);
  EXPECT_EQ(ga::ctc_greedy(h, hp, nullptr, 1, &ids, &frames), VOCRIN_STATUS_INVALID_ARGUMENT);
  // Zero frames are an error here, whereas rnnt_greedy accepts them and returns empty lists.
  EXPECT_EQ(ga::ctc_greedy(h, hp, row.data(), 0, &ids, &frames), VOCRIN_STATUS_INVALID_ARGUMENT);
  vocrin_test::LogCapture log;
  // The weights keep their 4 x 4 = 16 values and the bias drops to 0 of 4, so the message shows
  // which of the two is wrong.
  h.ctc_b.clear();  // as when a head tensor had no conversion
  EXPECT_EQ(ga::ctc_greedy(h, hp, row.data(), 1, &ids, &frames), VOCRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_TRUE(log.contains(
      "gigaam decoder (ctc): host head shape mismatch (ctc_w=16 expected=16, ctc_b=0 expected=4)"));
  // The blank is the last class, so with a single class it is class 0. The weights shrink to 1 x 4
  // to match, or the shape check would refuse the head first.
  hp.head_num_classes = 1;  // only the blank: nothing is emitted
  h.ctc_w.assign(4, 0.0f), h.ctc_b.assign(1, 0.0f);
  EXPECT_EQ(ga::ctc_greedy(h, hp, row.data(), 1, &ids, &frames), VOCRIN_STATUS_OK);
  EXPECT_TRUE(ids.empty());
}

}  // namespace
