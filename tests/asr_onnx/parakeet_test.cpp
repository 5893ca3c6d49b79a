// The Parakeet pipeline on tiny three-graph folders whose tokens are coded in the audio.
#include "parakeet/parakeet.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "log_lines.h"
#include "support/temp_dir.h"
#include "tiny_parakeet_models.h"

namespace {

using asr_onnx::OnnxEngineError;
using namespace tivok::test::parakeet;
namespace pk = asr_onnx::parakeet;

struct Folder {
  explicit Folder(Joint kind = Joint::Follow, bool int8 = true, bool frame_runs = false)
      : pieces(kind == Joint::Follow ? sentence_vocabulary() : count_vocabulary()) {
    write_folder(dir.path, joint_graph(kind, pieces.size(), frame_runs), pieces, int8);
  }
  pk::ParakeetModel load() const {
    auto m = pk::load(dir.path);
    if (!m) ADD_FAILURE() << m.error().text();
    return std::move(m).value();
  }
  std::vector<std::string> pieces;
  tivok::test::TempDir dir;
};

// Count-joint pieces "t<id>" for the ids given.
std::vector<std::string> count_pieces(std::initializer_list<int> ids) {
  std::vector<std::string> out;
  for (int id : ids) out.push_back(" t" + std::to_string(id));
  return out;
}

// The decoding cases run on a decoder-joint of one frame a call and on one that takes runs of
// frames: both must give the same tokens at the same frames.
class ParakeetDecoding : public ::testing::TestWithParam<bool> {
 protected:
  bool runs() const { return GetParam(); }
};

TEST(Parakeet, LoadsTheThreeGraphsAndTheVocabulary) {
  Folder f;
  tivok::test::LogLines logs;
  auto m = pk::load(f.dir.path);
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_EQ(m->vocabulary_size, 10u);
  EXPECT_EQ(m->blank_id, 0);
  EXPECT_EQ(m->vocabulary[1], " Hello");  // word marks are spaces
  EXPECT_TRUE(logs.has(fw::log::Level::Info, "Loaded vocabulary with 10 tokens, blank_idx=0"));

  Folder counted(Joint::Count);
  auto c = pk::load(counted.dir.path);
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_EQ(c->blank_id, 63);
  EXPECT_EQ(c->vocabulary_size, 64u);
}

TEST(Parakeet, PrefersTheQuantisedGraphsAndFallsBackToThePlainOnes) {
  // Both present: the int8 graphs are used, so a broken plain file does not matter.
  Folder both;
  std::ofstream(both.dir.path / "encoder-model.onnx") << "garbage";
  std::ofstream(both.dir.path / "decoder_joint-model.onnx") << "garbage";
  ASSERT_TRUE(pk::load(both.dir.path).ok());

  Folder plain(Joint::Follow, false);
  tivok::test::LogLines logs;
  auto m = pk::load(plain.dir.path);
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_TRUE(logs.has(fw::log::Level::Warn, "int8 model not found at " +
                                                 (plain.dir.path / "encoder-model.int8.onnx").string() +
                                                 ", falling back to encoder-model.onnx"));
  EXPECT_TRUE(logs.has(fw::log::Level::Warn, "falling back to decoder_joint-model.onnx"));
  EXPECT_EQ(pk::transcribe_samples(*m, coded_frames({1})).value().text, "Hello");
}

TEST(Parakeet, LoadFailures) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> spoil;
    OnnxEngineError::Kind kind;
    std::function<std::string(const std::filesystem::path&)> text;
  };
  const Case cases[] = {
      {"no preprocessor", [](const auto& d) { std::filesystem::remove(d / "nemo128.onnx"); },
       OnnxEngineError::Kind::Inference,
       [](const auto& d) { return "inference error: File at `" + (d / "nemo128.onnx").string() + "` does not exist"; }},
      {"no encoder at all",
       [](const auto& d) { std::filesystem::remove(d / "encoder-model.int8.onnx"); },
       OnnxEngineError::Kind::Inference,
       [](const auto& d) { return "inference error: File at `" + (d / "encoder-model.onnx").string() + "` does not exist"; }},
      {"no vocabulary", [](const auto& d) { std::filesystem::remove(d / "vocab.txt"); }, OnnxEngineError::Kind::Io,
       [](const auto&) { return std::string("No such file or directory (os error 2)"); }},
      {"no blank", [](const auto& d) { write_vocab_lines(d / "vocab.txt", {"a", "b"}); }, OnnxEngineError::Kind::Io,
       [](const auto&) { return std::string("Missing <blk> token in vocabulary"); }},
      {"not UTF-8", [](const auto& d) { std::ofstream(d / "vocab.txt") << "<blk> 0\n\xC0\x80 1\n"; },
       OnnxEngineError::Kind::Io, [](const auto&) { return std::string("stream did not contain valid UTF-8"); }},
      {"broken joint", [](const auto& d) { std::ofstream(d / "decoder_joint-model.int8.onnx") << "garbage"; },
       OnnxEngineError::Kind::Inference, nullptr},
  };
  for (const Case& c : cases) {
    Folder f;
    c.spoil(f.dir.path);
    auto m = pk::load(f.dir.path);
    ASSERT_FALSE(m.ok()) << c.what;
    EXPECT_EQ(m.error().kind, c.kind) << c.what;
    if (c.text) {
      EXPECT_EQ(m.error().text(), c.text(f.dir.path)) << c.what;
    }
  }
}

