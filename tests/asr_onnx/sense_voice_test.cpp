// The SenseVoice pipeline on a tiny model whose tokens follow the tones of the audio.
#include "sense_voice/sense_voice.h"

#include <gtest/gtest.h>

#include "log_lines.h"
#include "support/temp_dir.h"
#include "tiny_speech_models.h"

namespace {

using asr_onnx::OnnxEngineError;
using namespace tivok::test::speech;
namespace sv = asr_onnx::sense_voice;

constexpr float kHello = 1000.0f, kWorld = 3000.0f;

using Meta = std::vector<std::pair<std::string, std::string>>;

// Lays out a model folder as sv::load reads it: the model file plus tokens.txt, with hello and
// world keeping the token ids. Keep the Folder in scope while its files are still being loaded,
// since dir belongs to it.
struct Folder {
  explicit Folder(Meta metadata, bool nano = false,
                  const char* model_name = "model.int8.onnx") {
    write_sense_voice_model(dir.path / model_name, std::move(metadata), nano);
    hello = loudest_bin(kHello, sense_voice_features());
    world = loudest_bin(kWorld, sense_voice_features());
    const std::string mark = "\xE2\x96\x81";
    // A nano vocabulary is stored in base64, a full one as plain text. Id 40 is listed only in the
    // full one, for the normalisation test that makes bin 40 win.
    if (nano) write_tokens(dir.path / "tokens.txt", {{hello, "4paBaGVsbG8="}, {world, "4paBd29ybGQ="}, {0, "PGJsYW5rPg=="}});
    else write_tokens(dir.path / "tokens.txt", {{hello, mark + "hello"}, {world, mark + "world"}, {40, mark + "cmvn"}});
  }
  tivok::test::TempDir dir;
  size_t hello = 0, world = 0;
};

// Silence, "hello", silence, "world", silence.
std::vector<float> hello_world() { return tones({{0, 0.3f}, {kHello, 0.5f}, {0, 0.3f}, {kWorld, 0.5f}, {0, 0.3f}}); }

TEST(SenseVoice, TonesBecomeWordsWithTimes) {
  Folder f(Meta{{"vocab_size", "80"}});
  // Each word's id is the bin where its tone is loudest. A shared bin would give both words one
  // id, and no later check could tell them apart.
  ASSERT_NE(f.hello, f.world);
  tivok::test::LogLines logs;
  auto m = sv::load(f.dir.path);
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_FALSE(m->is_nano);
  EXPECT_EQ(m->language_ids, (std::map<std::string, int32_t>{{"auto", 0}, {"zh", 3}, {"en", 4}, {"yue", 7}, {"ja", 11}, {"ko", 12}}));
  EXPECT_EQ(m->input_names, (std::vector<std::string>{"speech", "speech_lengths", "language", "textnorm"}));
  EXPECT_TRUE(logs.has(fw::log::Level::Info, "Model metadata: vocab_size=80, lfr_window_size=7, lfr_window_shift=6, is_nano=false"));
  for (const char* lang : {"", "auto", "en", "zh", "yue"}) {
    auto r = sv::transcribe(*m, hello_world(), lang, 1);
    ASSERT_TRUE(r.ok()) << r.error().text();
    // The word mark becomes a space in the joined text and the leading one is dropped, while the
    // segments below keep the mark.
    EXPECT_EQ(r->text, "hello world") << lang;
    ASSERT_TRUE(r->segments.has_value());
    ASSERT_EQ(r->segments->size(), 2u);
    const auto& s = *r->segments;
    EXPECT_EQ(s[0].text, "\xE2\x96\x81hello");
    EXPECT_NEAR(s[0].start, 0.3f, 0.07f);  // frames are 60 ms apart
    // A segment lasts until the next one starts, so hello ends near 0.3 + 0.5 + 0.3 = 1.1 s
    // although its tone stops at 0.8 s.
    EXPECT_FLOAT_EQ(s[0].end, s[1].start);
    EXPECT_NEAR(s[1].start, 1.1f, 0.07f);
    // The last segment has no successor and gets a single frame, however long its tone lasts.
    EXPECT_FLOAT_EQ(s[1].end, s[1].start + 0.06f);
    // Starts sit on the 60 ms grid.
    EXPECT_NEAR(std::remainder(s[1].start, 0.06f), 0.0f, 1e-4f);
  }
}

TEST(SenseVoice, ShortAudioGivesNothing) {
  Folder f(Meta{{"vocab_size", "80"}});
  auto m = sv::load(f.dir.path);
  ASSERT_TRUE(m.ok()) << m.error().text();
  // A window takes 400 samples, so 399 give no frame and 400 give one. With a shift of 160, 1300
  // give 1 + 900 / 160 = 6, one short of the stack of 7. Too little audio is a success with empty
  // text, not an error.
  for (size_t n : {0, 399, 400, 1300}) {  // no fbank frame, then fewer than 7
    auto r = sv::transcribe(*m, std::vector<float>(n, 0.1f), "en", 1);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->text, "") << n;
    EXPECT_FALSE(r->segments.has_value()) << n;
  }
  // A full second does fill the stacks, unlike the sizes above, but silence adds no token.
  // Segments can be absent on success, so test has_value() before reading them.
  auto quiet = sv::transcribe(*m, std::vector<float>(16000, 0.0f), "en", 1);
  ASSERT_TRUE(quiet.ok());
  EXPECT_EQ(quiet->text, "");
  EXPECT_FALSE(quiet->segments.has_value());  // only the four leading tokens were decoded
}

