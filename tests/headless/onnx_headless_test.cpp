// The real executable transcribing WAV files with tiny ONNX model folders installed in its
// models folder under their catalog names.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "asr_onnx/tiny_canary_model.h"
#include "asr_onnx/tiny_cohere_model.h"
#include "asr_onnx/tiny_moonshine_model.h"
#include "asr_onnx/tiny_moonshine_streaming_model.h"
#include "asr_onnx/tiny_parakeet_models.h"
#include "asr_onnx/tiny_speech_models.h"
#include "headless/run_exe.h"

namespace {

namespace fs = std::filesystem;
using namespace tivok::test::speech;
using headless_test::Outcome;

// 16 kHz mono 16-bit PCM.
void write_wav(const fs::path& path, const std::vector<float>& samples) {
  // Emits the low byte first whatever the host's byte order: 0x12345678 becomes 78 56 34 12. The
  // char conversions keep only the low eight bits of each shifted value.
  auto u32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  // The braces pick the character-list constructor, so zero bytes stay in the string: u16(1) is
  // the two bytes 01 00, not a one-character text.
  auto u16 = [](uint16_t v) { return std::string{char(v), char(v >> 8)}; };
  std::string data;
  // Samples are expected within -1..1, which keeps the product inside int16: 0.5 gives 16383.5,
  // rounded away from zero to 16384. Going through int16_t and then uint16_t keeps the two's
  // complement bits, so -1 is written as FF FF.
  for (float s : samples) data += u16(static_cast<uint16_t>(static_cast<int16_t>(std::lround(s * 32767.0f))));
  std::ofstream f(path, std::ios::binary);
  // The RIFF size counts what follows it: 4 bytes of "WAVE", 24 of the fmt chunk (8 of header, 16
  // of fields) and 8 of the data header make 36, plus the samples. At two bytes a sample and one
  // channel, the byte rate is twice the sample rate and the block size is 2.
  f << "RIFF" << u32(static_cast<uint32_t>(36 + data.size())) << "WAVEfmt " << u32(16) << u16(1) << u16(1)
    << u32(kRate) << u32(kRate * 2) << u16(2) << u16(16) << "data" << u32(static_cast<uint32_t>(data.size())) << data;
}

// GoogleTest builds a new fixture for each test, so every test has its own temporary root and sees
// only the model folders it wrote itself.
class OnnxHeadless : public testing::Test {
 protected:
  // ExeRoot leaves its path empty when the temporary folder cannot be made. Stopping here keeps
  // the test body from writing "speech.wav" and the model folders relative to the working
  // directory.
  void SetUp() override { ASSERT_FALSE(root.empty()); }
  // The JSON is the return value and the raw run goes to `o`, so a caller can still show the error
  // stream. A failed run gives null and unparsable output gives a discarded value; is_object() is
  // false for both.
  nlohmann::json transcribe(const std::string& wav, const std::string& model, Outcome& o) {
    o = headless_test::run_exe(root, {"--transcribe-file", (root / wav).string(), "--model", model, "--json"});
    if (o.status != 0) return nullptr;
    // The last argument turns parse exceptions off, so bad output becomes a failed expectation in
    // the caller instead of an exception out of the test.
    return nlohmann::json::parse(o.out, nullptr, false);
  }
  // "speech.wav" through `model` gives `text`, run by ONNX Runtime.
  void expect_text(const std::string& model, const std::string& text) {
    // The status is checked first so that a failed run prints its own error text. The object check
    // has to come before the lookups, because indexing a const JSON value that is not an object
    // throws. A fatal assertion leaves only this helper; the calling test goes on.
    Outcome o;
    const auto j = transcribe("speech.wav", model, o);
    ASSERT_EQ(o.status, 0) << model << ": " << o.err;
    ASSERT_TRUE(j.is_object()) << o.out;
    EXPECT_EQ(j["text"], text) << model;
    EXPECT_EQ(j["model"], model);
    EXPECT_EQ(j["bound_backend"], "onnx");
  }
  // "speech.wav" through `model` fails, and the error says `message`.
  void expect_failure(const std::string& model, const std::string& message) {
    Outcome o;
    transcribe("speech.wav", model, o);
    // A child that could not be started has status -1 and would pass this check, but its error
    // text is empty, so the message search below still fails.
    EXPECT_NE(o.status, 0);
    EXPECT_NE(o.err.find(message), std::string::npos) << o.err;
  }