TEST_P(ParakeetDecoding, PiecesBecomeTextAndSentenceSegments) {
  Folder f(Joint::Follow, true, runs());
  const auto m = f.load();
  ASSERT_EQ(m.joint_takes_frame_runs, runs());
  // Hello , world . (silence) e.g. so <space> ?
  auto r = pk::transcribe_samples(m, coded_frames({1, 2, 3, 4, 0, 5, 6, 7, 8}));
  ASSERT_TRUE(r.ok()) << r.error().text();
  // The leading space goes, spaces before punctuation go, the others stay single.
  EXPECT_EQ(r->text, "Hello, world. e.g. so?");
  ASSERT_TRUE(r->segments.has_value());
  const auto& s = *r->segments;
  ASSERT_EQ(s.size(), 3u);
  // Token times are frames * 80 ms, moved 0.25 s earlier for the lead; frame 4 is the first.
  EXPECT_EQ(s[0].text, "Hello, world.");
  EXPECT_NEAR(s[0].start, 4 * 0.08f - 0.25f, 1e-5f);
  EXPECT_NEAR(s[0].end, 9 * 0.08f - 0.25f, 1e-5f);  // "." lasts until the next token
  // A word holding a full stop ends a segment by itself.
  EXPECT_EQ(s[1].text, "e.g.");
  EXPECT_NEAR(s[1].start, 9 * 0.08f - 0.25f, 1e-5f);
  EXPECT_NEAR(s[1].end, 10 * 0.08f - 0.25f, 1e-5f);
  // The white-space piece neither starts nor joins a word: "?" stays with "so".
  EXPECT_EQ(s[2].text, "so?");
  EXPECT_NEAR(s[2].start, 10 * 0.08f - 0.25f, 1e-5f);
  EXPECT_NEAR(s[2].end, 12 * 0.08f + 0.05f - 0.25f, 1e-5f);
}

TEST_P(ParakeetDecoding, ARepeatedCodeIsEmittedOnceAcrossFramesAndBlanks) {
  // The last token goes back as the target, also after a blank, so the Follow joint does not
  // say it again until another token came between.
  Folder f(Joint::Follow, true, runs());
  const auto m = f.load();
  ASSERT_EQ(m.joint_takes_frame_runs, runs());
  auto r = pk::transcribe_samples(m, coded_frames({9, 9, 0, 9, 3, 9}));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->text, "x world x");
}

TEST_P(ParakeetDecoding, NeverBlankGivesTenTokensPerFrameAndStatesFollowEmissionsOnly) {
  Folder f(Joint::Count, true, runs());
  const auto m = f.load();
  ASSERT_EQ(m.joint_takes_frame_runs, runs());
  // Frames 4 and 6 sound, frame 5 is silent. A wrong target anywhere would emit id 1.
  const auto audio = coded_frames({1, 0, 1});
  std::vector<float> padded(kLeadSamples, 0.0f);
  padded.insert(padded.end(), audio.begin(), audio.end());
  asr_onnx::features::Matrix w(1, padded.size());
  w.data = padded;
  const int64_t len[] = {static_cast<int64_t>(padded.size())};
  auto items = pk::transcribe(m, w, len);
  ASSERT_TRUE(items.ok()) << items.error().text();
  ASSERT_EQ(items->size(), 1u);
  const auto& r = (*items)[0];
  // Ten at frame 4 (0, 2, .. 18); the blank at frame 5 keeps the states, so frame 6 goes on at 20.
  EXPECT_EQ(r.tokens, count_pieces({0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30, 32, 34, 36, 38}));
  ASSERT_EQ(r.timestamps.size(), 20u);
  for (size_t i = 0; i < 20; ++i) EXPECT_NEAR(r.timestamps[i], (i < 10 ? 4 : 6) * 0.08f, 1e-6f) << i;
  EXPECT_EQ(r.text, "t0 t2 t4 t6 t8 t10 t12 t14 t16 t18 t20 t22 t24 t26 t28 t30 t32 t34 t36 t38");
}