TEST(SenseVoice, LanguageMapFromMetadataAndTheFourSkippedTokens) {
  // en is id 18, so its leading frame names 78 like the next one: the two collapse, only three
  // leading tokens are decoded, and the fourth skipped token is "hello".
  Folder f(Meta{{"vocab_size", "80"}, {"lang_en", "18"}, {"with_itn", "1"}, {"without_itn", "2"}});
  auto m = sv::load(f.dir.path);
  ASSERT_TRUE(m.ok()) << m.error().text();
  // One lang_ key replaces the whole default map instead of extending it, which is why zh and auto
  // fail below.
  EXPECT_EQ(m->language_ids, (std::map<std::string, int32_t>{{"en", 18}}));
  auto en = sv::transcribe(*m, hello_world(), "en", 1);
  ASSERT_TRUE(en.ok()) << en.error().text();
  EXPECT_EQ(en->text, "world");
  EXPECT_EQ(en->segments->size(), 1u);
  // An empty language is id 0: four distinct leading tokens again.
  EXPECT_EQ(sv::transcribe(*m, hello_world(), "", 0)->text, "hello world");
  for (const char* lang : {"zh", "auto"}) {
    auto r = sv::transcribe(*m, hello_world(), lang, 1);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, OnnxEngineError::Kind::Config);
    EXPECT_EQ(r.error().text(), std::string("config error: Unknown language: ") + lang);
  }
}

TEST(SenseVoice, MeanAndVarianceNormalisation) {
  // A large offset on bin 40 of the first stacked frame makes it win on every row.
  std::string neg_mean, inv_stddev;
  // 560 is 7 stacked frames of 80 bins. The even scale of 0.5 cannot change which bin wins, so the
  // outcome rests on the offset, which has to be added: subtracted, it would make bin 40 the
  // lowest.
  for (int j = 0; j < 560; ++j) {
    neg_mean += (j ? "," : "") + std::string(j == 40 ? "100" : "0");
    inv_stddev += (j ? "," : "") + std::string("0.5");
  }
  Folder f(Meta{{"vocab_size", "80"}, {"neg_mean", neg_mean}, {"inv_stddev", inv_stddev}});
  auto m = sv::load(f.dir.path);
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_EQ(m->neg_mean.size(), 560u);
  // Bin 40 wins on every row, yet the word appears once because repeats of one id collapse.
  EXPECT_EQ(sv::transcribe(*m, hello_world(), "en", 1)->text, "cmvn");

  // Both lists parse and agree with each other in length, so what load turns down is the length
  // itself, 2 instead of 560.
  Folder short_lists(Meta{{"vocab_size", "80"}, {"neg_mean", "1,2"}, {"inv_stddev", "1,2"}});
  auto bad = sv::load(short_lists.dir.path);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, OnnxEngineError::Kind::Config);
}