  // Must stay above `root` and `models`: members are initialised in declaration order, and both
  // references bind to fields of this object.
  headless_test::ExeRoot dir;
  const fs::path& root = dir.path;
  const fs::path& models = dir.models;
};

TEST_F(OnnxHeadless, SenseVoiceFolderTranscribesAFile) {
  const fs::path folder = models / "sense-voice-int8";
  fs::create_directories(folder);
  write_sense_voice_model(folder / "model.int8.onnx", {{"vocab_size", "80"}});
  // UTF-8 for U+2581, the word-start mark of SentencePiece vocabularies. The expected text shows
  // it turned into a space between words and dropped at the start.
  const std::string mark = "\xE2\x96\x81";
  // Each word is stored under the feature bin that is loudest for one frequency, so the recording
  // below spells the text: its 1000 part selects "hello" and its 3000 part "world".
  write_tokens(folder / "tokens.txt", {{loudest_bin(1000.0f, sense_voice_features()), mark + "hello"},
                                       {loudest_bin(3000.0f, sense_voice_features()), mark + "world"}});
  write_wav(root / "speech.wav", tones({{0, 0.3f}, {1000.0f, 0.5f}, {0, 0.3f}, {3000.0f, 0.5f}, {0, 0.3f}}));
  expect_text("sense-voice-int8", "hello world");

  // Without its token table the load fails with the model's name and the missing file.
  fs::remove(folder / "tokens.txt");
  // The same folder has just transcribed the same recording, so the deleted table is the only
  // difference between the two runs.
  expect_failure("sense-voice-int8", "model not found: " + (folder / "tokens.txt").string());
}

TEST_F(OnnxHeadless, ParakeetFoldersTranscribeAFile) {
  namespace pt = tivok::test::parakeet;
  // The vocabulary is written to the folder and its size also shapes the joint graph, so both have
  // to come from the same list.
  const auto pieces = pt::sentence_vocabulary();
  // Hello , world . (silence) e.g. so ?
  write_wav(root / "speech.wav", pt::coded_frames({1, 2, 3, 4, 0, 5, 6, 8}));
  // Pairs the catalog name passed on the command line with the folder name on disk, which differs
  // by "-int8". Inside the loop `dir` is that folder name and hides the fixture's member.
  for (const auto& [model, dir] : {std::pair{"parakeet-tdt-0.6b-v2", "parakeet-tdt-0.6b-v2-int8"},
                                   std::pair{"parakeet-tdt-0.6b-v3", "parakeet-tdt-0.6b-v3-int8"}}) {
    const fs::path folder = models / dir;
    fs::create_directories(folder);
    pt::write_folder(folder, pt::joint_graph(pt::Joint::Follow, pieces.size()), pieces);
    expect_text(model, "Hello, world. e.g. so?");
  }

  // Without its preprocessor the load fails with the model's name and the missing file.
  const fs::path folder = models / "parakeet-tdt-0.6b-v3-int8";
  // This folder was written in the loop's second round and worked there, so only the missing
  // preprocessor can make this run fail.
  fs::remove(folder / "nemo128.onnx");
  expect_failure("parakeet-tdt-0.6b-v3",
                 "Failed to load parakeet model parakeet-tdt-0.6b-v3: inference error: File at `" +
                     (folder / "nemo128.onnx").string() + "` does not exist");
}

TEST_F(OnnxHeadless, GigaAmFolderTranscribesAFile) {
  // Folder and catalog name differ here: the files lie in "giga-am-v3-int8" while the model is
  // asked for as "gigaam-v3-e2e-ctc". The Cyrillic words also check that non-ASCII text survives
  // the vocabulary file and the JSON output.
  const fs::path folder = models / "giga-am-v3-int8";
  fs::create_directories(folder);
  write_gigaam_model(folder / "model.int8.onnx");
  write_vocab(folder / "vocab.txt", {{loudest_bin(800.0f, gigaam_features()), "\xE2\x96\x81привет"},
                                     {loudest_bin(3000.0f, gigaam_features()), "\xE2\x96\x81мир"}});
  write_wav(root / "speech.wav", tones({{0, 0.2f}, {800.0f, 0.4f}, {0, 0.2f}, {3000.0f, 0.4f}, {0, 0.2f}}));
  expect_text("gigaam-v3-e2e-ctc", "привет мир");
}

TEST_F(OnnxHeadless, MoonshineFolderTranscribesAFile) {
  namespace moon = tivok::test::moonshine;
  moon::write_folder(models / "moonshine-base");
  write_wav(root / "speech.wav", moon::script({moon::kHello, moon::kWorld, 2}, 1.5f));
  expect_text("moonshine-base", "Hello world");
}

TEST_F(OnnxHeadless, MoonshineStreamingFolderTranscribesAFile) {
  namespace moon = tivok::test::moonshine_streaming;
  // The three catalog models share the engine; one of them is enough here.
  moon::write_folder(models / "moonshine-tiny-streaming-en");
  write_wav(root / "speech.wav", moon::script({moon::kHello, moon::kWorld, moon::kEos}, 1.5f));
  expect_text("moonshine-tiny-streaming-en", "Hello world");
}

TEST_F(OnnxHeadless, CanaryFoldersTranscribeAFile) {
  namespace can = tivok::test::canary;
  can::write_folder(models / "canary-180m-flash");
  can::write_folder(models / "canary-1b-v2", {}, 10000);
  // Words, then the echo of the normalisation tag, which only the V2 vocabulary turns on.
  write_wav(root / "speech.wav", can::script({can::kHello, can::kWorld, can::echo(can::kItn), can::kEnd}, 1.5f));
  const std::pair<const char*, const char*> cases[] = {{"canary-180m-flash", "Hello world noitn"},
                                                       {"canary-1b-v2", "Hello world itn"}};
  // One recording serves both models, so the differing last word comes from the folders alone. A
  // fatal failure for the first model returns from expect_text only, and the second is still
  // tried.
  for (const auto& [model, text] : cases) expect_text(model, text);
}

TEST_F(OnnxHeadless, CohereFolderTranscribesAFile) {
  namespace co = tivok::test::cohere;
  co::write_folder(models / "cohere-int8");
  // The language setting starts as "auto", which runs with the English prompt.
  write_wav(root / "speech.wav", co::script(co::sequence(co::prompt(co::kEn), {co::kHello, co::kWorld, co::kEnd})));
  expect_text("cohere-int8", "Hello world");

  fs::remove(models / "cohere-int8" / "cohere-decoder.int8.onnx");
  // The error names the int4 decoder although the int8 one was deleted: with neither in the
  // folder, the loader reports the int4 name.
  expect_failure("cohere-int8", "model not found: " + (models / "cohere-int8" / "cohere-decoder.int4.onnx").string());
}

// A folder whose file is a link loop, whose graph holds a name that is not UTF-8, or whose token
// table is a FIFO ends the job with its error and exit 1; none of them leaves it waiting.
TEST_F(OnnxHeadless, BrokenFoldersEndTheJobWithTheirError) {
  namespace moon = tivok::test::moonshine;
  // The recording is a good one for this model, so a failure in any case below comes from the
  // damaged folder.
  write_wav(root / "speech.wav", moon::script({moon::kHello, moon::kWorld, 2}, 1.5f));
  const fs::path folder = models / "moonshine-base";
  struct Case {
    const char* label;
    // Runs on a freshly written, working folder and breaks one thing in it. The lambdas capture by
    // reference, which holds because they are called within this test.
    std::function<void()> damage;
    std::string message;
  };
  const Case cases[] = {
      {"link loop",
       [&] {
         // The old file has to go first, since a link cannot be created over an existing name. The
         // target is relative, so it resolves inside the folder to the link itself.
         fs::remove(folder / "encoder_model.onnx");
         fs::create_symlink("encoder_model.onnx", folder / "encoder_model.onnx");
       },
       "Too many levels of symbolic links"},
      {"graph name",
       [&] {
         moon::Graphs g;
         // The bytes FF and FE occur nowhere in valid UTF-8. The underscore after them also ends
         // the hex escape, which would otherwise take in further hex digits.
         g.hidden_name = "last_\xff\xfe_state";
         moon::write_folder(folder, g);
       },
       "has a name that is not valid UTF-8"},
      {"fifo token table",
       [&] {
         fs::remove(folder / "tokenizer.json");
         // Opening a FIFO for reading blocks until a writer appears, and none ever does here, so a
         // loader that opened the file without looking at its type would wait forever.
         ASSERT_EQ(::mkfifo((folder / "tokenizer.json").c_str(), 0600), 0);
       },
       (folder / "tokenizer.json").string() + " is not a regular file"},
  };
  for (const Case& c : cases) {
    // Rebuilt from nothing for each case, so that one case's damage cannot cause the next one's
    // error. Removing the tree deletes a symbolic link itself and does not follow it.
    fs::remove_all(folder);
    moon::write_folder(folder);
    c.damage();
    bool hung = false;
    // The plain run_exe would wait with a stuck child and hold up the whole test program; this one
    // kills it at the limit and reports it through `hung`.
    const Outcome o = headless_test::run_exe_bounded(
        root, {"--transcribe-file", (root / "speech.wav").string(), "--model", "moonshine-base", "--json"},
        std::chrono::seconds(120), &hung);
    EXPECT_FALSE(hung) << c.label << ": still running after 120 s\n" << o.err;
    // Exactly 1, stricter than the non-zero check in expect_failure: a child that never started
    // has status -1 and fails here.
    EXPECT_EQ(o.status, 1) << c.label << "\n" << o.err;
    EXPECT_NE(o.err.find(c.message), std::string::npos) << c.label << "\n" << o.err;
  }
}

}  // namespace
