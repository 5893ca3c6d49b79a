// The GigaAM pipeline on a tiny model whose tokens follow the tones of the audio.
#include "gigaam/gigaam.h"

#include <gtest/gtest.h>

#include "log_lines.h"
#include "support/temp_dir.h"
#include "tiny_speech_models.h"

namespace {

using asr_onnx::OnnxEngineError;
using namespace tivok::test::speech;
namespace ga = asr_onnx::gigaam;

// Each tone must be loudest in a mel band of its own, since the band number serves as the token id
// in the vocabulary.
constexpr float kDon = 600.0f, kT = 1500.0f, kUnk = 2500.0f, kStop = 4000.0f;

struct Folder {
  Folder() {
    write_gigaam_model(dir.path / "model.int8.onnx");
    const std::string mark = "\xE2\x96\x81";
    write_vocab(dir.path / "vocab.txt", {{bin(kDon), mark + "don"}, {bin(kT), mark + "'t"}, {bin(kUnk), "<unk>"},
                                         {bin(kStop), mark + "stop"}});
  }
  // Uses the same feature settings as the model, so the id written to the vocabulary is the band
  // the tiny model will pick for that tone.
  static int64_t bin(float f) { return static_cast<int64_t>(loudest_bin(f, gigaam_features())); }
  tivok::test::TempDir dir;
};

TEST(GigaAm, TonesBecomeWords) {
  Folder f;
  tivok::test::LogLines logs;
  auto m = ga::load(f.dir.path);
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_EQ(m->blank_id, 0);
  EXPECT_EQ(m->pieces.size(), 64u);
  EXPECT_TRUE(logs.has(fw::log::Level::Info, "Loaded vocabulary with 64 tokens, blank_idx=0"));
  // Each tone spans many frames that collapse into one token. Silence picks id 0, the blank. The
  // last two tones touch without a gap, so there the change of winner alone separates the tokens.
  const auto audio = tones({{0, 0.2f}, {kDon, 0.3f}, {0, 0.2f}, {kT, 0.3f}, {0, 0.2f}, {kUnk, 0.3f}, {kStop, 0.3f}, {0, 0.2f}});
  auto text = ga::transcribe(*m, audio);
  ASSERT_TRUE(text.ok()) << text.error().text();
  // The apostrophe piece joins the word before it; "<unk>" is dropped.
  EXPECT_EQ(*text, "don't stop");
}

TEST(GigaAm, ShortAudioIsEmptyWithoutARun) {
  Folder f;
  auto m = ga::load(f.dir.path);
  ASSERT_TRUE(m.ok()) << m.error().text();
  // Created after the load, so it holds lines from `transcribe` alone. The check that no model
  // output was logged must come before the second call, which does run the model.
  tivok::test::LogLines logs;
  // 319 samples are one short of a 320-sample frame: the result is a success with empty text, not
  // an error.
  EXPECT_EQ(ga::transcribe(*m, tones({{kDon, 319.0f / kRate}})).value(), "");
  EXPECT_FALSE(logs.has(fw::log::Level::Debug, "Log probs shape"));
  // One frame of a tone is enough for a word.
  EXPECT_EQ(ga::transcribe(*m, tones({{kStop, 320.0f / kRate}})).value(), "stop");
  EXPECT_TRUE(logs.has(fw::log::Level::Debug, "Mel spectrogram shape: [1, 64]"));
}

TEST(GigaAm, BlankDefaultsToOnePastTheVocabulary) {
  Folder f;
  // Opening for output empties the vocabulary that Folder wrote. The new one has no blank entry
  // and ends at id 33, hence blank 34.
  std::ofstream v(f.dir.path / "vocab.txt");
  for (int id = 0; id <= 33; ++id) v << "p" << id << ' ' << id << '\n';
  // Flushes the lines to disk before the load reads them.
  v.close();
  auto m = ga::load(f.dir.path);
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_EQ(m->blank_id, 34);
  // Silence now decodes as id 0, a real piece.
  EXPECT_EQ(ga::transcribe(*m, std::vector<float>(3200, 0.0f)).value(), "p0");
}

TEST(GigaAm, LoadFailures) {
  tivok::test::TempDir empty;
  // With no model file at all, the error names the plain "model.onnx", although the int8 file
  // alone is enough to load.
  EXPECT_EQ(ga::load(empty.path).error().text(), "model not found: " + (empty.path / "model.onnx").string());
  Folder no_vocab;
  std::filesystem::remove(no_vocab.dir.path / "vocab.txt");
  EXPECT_EQ(ga::load(no_vocab.dir.path).error().text(), "model not found: " + (no_vocab.dir.path / "vocab.txt").string());
  Folder broken;
  std::ofstream(broken.dir.path / "model.int8.onnx") << "garbage";
  EXPECT_EQ(ga::load(broken.dir.path).error().kind, OnnxEngineError::Kind::Inference);
  Folder bad_vocab;
  // These two bytes are an overlong form that UTF-8 forbids, so reading the vocabulary fails as an
  // input error.
  std::ofstream(bad_vocab.dir.path / "vocab.txt") << "\xC0\x80 1\n";
  EXPECT_EQ(ga::load(bad_vocab.dir.path).error().kind, OnnxEngineError::Kind::Io);
}

}  // namespace
