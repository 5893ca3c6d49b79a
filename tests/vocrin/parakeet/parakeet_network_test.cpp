// The Parakeet network against its torch reference (tests/vocrin/kit/ref_parakeet.py): encoder
// stages on random weights for each kind of encoder, and the greedy decoders' tokens; and the
// decoders' pathological cases on a joint that only has biases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "kit/kit.h"
#include "parakeet/tiny_parakeet.h"
#include "test_family.h"

namespace {

using namespace parakeet_test;
using vocrin::parakeet::ParakeetEncoderGraph;
using vocrin::parakeet::ParakeetToken;

// Compares the encoder and the decoders with torch by writing each case to a GGUF file that holds
// the weights and the inputs, running the reference over a batch of such files and reading its
// answers back. Encoder stages start from the features that a normal run left in the session and
// are compared within a tolerance, while decoded tokens must match exactly. Geometry, seed and
// value overrides must be the same for the loaded model and the reference file, or the two sides
// hold different networks. The later tests work out their expected results by hand or decode the
// same rows in two ways.
bool allocated(const ggml_tensor* t) { return t != nullptr && (t->buffer != nullptr || t->data != nullptr); }

// One stage of the encoder over the session's last features, computed on the CPU.
std::vector<float> stage(const Loaded& l, const std::string& name, int prompt_id) {
  // The session must have completed a run first: its features are the input here, and their count
  // divided by the mel bands gives the frame count the graph is built for.
  const auto& hp = l.m()->hparams;
  const std::vector<float>& feats = l.s()->features;
  const int n_frames = int(feats.size()) / hp.num_mels;
  // Shared by the two lambdas: the first fills it with the graph's tensors, the second writes the
  // input data into them, so the build has to come first.
  ParakeetEncoderGraph eg;
  return vocrin_kit::compute(
      [&](ggml_context* ctx, ggml_cgraph*) -> ggml_tensor* {
        vocrin::parakeet::build_encoder_graph(&eg, ctx, l.m()->weights, hp, n_frames, 0, "CPU", nullptr, 1, 0);
        if (eg.graph == nullptr) return nullptr;
        // Returning an inner tensor makes that stage the output to compute. Inputs that only later
        // stages need may then have no memory, which is why the optional ones below are tested
        // with allocated() before they are written.
        if (name == "pre_encode") return eg.pre_encode_out;
        if (name == "block0.after_ff1") return eg.block0_ff1;
        if (name == "block0.after_attn") return eg.block0_attn;
        if (name == "block0.after_conv") return eg.block0_conv;
        if (name == "block0.after_ff2") return eg.block0_ff2;
        if (name == "block0.out") return eg.block0_out;
        if (name == "final") return eg.enc_final;
        if (name == "prompted") return eg.prompted;
        return nullptr;
      },
      [&] {
        ggml_backend_tensor_set(eg.mel_in, feats.data(), 0, feats.size() * sizeof(float));
        if (allocated(eg.pos_emb_in)) {
          const int L = int(eg.pos_emb_in->ne[1]);
          // The last argument of fill_pos_table is the position of row 0, and rows count down from
          // there. Full and chunked attention put position 0 in the middle row: 25 rows start at
          // 12 and end at -12. A banded window starts at its left context instead: left 3 and
          // right 2 give 6 rows, from 3 down to -2.
          const bool centred = hp.att_context_style == AttContextStyle::chunked_limited || hp.att_context_left < 0 ||
                               hp.att_context_right < 0;
          std::vector<float> pos;
          vocrin::parakeet::fill_pos_table(&pos, hp.d_model, L, centred ? (L - 1) / 2 : hp.att_context_left);
          ggml_backend_tensor_set(eg.pos_emb_in, pos.data(), 0, pos.size() * sizeof(float));
        }
        if (allocated(eg.chunked_mask_in)) {
          std::vector<float> mask;
          // The mask is square, one row per query frame, so its first dimension is enough to size
          // it.
          vocrin::parakeet::fill_chunked_mask(&mask, int(eg.chunked_mask_in->ne[0]), hp.att_context_left,
                                              hp.att_context_right);
          ggml_backend_tensor_set(eg.chunked_mask_in, mask.data(), 0, mask.size() * sizeof(float));
        }
        if (allocated(eg.prompt_one_hot_in)) {
          std::vector<float> oh;
          // Sizes come from the tensor: the number of prompts first, then the number of encoder
          // frames. The batch is 1, so one id is enough.
          vocrin::parakeet::fill_prompt_one_hot(&oh, int(eg.prompt_one_hot_in->ne[0]), int(eg.prompt_one_hot_in->ne[1]),
                                                1, {prompt_id});
          ggml_backend_tensor_set(eg.prompt_one_hot_in, oh.data(), 0, oh.size() * sizeof(float));
        }
      });
}

// A geometry to test and the label that goes into its file names, so labels must differ between
// cases or one case's files replace another's.
struct EncoderCase {
  const char* label;
  Geometry g;
};

TEST(ParakeetNetwork, EncoderStagesMatchTheTorchReference) {
  std::vector<EncoderCase> cases;
  cases.push_back({"regular", Geometry{}});
  {
    // Right context 1 makes chunks of two frames, and left context 4 lets a frame look back over
    // two whole chunks.
    Geometry g;
    g.style = AttContextStyle::chunked_limited, g.att_left = 4, g.att_right = 1;
    cases.push_back({"chunked_limited", g});
  }
  {
    // Limits on both sides without the chunked style give the banded window, the one case here
    // whose position table is not centred. The other three settings leave their defaults in the
    // same case, so a failure here can come from any of them.
    Geometry g;
    g.att_left = 3, g.att_right = 2, g.norm = ConvNormType::layer_norm, g.use_bias = false, g.xscaling = false;
    cases.push_back({"banded_layer_norm", g});
  }
  {
    Geometry g;
    g.speaker_kernel = true, g.background_kernel = true;
    cases.push_back({"speaker_kernels", g});
  }
  {
    Geometry g;
    // With prompts the encoder has one more stage after "final", which is added to the stage list
    // further down.
    g.prompts = 3;
    cases.push_back({"prompted", g});
  }
  const std::vector<std::string> stages = {"pre_encode",        "block0.after_ff1", "block0.after_attn",
                                           "block0.after_conv", "block0.after_ff2", "block0.out",
                                           "final"};
  const std::vector<float> pcm = chirp(19000);
  // What the library computed for one stage and the file in which the reference leaves its answer.
  // Results are collected first and compared after the loop, so that the reference runs once for
  // all files.
  struct Check {
    std::string label, stage, file;
    std::vector<float> got;
  };
  std::vector<Check> checks;
  std::vector<std::string> files;
  for (const EncoderCase& c : cases) {
    const std::string model_name = std::string("net_") + c.label + ".gguf";
    Loaded l;
    // Seed 13 is used again for the stage files below; with another seed the reference would hold
    // other weights.
    ASSERT_NO_FATAL_FAILURE(open(&l, write_model(model_name, c.g, 13)));
    ASSERT_EQ(vocrin_run(l.session, pcm.data(), int32_t(pcm.size()), nullptr), VOCRIN_STATUS_OK) << c.label;
    // A copy of the run's features, so both sides start from identical input and a difference in
    // the mel front end cannot show up as an encoder error.
    const std::vector<float> feats = l.s()->features;
    const int64_t n_frames = int64_t(feats.size()) / c.g.mels;
    std::vector<std::string> names = stages;
    // The prompted stage has to stay last: the check after this loop takes the last stage's values
    // to be the run's own encoder output.
    if (c.g.prompts > 0) names.push_back("prompted");
    for (const std::string& st : names) {
      const std::string file = vocrin_kit::temp_file(std::string("net_") + c.label + "_" + st + ".gguf");
      // write_model takes a bare file name, so the directory is cut off the path from temp_file.
      // It returns an empty string on failure, which the assertion catches.
      ASSERT_FALSE(write_model(file.substr(file.rfind('/') + 1), c.g, 13, {}, [&](vocrin_kit::ModelWriter& w) {
                     w.set_str("kit.block", "parakeet.encoder");
                     w.set_str("kit.stage", st);
                     // The prompt id has to be the one passed to stage() below. The run itself
                     // gets no parameters, so comparing its output with this stage also requires
                     // that its default prompt is 0.
                     w.set_i32("kit.prompt", 0);
                     // The first dimension varies fastest: the features lie band by band, with all
                     // frames of a band side by side.
                     w.add_values("in.mel", {n_frames, c.g.mels}, feats);
                   }).empty());
      checks.push_back({c.label, st, file, stage(l, st, 0)});
      files.push_back(file);
    }
    // The run's own output is the last stage's.
    EXPECT_EQ(l.s()->encoder_out, checks.back().got) << c.label;
  }
  // Has to come before the comparison, since read_reference reads what this call produces.
  ASSERT_TRUE(vocrin_kit::run_reference(files));
  // The first frames' features reach several units (the log of the padded edge), and xscaling
  // multiplies the pre-encode output by sqrt(d): F32 rounding there grows to about 2e-3.
  constexpr vocrin_kit::Tolerance kEncoderTolerance{3e-3, 3e-3};
  for (const Check& k : checks) {
    SCOPED_TRACE(k.label + " " + k.stage);
    ASSERT_FALSE(k.got.empty());
    EXPECT_TRUE(vocrin_kit::all_close(k.got, vocrin_kit::read_reference(k.file), kEncoderTolerance));
  }
}

// Puts a decode into one vector that can be compared directly: id, frame and duration for each
// token, then the status. Two tokens make 7 values, and a decode without tokens still makes 1.
// Confidence is left out, so the reference comparison does not cover it. Ids, frames and durations
// are small whole numbers that a float holds exactly, which is why plain equality is enough.
std::vector<float> flat(const std::vector<ParakeetToken>& toks, vocrin_status st) {
  std::vector<float> v;
  for (const ParakeetToken& t : toks) v.insert(v.end(), {float(t.id), float(t.frame), float(t.duration)});
  v.push_back(float(st));
  return v;
}

// A decode case: a model, the encoder rows to decode (the run's, or made up) and what decoding
// them gives in this implementation.
struct Decoded {
  // The file stays empty when the model could not be opened, and the test asserts on that before
  // it starts the reference.
  std::string label, file;
  std::vector<float> got;
};

// Decodes one case with the library and writes the matching reference file. With rows given, T is
// their frame count; with nullptr a run makes the rows and T is worked out from them. A negative
// max_symbols leaves the key out of the file, so the model's default limit applies, while 0 is
// written as a real value.
Decoded decode_case(const std::string& label, const Geometry& g, const tivok::test::TinyModel& m,
                    const std::vector<float>* rows, int T, int max_symbols = -1) {
  Decoded d{label, {}, {}};
  const std::string model = "dec_" + label + ".gguf";
  // Used for the model and again for the reference file, so both decoders work under the same
  // symbol limit.
  auto syms = [&](vocrin_kit::ModelWriter& w) {
    if (max_symbols >= 0) w.set_u32(vocrin::parakeet::key::kTdtMaxSymbols, uint32_t(max_symbols));
  };
  Loaded l;
  open(&l, write_model(model, g, 17, m, syms));
  // A fatal googletest assertion cannot be used in a function that returns a value, so failure is
  // reported through the empty file name.
  if (l.session == nullptr) return d;
  std::vector<float> enc;
  if (rows != nullptr) {
    enc = *rows;
  } else {
    const std::vector<float> pcm = chirp(23000);
    vocrin_run(l.session, pcm.data(), int32_t(pcm.size()), nullptr);
    enc = l.s()->encoder_out;
    // Each encoder row is g.d values wide; any T passed in is replaced here.
    T = int(enc.size()) / g.d;
  }
  std::vector<ParakeetToken> toks;
  const auto& dec = l.m()->decoder;
  vocrin_status st = VOCRIN_STATUS_OK;
  // The three decoders share one signature, and the head decides which of them fits the loaded
  // weights.
  switch (g.head) {
    case ParakeetHeadKind::tdt: st = vocrin::parakeet::decode_tdt(dec, enc.data(), T, g.d, 2, &toks); break;
    case ParakeetHeadKind::rnnt: st = vocrin::parakeet::decode_rnnt(dec, enc.data(), T, g.d, 2, &toks); break;
    case ParakeetHeadKind::ctc: st = vocrin::parakeet::decode_ctc(dec, enc.data(), T, g.d, 2, &toks); break;
  }
  d.got = flat(toks, st);
  d.file = vocrin_kit::temp_file("dec_" + label + "_ref.gguf");
  // Same geometry, seed and overrides as the loaded model, with the encoder rows added, so the
  // reference decodes the very rows the library decoded.
  write_model(d.file.substr(d.file.rfind('/') + 1), g, 17, m, [&](vocrin_kit::ModelWriter& w) {
    syms(w);
    w.set_str("kit.block", "parakeet.decode");
    w.add_values("in.enc", {g.d, T}, enc);
  });
  return d;
}

// The joint's output weight zero: every step's logits are the output bias.
tivok::test::TinyModel bias_only(int32_t token, float token_bias, int duration_index, float duration_bias) {
  tivok::test::TinyModel m;
  // Keeps the tensor's size and clears its values, which makes the logits independent of both the
  // encoder rows and the predictor state.
  m.values["joint.out.weight"] = [](const auto&, std::vector<float> v) { return std::vector<float>(v.size(), 0.0f); };
  m.values["joint.out.bias"] = [=](const auto&, std::vector<float> v) {
    std::fill(v.begin(), v.end(), 0.0f);
    v[size_t(token)] = token_bias;
    // The bias holds the token classes first and the durations after them. bias_only(5, 5.0f, 0,
    // 5.0f) raises entry 5 and the first duration entry and leaves the rest at 0. An index of -1
    // leaves all durations tied and suits an RNN-T joint, which has no duration entries.
    if (duration_index >= 0) v[size_t(vocab_size() + duration_index)] = duration_bias;
    return v;
  };
  return m;
}

TEST(ParakeetNetwork, GreedyDecodersMatchTheReference) {
  Geometry tdt, rnnt, ctc, two_layers;
  rnnt.head = ParakeetHeadKind::rnnt;
  ctc.head = ParakeetHeadKind::ctc;
  two_layers.pred_layers = 2;
  Geometry sigmoid_joint, tanh_joint, rnnt_tanh;
  sigmoid_joint.joint_activation = "sigmoid";
  tanh_joint.joint_activation = "tanh";
  rnnt_tanh.head = ParakeetHeadKind::rnnt;
  rnnt_tanh.joint_activation = "tanh";
  // Seven frames of width 32. Their value does not matter to the cases with a zero joint weight;
  // only the number of frames does.
  const std::vector<float> rows(size_t(32) * 7, 0.25f);
  // The checks below pick cases by position, 4 to 11 among them, so a new case belongs at the end
  // of the list.
  std::vector<Decoded> cases = {
      decode_case("tdt", tdt, {}, nullptr, 0),
      decode_case("tdt_two_lstm_layers", two_layers, {}, nullptr, 0),
      decode_case("rnnt", rnnt, {}, nullptr, 0),
      decode_case("ctc", ctc, {}, nullptr, 0),
      // A token with duration 0 every step: max_symbols tokens a frame.
      decode_case("tdt_zero_duration_token", tdt, bias_only(5, 5.0f, 0, 5.0f), &rows, 7),
      // The same with max_symbols 0 runs into the cap, keeping its tokens.
      decode_case("tdt_zero_duration_no_limit", tdt, bias_only(5, 5.0f, 0, 5.0f), &rows, 7, 0),
      // A blank of duration 0: fast-forwarded frame by frame.
      decode_case("tdt_zero_duration_blank", tdt, bias_only(kBlank, 5.0f, 0, 5.0f), &rows, 7),
      decode_case("tdt_zero_duration_blank_no_limit", tdt, bias_only(kBlank, 5.0f, 0, 5.0f), &rows, 7, 0),
      // Ties: the lowest token and duration index.
      decode_case("tdt_ties", tdt, bias_only(0, 0.0f, -1, 0.0f), &rows, 7),
      decode_case("rnnt_always_a_token", rnnt, bias_only(3, 5.0f, -1, 0.0f), &rows, 7),
      decode_case("tdt_sigmoid_joint", sigmoid_joint, {}, nullptr, 0),
      decode_case("tdt_tanh_joint", tanh_joint, {}, nullptr, 0),
      decode_case("rnnt_tanh_joint", rnnt_tanh, {}, nullptr, 0),
  };
  std::vector<std::string> files;
  for (const Decoded& d : cases) {
    // An assertion rather than an expectation: an empty name must not reach the reference run.
    ASSERT_FALSE(d.file.empty()) << d.label;
    files.push_back(d.file);
  }
  ASSERT_TRUE(vocrin_kit::run_reference(files));
  for (const Decoded& d : cases) {
    SCOPED_TRACE(d.label);
    EXPECT_EQ(d.got, vocrin_kit::read_reference(d.file));
  }
  // Undoes flat(): the status is the last value and each token takes three, so 211 values are 70
  // tokens.
  auto count = [](const Decoded& d) { return (d.got.size() - 1) / 3; };
  auto status = [](const Decoded& d) { return int(d.got.back()); };
  EXPECT_EQ(count(cases[4]), 70u) << "10 a frame over 7 frames";
  EXPECT_EQ(status(cases[4]), 0);
  // With no limit per frame and a duration of 0 the decoder never leaves frame 0. The cap on
  // iterations ends it: 16 * 7 + 1024 = 1136 tokens, returned together with an error status.
  EXPECT_EQ(count(cases[5]), size_t(16 * 7 + 1024)) << "every iteration up to the cap emits";
  EXPECT_EQ(status(cases[5]), VOCRIN_STATUS_BACKEND_ERROR);
  EXPECT_EQ(count(cases[6]), 0u);
  EXPECT_EQ(status(cases[6]), 0);
  // Blanks emit nothing, so without a limit this case too stays on its frame until the cap ends it
  // with an error.
  EXPECT_EQ(status(cases[7]), VOCRIN_STATUS_BACKEND_ERROR);
  EXPECT_EQ(count(cases[9]), 70u) << "RNN-T: at most 10 a frame";
  // One token and the status make four values, so the two reads below stay in range. Index 0 is
  // the first token's id and index 2 its duration.
  ASSERT_GE(cases[8].got.size(), 4u);
  EXPECT_EQ(cases[8].got[0], 0.0f) << "the lowest token";
  EXPECT_EQ(cases[8].got[2], 0.0f) << "the lowest duration index: duration 0";
  // The activation reaches the joint: the same weights decode differently under each.
  EXPECT_NE(cases[10].got, cases[0].got);
  EXPECT_NE(cases[11].got, cases[0].got);
  EXPECT_NE(cases[11].got, cases[10].got);
}

// Replaces the CTC head's weights in memory so that each frame's winning class is chosen by hand
// and the collapse rule can be checked without a reference.
TEST(ParakeetNetwork, CtcCollapsesRepeatsAcrossBlanks) {
  Geometry g;
  g.head = ParakeetHeadKind::ctc;
  Loaded l;
  ASSERT_NO_FATAL_FAILURE(open(&l, write_model("ctc_rows.gguf", g)));
  vocrin::parakeet::ParakeetDecoder& dec = l.m()->decoder;
  // An identity-like head: row r of the encoder output picks class r's one-hot direction.
  const int d = 32, C = dec.n_classes;
  // One row of d weights for each class, so class k's weight for input i is at k * d + i.
  dec.ctc_w.assign(size_t(C) * d, 0.0f);
  dec.ctc_b.assign(size_t(C), 0.0f);
  for (int k = 0; k < d && k < C; ++k) dec.ctc_w[size_t(k) * d + size_t(k)] = 10.0f;
  // Clears the 10 that the loop above writes into the blank's row when the blank's index is below
  // both limits; the blank must win by its bias alone.
  for (int i = 0; i < d; ++i) dec.ctc_w[size_t(dec.ctc_blank) * d + size_t(i)] = 0.0f;
  dec.ctc_b[size_t(dec.ctc_blank)] = 5.0f;  // wins where no class direction is set
  // Builds one encoder row per entry: a 1 at the class's position, or all zeros for -1. For class
  // 4 the logits are 10 for class 4, 5 for the blank and 0 elsewhere, so 4 wins; an all-zero row
  // leaves the blank's 5 on top.
  auto rows = [&](std::vector<int> classes) {
    std::vector<float> enc(classes.size() * size_t(d), 0.0f);
    for (size_t t = 0; t < classes.size(); ++t)
      if (classes[t] >= 0) enc[t * size_t(d) + size_t(classes[t])] = 1.0f;
    return enc;
  };
  struct Case {
    std::vector<int> frames;  // -1: blank
    std::vector<int32_t> want;
  };
  // In 4 4 - 4 7 the first two frames merge, the blank separates them from the next 4, and 7
  // follows directly: 4 4 7. In 1 2 1 nothing merges, because neighbouring frames differ.
  for (const Case& c : {Case{{4, 4, -1, 4, 7}, {4, 4, 7}}, Case{{4, 4}, {4}}, Case{{-1, -1}, {}}, Case{{1, 2, 1}, {1, 2, 1}}}) {
    std::vector<ParakeetToken> toks;
    const std::vector<float> enc = rows(c.frames);
    ASSERT_EQ(vocrin::parakeet::decode_ctc(dec, enc.data(), int(c.frames.size()), d, 1, &toks), VOCRIN_STATUS_OK);
    std::vector<int32_t> ids;
    for (const auto& t : toks) ids.push_back(t.id);
    EXPECT_EQ(ids, c.want);
    for (const auto& t : toks) {
      // The duration stays 1 even where a class fills two frames, as in the case 4 4.
      EXPECT_EQ(t.duration, 1);
      EXPECT_GT(t.confidence, 0.5f) << "exp of the log-probability";
    }
  }
  std::vector<ParakeetToken> toks;
  const std::vector<float> enc(size_t(d) * 2, 0.0f);
  vocrin_test::LogCapture log;
  // The rows are 32 wide, the head's width. Claiming 16 must be refused before any row is read
  // with the wrong stride.
  EXPECT_EQ(vocrin::parakeet::decode_ctc(dec, enc.data(), 2, 16, 1, &toks), VOCRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_TRUE(log.contains("parakeet decoder (ctc): enc d_model mismatch (got 16, expected 32)"));
  // A null pointer and a frame count of 0 are errors for this decoder, not an empty transcript.
  EXPECT_EQ(vocrin::parakeet::decode_ctc(dec, nullptr, 2, 32, 1, &toks), VOCRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(vocrin::parakeet::decode_ctc(dec, enc.data(), 0, 32, 1, &toks), VOCRIN_STATUS_INVALID_ARGUMENT);
}

// Decodes the same encoder rows once as a whole and once in chunks, with the predictor state and
// the last token carried from chunk to chunk. Ids and frames have to agree; durations and
// confidences are not compared here.
TEST(ParakeetNetwork, ChunkedRnntEqualsOfflineRnnt) {
  Geometry g;
  g.head = ParakeetHeadKind::rnnt;
  // Random weights emit 10 tokens a frame; a raised blank also ends chunks on a blank, whose unused
  // predictor step the next chunk starts from.
  int carried = 0;
  // Declared outside the loop because the refusal at the end of the test reuses the state, the
  // last token and the rows.
  vocrin::parakeet::LstmState state;
  int32_t last = 7;
  std::vector<float> enc;
  for (float blank_bias : {0.0f, 1.5f, 3.0f}) {
    SCOPED_TRACE("blank bias " + std::to_string(blank_bias));
    tivok::test::TinyModel m;
    // Adds to the random bias instead of replacing it, so the other classes keep their
    // differences.
    m.values["joint.out.bias"] = [=](const auto&, std::vector<float> v) {
      v[size_t(kBlank)] += blank_bias;
      return v;
    };
    Loaded l;
    ASSERT_NO_FATAL_FAILURE(open(&l, write_model("rnnt_chunks.gguf", g, 19, m)));
    const std::vector<float> pcm = chirp(30000);
    ASSERT_EQ(vocrin_run(l.session, pcm.data(), int32_t(pcm.size()), nullptr), VOCRIN_STATUS_OK);
    enc = l.s()->encoder_out;
    const int T = int(enc.size()) / g.d;
    const auto& dec = l.m()->decoder;
    std::vector<ParakeetToken> offline;
    ASSERT_EQ(vocrin::parakeet::decode_rnnt(dec, enc.data(), T, g.d, 2, &offline), VOCRIN_STATUS_OK);
    if (blank_bias == 0.0f) ASSERT_FALSE(offline.empty());
    vocrin::parakeet::init_stream_state(&state, 3, 5);  // another model's size: resized on first use
    last = 7;                                           // forgotten with the resize
    std::vector<ParakeetToken> chunked;
    // The first chunk has up to 4 frames and the later ones up to 5: 12 frames are cut into 4, 5
    // and 3. The start of the chunk is passed along so that tokens carry frames counted from the
    // start of the audio.
    for (int at = 0; at < T;) {
      const int n = std::min(at == 0 ? 4 : 5, T - at);
      ASSERT_EQ(vocrin::parakeet::decode_rnnt_stream(dec, enc.data() + size_t(at) * size_t(g.d), n, g.d, &state,
                                                     &last, at, 2, &chunked),
                VOCRIN_STATUS_OK);
      at += n;
      // The last chunk does not count, since no chunk follows that could take over its predictor
      // step.
      if (at < T && state.has_step && !offline.empty()) ++carried;
    }
    ASSERT_EQ(chunked.size(), offline.size());
    for (size_t i = 0; i < offline.size(); ++i) {
      EXPECT_EQ(chunked[i].id, offline[i].id) << i;
      EXPECT_EQ(chunked[i].frame, offline[i].frame) << i;
    }
    // When nothing was emitted the result is -1, not the 7 set above, which shows that the stale
    // token was dropped.
    EXPECT_EQ(last, offline.empty() ? -1 : offline.back().id);
    // One layer of 16 values, where the state started with three layers of 5.
    ASSERT_EQ(state.h.size(), 1u);
    EXPECT_EQ(state.h[0].size(), 16u);
  }
  EXPECT_GT(carried, 0) << "some chunk with tokens ends on a blank";

  // A default geometry has a TDT head, and the streaming decoder takes RNN-T alone.
  Geometry t;
  Loaded other;
  ASSERT_NO_FATAL_FAILURE(open(&other, write_model("tdt_stream.gguf", t)));
  vocrin_test::LogCapture log;
  std::vector<ParakeetToken> none;
  EXPECT_EQ(vocrin::parakeet::decode_rnnt_stream(other.m()->decoder, enc.data(), 2, g.d, &state, &last, 0, 2, &none),
            VOCRIN_STATUS_NOT_IMPLEMENTED);
  EXPECT_TRUE(log.contains("streaming decode requires an RNN-T head"));
}

// The first LSTM layer's input products are kept per token across decodes and sessions: a decode
// that finds them kept (made at another thread count) gives a fresh model's tokens, frames and
// confidences bit for bit, with TDT durations and streamed RNN-T chunks alike.
TEST(ParakeetNetwork, KeptInputProductsDecodeAsFreshOnes) {
  for (ParakeetHeadKind head : {ParakeetHeadKind::tdt, ParakeetHeadKind::rnnt}) {
    SCOPED_TRACE(head == ParakeetHeadKind::tdt ? "tdt" : "rnnt");
    Geometry g;
    g.head = head;
    g.pred_layers = 2;
    const std::string path = write_model("kept_inputs.gguf", g, 23);
    // Two separate loads of one file: equal weights, but each with its own kept products.
    Loaded warm, fresh;
    ASSERT_NO_FATAL_FAILURE(open(&warm, path));
    ASSERT_NO_FATAL_FAILURE(open(&fresh, path));
    const std::vector<float> pcm = chirp(30000);
    // Only the warm model runs. Running the fresh one as well would fill its kept products, and
    // the cold decode would no longer be cold.
    ASSERT_EQ(vocrin_run(warm.session, pcm.data(), int32_t(pcm.size()), nullptr), VOCRIN_STATUS_OK);
    const std::vector<float> enc = warm.s()->encoder_out;
    const int T = int(enc.size()) / g.d;
    // Decodes the shared rows with the model and thread count given. TDT takes them whole; RNN-T
    // takes chunks of up to 3 frames with a new state for each call, so nothing but the model's
    // kept products passes from one decode to the next.
    auto decode = [&](const Loaded& l, int threads, std::vector<ParakeetToken>* toks) -> vocrin_status {
      toks->clear();
      const auto& dec = l.m()->decoder;
      if (head == ParakeetHeadKind::tdt) return vocrin::parakeet::decode_tdt(dec, enc.data(), T, g.d, threads, toks);
      vocrin::parakeet::LstmState state;
      vocrin::parakeet::init_stream_state(&state, 2, g.pred_hidden);
      int32_t last = -1;
      for (int at = 0; at < T; at += 3) {
        const int n = std::min(3, T - at);
        const vocrin_status st = vocrin::parakeet::decode_rnnt_stream(
            dec, enc.data() + size_t(at) * size_t(g.d), n, g.d, &state, &last, at, threads, toks);
        if (st != VOCRIN_STATUS_OK) return st;
      }
      return VOCRIN_STATUS_OK;
    };
    std::vector<ParakeetToken> first, kept, cold;
    ASSERT_EQ(decode(warm, 3, &first), VOCRIN_STATUS_OK);
    size_t rows = 0;
    // A row stays empty until its token has been fed to the predictor, so the filled ones are
    // counted.
    for (const auto& r : warm.m()->decoder.input_products.rows) rows += r.empty() ? 0 : 1;
    EXPECT_GE(rows, 2u) << "the zero input and the tokens met";
    // One thread here and one in the cold decode below, so the two differ in the kept products and
    // not in how the work was split.
    ASSERT_EQ(decode(warm, 1, &kept), VOCRIN_STATUS_OK);
    ASSERT_EQ(decode(fresh, 1, &cold), VOCRIN_STATUS_OK);
    ASSERT_GE(cold.size(), 3u);
    ASSERT_EQ(kept.size(), cold.size());
    ASSERT_EQ(first.size(), cold.size());
    for (size_t i = 0; i < cold.size(); ++i) {
      EXPECT_EQ(kept[i].id, cold[i].id) << i;
      EXPECT_EQ(kept[i].frame, cold[i].frame) << i;
      EXPECT_EQ(kept[i].duration, cold[i].duration) << i;
      // Compares the bits of the floats: the slightest rounding difference between a kept and a
      // new product counts as a failure.
      EXPECT_EQ(std::memcmp(&kept[i].confidence, &cold[i].confidence, sizeof(float)), 0) << i;
      // The decode with 3 threads is held to the same ids only.
      EXPECT_EQ(first[i].id, cold[i].id) << i;
    }
  }
}

// The first argument is the number of threads asked for. Zero or less falls back to the second
// argument, held between 1 and 8, so 16 gives 8 and 0 gives 1. A positive request is taken as it
// is.
TEST(ParakeetNetwork, DecoderThreadsAndConfidence) {
  using vocrin::parakeet::decoder_threads;
  EXPECT_EQ(decoder_threads(0, 4), 4);
  EXPECT_EQ(decoder_threads(0, 16), 8);
  EXPECT_EQ(decoder_threads(-1, 0), 1);
  EXPECT_EQ(decoder_threads(3, 16), 3);
  // A joint of ties gives a uniform distribution: confidence 0.
  Loaded l;
  // All token logits tie at 0, so token 0 wins, and duration entry 1 is raised, so the decoder
  // moves on one frame after each token.
  ASSERT_NO_FATAL_FAILURE(open(&l, write_model("ties.gguf", Geometry{}, 7, bias_only(0, 0.0f, 1, 1.0f))));
  const std::vector<float> rows(size_t(32) * 3, 0.1f);
  std::vector<ParakeetToken> toks;
  ASSERT_EQ(vocrin::parakeet::decode_tdt(l.m()->decoder, rows.data(), 3, 32, 1, &toks), VOCRIN_STATUS_OK);
  ASSERT_EQ(toks.size(), 3u) << "duration 1: one token a frame";
  for (const auto& t : toks) {
    EXPECT_EQ(t.id, 0);
    // A plain probability would be 1 divided by the number of classes here. This confidence is
    // scaled so that an even distribution gives 0, unlike the CTC one above.
    EXPECT_NEAR(t.confidence, 0.0f, 1e-5);
    EXPECT_EQ(t.duration, 1);
  }
  vocrin_test::LogCapture log;
  EXPECT_EQ(vocrin::parakeet::decode_tdt(l.m()->decoder, rows.data(), 3, 16, 1, &toks), VOCRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_TRUE(log.contains("parakeet decoder: enc d_model mismatch (got 16, expected 32)"));
}

}  // namespace