TEST_P(ParakeetDecoding, BatchItemsDecodeApartWithTheirOwnLengths) {
  Folder f(Joint::Count, true, runs());
  const auto m = f.load();
  ASSERT_EQ(m.joint_takes_frame_runs, runs());
  // Item 0 sounds at frames 4 and 5; item 1 from frame 3 on, but its length ends with frame 3.
  const size_t n = 6 * kHop;
  asr_onnx::features::Matrix w(2, n);
  for (size_t i = 4 * kHop; i < 6 * kHop; ++i) w.at(0, i) = 1.0f / 64;
  for (size_t i = 3 * kHop; i < 6 * kHop; ++i) w.at(1, i) = 1.0f / 64;
  const int64_t lens[] = {static_cast<int64_t>(n), static_cast<int64_t>(3 * kHop + 1)};
  auto items = pk::transcribe(m, w, lens);
  ASSERT_TRUE(items.ok()) << items.error().text();
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0].tokens.size(), 20u);
  EXPECT_NEAR((*items)[0].timestamps.back(), 5 * 0.08f, 1e-6f);
  // The states start at zero again: item 1 counts from 0, at frame 3 only.
  EXPECT_EQ((*items)[1].tokens, count_pieces({0, 2, 4, 6, 8, 10, 12, 14, 16, 18}));
  EXPECT_NEAR((*items)[1].timestamps.front(), 3 * 0.08f, 1e-6f);
}

TEST_P(ParakeetDecoding, TheLaterOfEqualScoresWins) {
  // A code of 2.5 scores ids 2 and 3 alike: 3 is taken, then 2 (3 is the target now), and so
  // on, never blank, until ten tokens moved the frame on. The count of ten starts afresh at
  // every frame, whatever the frame before emitted.
  Folder f(Joint::Follow, true, runs());
  const auto m = f.load();
  ASSERT_EQ(m.joint_takes_frame_runs, runs());
  auto r = pk::transcribe_samples(m, coded_frames({1, 2.5f}));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->text, "Hello world, world, world, world, world,");
}

TEST_P(ParakeetDecoding, SilenceAndEmptyRecordingsGiveNothing) {
  Folder f(Joint::Follow, true, runs());
  const auto m = f.load();
  ASSERT_EQ(m.joint_takes_frame_runs, runs());
  for (const auto& audio : {std::vector<float>(), std::vector<float>(16000, 0.0f)}) {
    auto r = pk::transcribe_samples(m, audio);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->text, "");
    ASSERT_TRUE(r->segments.has_value());
    EXPECT_TRUE(r->segments->empty());
  }
  // No valid frames: the coded frames are not decoded.
  asr_onnx::features::Matrix w(1, 8 * kHop);
  std::fill(w.data.begin(), w.data.end(), 1.0f / 64);
  const int64_t none[] = {0};
  auto items = pk::transcribe(m, w, none);
  ASSERT_TRUE(items.ok()) << items.error().text();
  EXPECT_EQ((*items)[0].text, "");
  EXPECT_TRUE((*items)[0].timestamps.empty());
  EXPECT_TRUE((*items)[0].tokens.empty());
}

TEST_P(ParakeetDecoding, LongRecordingsDecodeAsTheirCodes) {
  // Runs of silence longer than any run of frames one call scores, codes side by side and
  // repeated: the tokens and their frames are the codes'.
  std::vector<float> codes;
  std::vector<std::string> expected;
  std::vector<float> times;
  const float pattern[] = {1, 3, 0, 0, 9, 2, 4};
  for (int block = 0; block < 8; ++block) {
    for (float c : pattern) codes.push_back(c);
    codes.insert(codes.end(), static_cast<size_t>(block * 9), 0.0f);
  }
  const auto pieces = sentence_vocabulary();
  for (size_t i = 0, last = 0; i < codes.size(); ++i) {
    const auto c = static_cast<size_t>(codes[i]);
    if (c == 0 || c == last) continue;  // silence, or the target fed back
    expected.push_back(pieces[c]);
    times.push_back(static_cast<float>(kLeadFrames + i) * 0.08f);
    last = c;
  }
  for (auto& p : expected)
    if (p.rfind("\xE2\x96\x81", 0) == 0) p.replace(0, 3, " ");  // as the vocabulary reads it
  Folder f(Joint::Follow, true, runs());
  const auto m = f.load();
  std::vector<float> padded(kLeadSamples, 0.0f);
  const auto audio = coded_frames(codes);
  padded.insert(padded.end(), audio.begin(), audio.end());
  asr_onnx::features::Matrix w(1, padded.size());
  w.data = padded;
  const int64_t len[] = {static_cast<int64_t>(padded.size())};
  auto items = pk::transcribe(m, w, len);
  ASSERT_TRUE(items.ok()) << items.error().text();
  EXPECT_EQ((*items)[0].tokens, expected);
  ASSERT_EQ((*items)[0].timestamps.size(), times.size());
  for (size_t i = 0; i < times.size(); ++i) EXPECT_NEAR((*items)[0].timestamps[i], times[i], 1e-4f) << i;
}