TEST(SenseVoice, NanoModelsDecodeBase64PiecesAndSkipNothing) {
  Folder f(Meta{{"vocab_size", "80"}, {"comment", "FunASR-Nano export"}, {"lang_en", "bad"}}, true);
  tivok::test::LogLines logs;
  auto m = sv::load(f.dir.path);
  ASSERT_TRUE(m.ok()) << m.error().text();  // the language keys are never read
  EXPECT_TRUE(m->is_nano);
  EXPECT_TRUE(m->language_ids.empty());
  EXPECT_EQ(m->with_itn, 14);
  EXPECT_EQ(m->without_itn, 15);
  EXPECT_EQ(m->tokens.at(0), "<blank>");
  EXPECT_TRUE(logs.has(fw::log::Level::Info, "FunASR Nano model detected, applying base64 decode to tokens"));
  auto r = sv::transcribe(*m, hello_world(), "auto", 1);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->text, "hello world");
  // A full model's times are moved back by four frames, 4 * 0.06 = 0.24 s. Doing that here would
  // put hello at 0.06 s, far outside the tolerance.
  EXPECT_NEAR((*r->segments)[0].start, 0.3f, 0.07f);  // no leading frames to subtract

  // Only "Nano" with a capital N counts: a one-input model read as full SenseVoice cannot run.
  Folder lower(Meta{{"vocab_size", "80"}, {"comment", "nano export"}}, true);
  auto full = sv::load(lower.dir.path);
  ASSERT_TRUE(full.ok()) << full.error().text();
  EXPECT_FALSE(full->is_nano);
  auto run = sv::transcribe(*full, hello_world(), "auto", 1);
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error().kind, OnnxEngineError::Kind::Inference);
}

TEST(SenseVoice, LoadFailures) {
  {
    Folder f(Meta{}, false, "model.onnx");  // the plain file is found after the int8 one is not
    auto m = sv::load(f.dir.path);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().text(), "config error: Missing required metadata key: vocab_size");
  }
  {
    // blank_id may be left out, as in the other tests, but a malformed value is an error and does
    // not fall back to the default.
    Folder f(Meta{{"vocab_size", "80"}, {"blank_id", "x"}});
    EXPECT_EQ(sv::load(f.dir.path).error().text(), "config error: failed to parse 'blank_id': invalid digit found in string");
  }
  {
    // Zero parses as an integer, but a window that moves by 0 would never advance, so load refuses
    // it.
    Folder f(Meta{{"vocab_size", "80"}, {"lfr_window_shift", "0"}});
    EXPECT_EQ(sv::load(f.dir.path).error().kind, OnnxEngineError::Kind::Config);
  }
  tivok::test::TempDir empty;
  auto none = sv::load(empty.path);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().kind, OnnxEngineError::Kind::ModelNotFound);
  EXPECT_EQ(none.error().text(), "model not found: " + (empty.path / "model.onnx").string());
  Folder no_tokens(Meta{{"vocab_size", "80"}});
  std::filesystem::remove(no_tokens.dir.path / "tokens.txt");
  EXPECT_EQ(sv::load(no_tokens.dir.path).error().text(), "model not found: " + (no_tokens.dir.path / "tokens.txt").string());
  Folder broken(Meta{{"vocab_size", "80"}});
  // The temporary stream truncates the good model and closes at the end of the statement, so load
  // sees the new bytes. A file that exists but cannot be parsed is Inference, not ModelNotFound.
  std::ofstream(broken.dir.path / "model.int8.onnx") << "garbage";
  EXPECT_EQ(sv::load(broken.dir.path).error().kind, OnnxEngineError::Kind::Inference);
  Folder unreadable(Meta{{"vocab_size", "80"}});
  // 0xFF never occurs in UTF-8. The model is intact, so the failure comes from tokens.txt, and an
  // Io text carries no prefix.
  std::ofstream(unreadable.dir.path / "tokens.txt") << "\xFF\xFE 1\n";
  auto io = sv::load(unreadable.dir.path);
  EXPECT_EQ(io.error().kind, OnnxEngineError::Kind::Io);
  EXPECT_EQ(io.error().text(), "stream did not contain valid UTF-8");
}

}  // namespace