INSTANTIATE_TEST_SUITE_P(JointCalls, ParakeetDecoding, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "FrameRuns" : "OneFrame"; });

TEST(Parakeet, AnEmptyScoreRowCountsAsBlank) {
  Folder f;
  auto joint = joint_graph(Joint::Follow, f.pieces.size());
  rename(joint, "outputs", "full");
  joint.initializers.push_back(int64s("s0", {0}));
  joint.initializers.push_back(int64s("axis3", {3}));
  joint.nodes.push_back({"Slice", {"full", "s0", "s0", "axis3"}, {"outputs"}});
  joint.outputs[0] = {"outputs", {1, 1, 1, int64_t{0}}};
  tivok::test::onnx::write_model(f.dir.path / "decoder_joint-model.int8.onnx", joint);
  const auto m = f.load();
  auto r = pk::transcribe_samples(m, coded_frames({1, 3}));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->text, "");
}

TEST(Parakeet, GraphsWithoutTheExpectedValuesFail) {
  using Spoil = std::function<void(Folder&)>;
  auto spoil_joint = [](std::function<void(tivok::test::onnx::Graph&)> change) -> Spoil {
    return [change](Folder& f) {
      auto g = joint_graph(Joint::Follow, f.pieces.size());
      change(g);
      tivok::test::onnx::write_model(f.dir.path / "decoder_joint-model.int8.onnx", g);
    };
  };
  const std::pair<Spoil, std::string> cases[] = {
      {[](Folder& f) {
         auto g = preprocessor_graph();
         rename(g, "features_lens", "lens");
         tivok::test::onnx::write_model(f.dir.path / "nemo128.onnx", g);
       },
       "Missing output: features_lens"},
      {[](Folder& f) {
         auto g = encoder_graph();
         rename(g, "encoded_lengths", "lengths");
         tivok::test::onnx::write_model(f.dir.path / "encoder-model.int8.onnx", g);
       },
       "Missing output: encoded_lengths"},
      {[](Folder& f) {
         // More valid frames claimed than the encoder gives.
         auto g = encoder_graph();
         g.initializers.push_back(int64s("one_frame", {1}));
         g.nodes.back() = {"Add", {"length", "one_frame"}, {"encoded_lengths"}};
         tivok::test::onnx::write_model(f.dir.path / "encoder-model.int8.onnx", g);
       },
       "encoded length 6 exceeds the 5 encoder frames"},
      {spoil_joint([](auto& g) { rename(g, "input_states_1", "state_a"); }), "Missing input: input_states_1"},
      {spoil_joint([](auto& g) { rename(g, "input_states_2", "state_b"); }), "Missing input: input_states_2"},
      {spoil_joint([](auto& g) { rename(g, "output_states_2", "next_b"); }), "Missing output: output_states_2"},
      {spoil_joint([](auto& g) { rename(g, "outputs", "logits4"); }), "Missing output: outputs"},
      {spoil_joint([](auto& g) {
         // A declared state dimension left free cannot be built.
         g.inputs[3].shape = {"L", "B", 3};
       }),
       "Unsupported shape tensor(float)[?,?,3] for input_states_1"},
      {spoil_joint([](auto& g) {
         rename(g, "output_states_1", "next_a");
         g.initializers.push_back(int64s("flat", {2, 3}));
         g.nodes.push_back({"Reshape", {"next_a", "flat"}, {"output_states_1"}});
         g.outputs[1] = {"output_states_1", {2, 3}};
       }),
       "output_states_1 has shape [2, 3], expected three axes"},
  };
  for (const auto& [spoil, message] : cases) {
    Folder f;
    spoil(f);
    const auto m = f.load();
    auto r = pk::transcribe_samples(m, coded_frames({1}));
    ASSERT_FALSE(r.ok()) << message;
    EXPECT_EQ(r.error().kind, OnnxEngineError::Kind::Inference) << message;
    EXPECT_EQ(r.error().message, message);
  }
}

}  // namespace
