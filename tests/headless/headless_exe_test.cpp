// The headless jobs of the real executable: tiny Whisper and Moonshine models in a fresh models
// folder, WAV files made with espeak-ng and sox, the printed results, the error lines and the exit
// codes.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <regex>

#include "family_rows.h"
#include "headless/run_exe.h"
#include "moonshine/tiny_moonshine.h"
#include "support/gguf_writer.h"
#include "support/wav_samples.h"
#include "whisper/tiny_whisper.h"

namespace {

namespace fs = std::filesystem;
using headless_test::lines_with;
using headless_test::Outcome;

// True only when the shell ends with status 0, so a tool that is not installed counts as a failure
// like any other. The shell splits the command, so callers put each path in single quotes; one
// test uses a file name with a space.
bool sh(const std::string& command) { return std::system(command.c_str()) == 0; }

// How many lines of `text` contain `needle`.
size_t lines_containing(const std::string& text, const std::string& needle) {
  // Counts lines, not hits: "x x\nx" with the needle "x" gives 2. A newline at the very end adds
  // no empty line, because `pos` then equals the size and the loop stops.
  size_t n = 0, pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // The last line may lack a newline. Its end becomes the text's size, and the `pos` after it
    // lies past the size, which ends the loop.
    if (end == std::string::npos) end = text.size();
    if (text.substr(pos, end - pos).find(needle) != std::string::npos) ++n;
    pos = end + 1;
  }
  return n;
}

// GoogleTest builds a new fixture for each test, so a test may add, replace or delete models and
// files under `root` without touching the next one. SetUp leaves one installed model and one valid
// recording; the tests then start the executable on that folder and judge only its exit status,
// its output and the files it leaves.
class HeadlessExe : public testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running. With an empty root the paths built
    // below would be relative and land in the working directory.
    ASSERT_FALSE(dir.path.empty());
    root = dir.path;
    models = dir.models;
    // The process id keeps test processes that run side by side from writing the same file. The
    // copy gets a fixed name, since its stem is the id that the tests pass to --model; the
    // original is removed at once.
    const std::string written = whisper_test::write_model("tiny-whisper-" + std::to_string(getpid()) + ".gguf");
    ASSERT_FALSE(written.empty());
    fs::copy_file(written, models / "tiny-whisper.gguf");
    fs::remove(written);
    // 1.5 s of speech at 16 kHz mono 16-bit, and the same speech in formats the job refuses.
    const std::string voice = (root / "voice.wav").string();
    ASSERT_TRUE(sh("espeak-ng -w '" + voice + "' 'hello from the command line' 2>/dev/null"));
    speech = (root / "speech.wav").string();
    // The length must not depend on how long the voice speaks. Two seconds of silence are added at
    // the end and the result is cut to 1.5 s, so the file holds 1.5 x 16000 = 24000 samples, which
    // later tests check exactly.
    ASSERT_TRUE(sh("sox '" + voice + "' -r 16000 -c 1 -b 16 -e signed-integer '" + speech + "' pad 0 2 trim 0 1.5"));
  }
  Outcome run(std::vector<std::string> args) { return headless_test::run_exe(root, std::move(args)); }
  // Only builds a path under `root`; nothing is created, which is how the missing-file case gets
  // its name.
  std::string file(const std::string& name) { return (root / name).string(); }

  headless_test::ExeRoot dir;
  fs::path root, models;
  std::string speech;
};

TEST_F(HeadlessExe, TranscribesAFileAsJson) {
  Outcome o = run({"--transcribe-file", speech, "--model", "tiny-whisper", "--repeat", "3", "--json"});
  ASSERT_EQ(o.status, 0) << o.err;
  ASSERT_FALSE(o.out.empty());
  // The first newline has to be the last character, which proves both that there is one line and
  // that it is terminated.
  EXPECT_EQ(o.out.find('\n'), o.out.size() - 1) << "one line: " << o.out;
  EXPECT_EQ(o.out.find(": "), std::string::npos) << "compact JSON";
  // The ordered type keeps the keys as they were printed. The plain json type sorts them, so the
  // comparison below would pass for any printed order.
  const auto j = nlohmann::ordered_json::parse(o.out);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"audio_secs", "best_ms", "bound_backend", "load_ms", "model",
                                            "requested_device", "rtf", "text", "transcribe_ms"}));
  EXPECT_DOUBLE_EQ(j["audio_secs"].get<double>(), 1.5);
  EXPECT_EQ(j["model"], "tiny-whisper");
  // No --device-index was given, so the choice is reported as coming from the settings; the test
  // with an index sees "index 0" instead.
  EXPECT_EQ(j["requested_device"], "settings");
  EXPECT_TRUE(j["bound_backend"].is_string());
  EXPECT_TRUE(j["text"].is_string());
  ASSERT_EQ(j["transcribe_ms"].size(), 3u);
  uint64_t best = UINT64_MAX;
  for (const auto& t : j["transcribe_ms"]) best = std::min(best, t.get<uint64_t>());
  EXPECT_EQ(j["best_ms"].get<uint64_t>(), best);
  // Times are whole milliseconds, so a tiny model can finish in 0 ms. The factor is then reported
  // as 0 rather than dividing by zero. Otherwise it is audio time over computing time: a best run
  // of 3 ms gives 1.5 / 0.003 = 500, so higher is faster.
  if (best == 0)
    EXPECT_EQ(j["rtf"].get<double>(), 0.0);
  else
    EXPECT_DOUBLE_EQ(j["rtf"].get<double>(), 1.5 / (best / 1000.0));
  EXPECT_TRUE(lines_with(o.err, "error:").empty()) << o.err;
}

using tivok::test::wav_samples;

TEST_F(HeadlessExe, TranscribesAFileWithAMoonshineModel) {
  moonshine_test::Geometry g;
  // This ending makes the model say the fixed text "k p", checked below before the executable
  // runs. Without that check, two empty texts would compare as equal and prove nothing.
  g.ending = moonshine_test::Ending::two_words;
  const std::string written = moonshine_test::write_model("tiny-moonshine-" + std::to_string(getpid()) + ".gguf", g);
  ASSERT_FALSE(written.empty());
  const fs::path installed = models / "tiny-moonshine.gguf";
  fs::copy_file(written, installed);
  fs::remove(written);

  // The library's own run on the samples of the file.
  const std::vector<float> pcm = wav_samples(speech);
  ASSERT_EQ(pcm.size(), 24000u);
  vocrin_model* model = nullptr;
  ASSERT_EQ(vocrin_model_load_file(installed.c_str(), nullptr, &model), VOCRIN_STATUS_OK);
  vocrin_session* session = nullptr;
  ASSERT_EQ(vocrin_session_init(model, nullptr, &session), VOCRIN_STATUS_OK);
  ASSERT_EQ(vocrin_run(session, pcm.data(), int32_t(pcm.size()), nullptr), VOCRIN_STATUS_OK);
  // The text goes into a string of its own before the session is freed, so the comparison after
  // the executable's run does not rely on library memory. The session is freed before the model it
  // was made from.
  const std::string want = vocrin_full_text(session);
  vocrin_session_free(session);
  vocrin_model_free(model);
  ASSERT_EQ(want, "k p");

  Outcome o = run({"--transcribe-file", speech, "--model", "tiny-moonshine", "--json"});
  ASSERT_EQ(o.status, 0) << o.err;
  const auto j = nlohmann::json::parse(o.out);
  EXPECT_EQ(j["model"], "tiny-moonshine");
  EXPECT_EQ(j["text"], want);
  EXPECT_TRUE(lines_with(o.err, "error:").empty()) << o.err;

  Outcome listed = run({"--list-models", "--json"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  // Stays false both when the listing lacks the id and when the entry is there but not marked as
  // downloaded.
  bool found = false;
  for (const auto& m : nlohmann::json::parse(listed.out))
    if (m["id"] == "tiny-moonshine") found = m["is_downloaded"].get<bool>();
  EXPECT_TRUE(found) << "the Moonshine file is listed as installed";
}

// A built-in catalog model of a speech family, installed under the entry's file name: the text
// the executable prints is the library's own run on the file's samples.
using CatalogFile = vocrin_test::Case<vocrin_test::HeadlessModel>;
using vocrin_test::installed_name;

// True when a word stands twice in a row: the application's clean-up folds such repeats.
bool stutters(const std::string& text) {
  std::vector<std::string> w;
  for (size_t at = 0; at < text.size();) {
    // The last word has no space after it: find gives npos, and the smaller value, the text's
    // size, ends the word there. "k k p" becomes k, k, p and counts as a stutter; "k p k" does
    // not.
    const size_t end = std::min(text.find(' ', at), text.size());
    w.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  // Starting at 1 gives each word a predecessor and lets an empty or one-word text return false
  // without a comparison.
  for (size_t i = 1; i < w.size(); ++i)
    if (w[i] == w[i - 1]) return true;
  return false;
}

// Inherits the whole setup and adds one catalog row per test, so each family runs with its own
// fresh models folder.
class CatalogFamilyExe : public HeadlessExe, public testing::WithParamInterface<CatalogFile> {};

TEST_P(CatalogFamilyExe, TranscribesAFileWithTheCatalogsModel) {
  const vocrin_test::HeadlessModel& c = GetParam().model;
  const std::string id = c.id;
  const fs::path installed = models / installed_name(id);
  const std::vector<float> pcm = wav_samples(speech);
  std::string want;
  // Tries seeds 1 to 39 until the library's text is neither empty nor has a doubled word, since
  // the application would fold a repeat and its text would then differ from the library's. The
  // loop stops on the seed it accepts, so the installed file and `want` belong together when the
  // executable runs.
  for (uint32_t seed = 1; seed < 40 && (want.empty() || stutters(want)); ++seed) {
    const std::string written = c.write(std::string("tiny-") + c.name + "-" + std::to_string(getpid()) + ".gguf", seed);
    ASSERT_FALSE(written.empty());
    // copy_file without options fails when the target exists, so the previous seed's model has to
    // go first. On the first turn there is nothing to remove, which is no error.
    fs::remove(installed);
    fs::copy_file(written, installed);
    fs::remove(written);
    vocrin_model* model = nullptr;
    ASSERT_EQ(vocrin_model_load_file(installed.c_str(), nullptr, &model), VOCRIN_STATUS_OK);
    vocrin_session* session = nullptr;
    ASSERT_EQ(vocrin_session_init(model, nullptr, &session), VOCRIN_STATUS_OK);
    ASSERT_EQ(vocrin_run(session, pcm.data(), int32_t(pcm.size()), nullptr), VOCRIN_STATUS_OK);
    want = vocrin_full_text(session);
    vocrin_session_free(session);
    vocrin_model_free(model);
  }
  // Tells a search that ran out of seeds apart from a wrong transcription by the executable.
  ASSERT_FALSE(want.empty());
  ASSERT_FALSE(stutters(want)) << want;

  Outcome o = run({"--transcribe-file", speech, "--model", id, "--json"});
  ASSERT_EQ(o.status, 0) << o.err;
  const auto j = nlohmann::json::parse(o.out);
  EXPECT_EQ(j["model"], id);
  EXPECT_EQ(j["text"], want);
  EXPECT_TRUE(lines_with(o.err, "error:").empty()) << o.err;
  EXPECT_EQ(o.err.find("unsupported architecture"), std::string::npos) << o.err;
}

// The model's name becomes the end of the test's name, so it must be unique among the rows and
// hold only letters, digits and underscores, as GoogleTest demands.
INSTANTIATE_TEST_SUITE_P(Families, CatalogFamilyExe, testing::ValuesIn(vocrin_test::cases(&vocrin_test::FamilyRow::headless)),
                         [](const testing::TestParamInfo<CatalogFile>& info) { return std::string(info.param.model.name); });

TEST_F(HeadlessExe, TranscribesAFileAsTextOnAChosenDevice) {
  Outcome o = run({"--transcribe-file", speech, "--model", "tiny-whisper", "--device-index", "0"});
  ASSERT_EQ(o.status, 0) << o.err;
  // regex_match has to cover the whole output, so a stray line before, between or after these two
  // fails the test. The backend may be empty and so may the text; the audio length is fixed at two
  // decimals.
  const std::regex form(
      "model=tiny-whisper device=index 0 backend=[^ ]* audio=1\\.50s load=[0-9]+ms best=[0-9]+ms rtf=[0-9]+\\.[0-9]{2}x\n"
      "text: [^\n]*\n");
  EXPECT_TRUE(std::regex_match(o.out, form)) << o.out;
}

TEST_F(HeadlessExe, ListsDevicesAndModelsTogether) {
  Outcome json = run({"--list-models", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  const auto list = nlohmann::json::parse(json.out);
  ASSERT_TRUE(list.is_array());
  ASSERT_GT(list.size(), 1u);
  EXPECT_NE(json.out.find("\n  {"), std::string::npos) << "pretty-printed with two spaces";
  // The longest id in the JSON listing sets the column width with which the plain listing's lines
  // are rebuilt further down.
  size_t width = 0;
  bool found = false;
  for (const auto& m : list) {
    width = std::max(width, m["id"].get<std::string>().size());
    if (m["id"] == "tiny-whisper") found = m["is_downloaded"].get<bool>();
  }
  EXPECT_TRUE(found) << "the model in the models folder is listed as installed";

  // Beside the devices, the models are listed only for a transcription.
  Outcome both = run({"--list-devices", "--list-models"});
  ASSERT_EQ(both.status, 0) << both.err;
  EXPECT_EQ(lines_with(both.out, "vocrin compute devices:").size(), 1u) << both.out;
  EXPECT_FALSE(lines_with(both.out, "  index=0 kind=").empty()) << both.out;
  EXPECT_TRUE(lines_with(both.out, "Available models").empty()) << both.out;

  Outcome o = run({"--list-models"});
  ASSERT_EQ(o.status, 0) << o.err;
  ASSERT_EQ(lines_with(o.out, "Available models (\u2713 = installed):").size(), 1u) << o.out;
  std::vector<std::string> expected;
  for (const auto& m : list) {
    // Pads the id with spaces to the common width, so a listing that aligns its columns
    // differently fails.
    std::string id = m["id"];
    id.resize(width, ' ');
    expected.push_back(std::string("  ") + (m["is_downloaded"].get<bool>() ? "\u2713" : " ") + "  " + id + "  " +
                       m["name"].get<std::string>() + (m["is_recommended"].get<bool>() ? "  [recommended]" : ""));
  }
  // An entry that is not installed has a space in place of the mark and so opens with five spaces,
  // while an installed one opens with two spaces and the mark. That takes two searches, which lose
  // the printed order; both lists are therefore sorted, and the order of the models is not
  // checked.
  auto model_lines = lines_with(o.out, "   ");
  for (auto& l : lines_with(o.out, "  \u2713")) model_lines.push_back(l);
  std::sort(model_lines.begin(), model_lines.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(model_lines, expected);
}

TEST_F(HeadlessExe, BadInputsGiveOneErrorLineAndTheirCode) {
  // Rate and channel count stay right and only the sample format is wrong, so this case shows that
  // the format alone is enough for a refusal.
  ASSERT_TRUE(sh("sox '" + speech + "' -b 8 -e unsigned-integer '" + file("u8.wav") + "'"));
  ASSERT_TRUE(sh("sox '" + speech + "' -r 44100 -c 2 -b 32 -e floating-point '" + file("float.wav") + "'"));
  {
    std::ifstream in(speech, std::ios::binary);
    // The extra parentheses around the first iterator are needed: without them C++ reads the line
    // as the declaration of a function.
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The RIFF header takes 12 bytes, a chunk header 8 and the format data 16, so the first format
    // chunk ends at byte 36. Cutting at 30 stops inside it.
    std::ofstream(file("header.wav"), std::ios::binary) << bytes.substr(0, 30);
    // One byte less splits the last 16-bit sample, while the header still announces the full
    // length. The file therefore opens and fails only while it is read, hence the other error
    // text.
    std::ofstream(file("half-sample.wav"), std::ios::binary) << bytes.substr(0, bytes.size() - 1);
    // A second format chunk (8 kHz stereo) after the first one.
    std::string second("fmt \x10\0\0\0\x01\0\x02\0\x40\x1f\0\0\0\x7d\0\0\x04\0\x10\0", 24);
    std::string two = bytes.substr(0, 36) + second + bytes.substr(36);
    // The RIFF size counts everything after its own first 8 bytes and is stored lowest byte first
    // at offsets 4 to 7. It has to grow with the inserted chunk, so that the second format chunk
    // is the only thing wrong. With a 44-byte header the new file has 48068 bytes, and 48060
    // (0xBBBC) is stored as BC BB 00 00.
    const uint32_t riff = static_cast<uint32_t>(two.size() - 8);
    for (int i = 0; i < 4; ++i) two[4 + i] = static_cast<char>(riff >> (8 * i));
    std::ofstream(file("two-formats.wav"), std::ios::binary) << two;
  }
  fs::create_directories(root / "folder.wav");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string line;  // the whole error line, or its beginning when it ends in "*"
  };
  // Status 2 stands for an input file the job cannot use, status 1 for a model that fails to load.
  // The load cases use the valid recording, so nothing but the model or the device can be at
  // fault.
  const std::vector<Case> cases{
      {{"--transcribe-file", file("missing.wav"), "--model", "tiny-whisper"}, 2,
       "error: cannot open " + file("missing.wav") + ": No such file or directory"},
      {{"--transcribe-file", file("folder.wav"), "--model", "tiny-whisper"}, 2,
       "error: cannot open " + file("folder.wav") + ": Is a directory"},
      {{"--transcribe-file", file("header.wav"), "--model", "tiny-whisper"}, 2,
       "error: cannot open " + file("header.wav") + ": *"},
      {{"--transcribe-file", file("half-sample.wav"), "--model", "tiny-whisper"}, 2,
       "error: failed to read " + file("half-sample.wav") + ": *"},
      {{"--transcribe-file", file("two-formats.wav"), "--model", "tiny-whisper"}, 2,
       "error: cannot open " + file("two-formats.wav") + ": more than one format chunk"},
      {{"--transcribe-file", file("u8.wav"), "--model", "tiny-whisper"}, 2,
       "error: expected 16 kHz mono 16-bit PCM WAV, got 16000 Hz / 1 ch / 8-bit Int"},
      {{"--transcribe-file", file("float.wav"), "--model", "tiny-whisper"}, 2,
       "error: expected 16 kHz mono 16-bit PCM WAV, got 44100 Hz / 2 ch / 32-bit Float"},
      {{"--transcribe-file", speech, "--model", "no-such-model", "--json"}, 1,
       "error: load_model('no-such-model') failed: *"},
      {{"--transcribe-file", speech, "--model", "tiny-whisper", "--device-index", "99"}, 1,
       "error: load_model('tiny-whisper') failed: No compute device with index 99 (see --list-devices)"},
  };
  for (const auto& c : cases) {
    Outcome o = run(c.args);
    SCOPED_TRACE(c.args[1]);
    EXPECT_EQ(o.status, c.code) << o.err;
    // Standard output stays empty on failure, even with --json, so a script never parses half a
    // result.
    EXPECT_EQ(o.out, "");
    const auto errors = lines_with(o.err, "error:");
    ASSERT_EQ(errors.size(), 1u) << o.err;
    // The star marks a tail whose wording is left open. It is cut from the expected text, and the
    // error is compared over that same length.
    if (c.line.back() == '*')
      EXPECT_EQ(errors[0].substr(0, c.line.size() - 1), c.line.substr(0, c.line.size() - 1)) << errors[0];
    else
      EXPECT_EQ(errors[0], c.line);
  }
}

TEST_F(HeadlessExe, AFifoIsRefusedAtOnceAndASignalEndsARunningJob) {
  // Nobody writes into the FIFO: a job that opened it to read would wait for good.
  const std::string fifo = file("pipe.wav");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  bool hung = false;
  // The time limit turns a job that blocks on the FIFO into a failed test instead of a test run
  // that never ends.
  Outcome o = headless_test::run_exe_bounded(root, {"--transcribe-file", fifo, "--model", "tiny-whisper"},
                                            std::chrono::seconds(120), &hung);
  ASSERT_FALSE(hung) << "the job waits on the FIFO";
  EXPECT_EQ(o.status, 2) << o.err;
  EXPECT_EQ(lines_with(o.err, "error:"), std::vector<std::string>{"error: cannot open " + fifo + ": not a regular file"});
  EXPECT_EQ(lines_with(o.err, "hint:").size(), 0u) << "nothing was read that a conversion could help";

  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    // Runs until it is stopped; the signal comes once the model is loaded and the runs go on.
    tivok::test::Child child(TIVOK_APP_EXE,
                             {"--transcribe-file", speech, "--model", "tiny-whisper", "--repeat", "100000000", "--debug"},
                             headless_test::exe_options(root));
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.read_until([](const std::string&, const std::string& err) {
      return err.find("Transcription completed") != std::string::npos;
    }, std::chrono::seconds(120))) << child.err;
    child.signal(sig);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // The condition is never true, so this returns either when the output ends or when the time is
    // up. The clock, read against a limit taken beforehand, tells the two apart.
    child.read_until([](const std::string&, const std::string&) { return false; }, std::chrono::seconds(120));
    const bool hung = std::chrono::steady_clock::now() >= limit;
    // A job that ignored the signal is killed before wait(), which could otherwise block for good;
    // the failure is reported after that.
    if (hung) child.signal(SIGKILL);
    const int status = child.wait();
    ASSERT_FALSE(hung) << "still running after the signal";
    EXPECT_EQ(status, 1) << "an interrupted job ends by itself and is no success\n" << child.err;
  }
}

TEST_F(HeadlessExe, NoModelSelectedStopsBeforeAnyLoad) {
  fs::remove(models / "tiny-whisper.gguf");
  Outcome o = run({"--transcribe-file", speech});
  EXPECT_EQ(o.status, 2) << o.err;
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(lines_with(o.err, "error:"),
            std::vector<std::string>{"error: no model selected (pass --model or pick one in the app)"});
}

TEST_F(HeadlessExe, AJobServesNoInterfaceAndSaysWhereModelsGo) {
  const fs::path info = root / "ipc.json";
  // Set in this process so that the executable can inherit it. It is unset straight after the run
  // and before the first assertion, because a failed assertion leaves the test and would leak the
  // variable into later ones.
  setenv("TIVOK_IPC_INFO", info.c_str(), 1);
  Outcome o = run({"--list-models"});
  unsetenv("TIVOK_IPC_INFO");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_FALSE(fs::exists(info)) << "a headless job started the interface server";
  EXPECT_EQ(lines_with(o.out, "Model files go in "), std::vector<std::string>{"Model files go in " + models.string()});
  EXPECT_EQ(o.err.find("not available on this platform"), std::string::npos) << o.err;
  EXPECT_EQ(o.err.find("Interface server listening"), std::string::npos) << o.err;
  // No coordinator, window, tray icon or core services in a job.
  std::ifstream log(root / "home" / "app.tivok.derizur" / "logs" / "tivok-derizur.log");
  const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  // A log that cannot be opened reads as empty text, in which each of the absent phrases below
  // would be "absent". One line that must be there proves that the right file was read.
  EXPECT_NE(text.find("compute device(s)"), std::string::npos) << "the log was not found";
  for (const char* absent : {"Transcription coordinator started", "Main window", "Tray icon", "Core services started"})
    EXPECT_EQ(text.find(absent), std::string::npos) << absent;
}

TEST_F(HeadlessExe, AJobNeverWakesTheCredentialStore) {
  // A display and no session bus: asking the keyring would start a bus through dbus-launch.
  const fs::path bin = root / "bin";
  const fs::path marker = root / "bus-started";
  fs::create_directories(bin);
  for (const char* tool : {"dbus-launch", "dbus-daemon"}) {
    std::ofstream(bin / tool) << "#!/bin/sh\necho \"$0 $*\" >> '" << marker.string() << "'\nexit 1\n";
    fs::permissions(bin / tool, fs::perms::owner_all);
  }
  auto options = headless_test::exe_options(root);
  options.unset_env = {"WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"};
  options.set_env.emplace_back("DISPLAY", ":97");
  options.set_env.emplace_back("PATH", bin.string() + ":" + std::getenv("PATH"));
  tivok::test::Child child(TIVOK_APP_EXE, {"--list-models"}, options);
  ASSERT_TRUE(child.started());
  // Output is drained before wait(): a child whose pipe is full would block on writing and never
  // exit.
  child.read_all();
  EXPECT_EQ(child.wait(), 0) << child.err;
  EXPECT_FALSE(lines_with(child.out, "Available models").empty()) << child.out;
  EXPECT_FALSE(fs::exists(marker)) << "a session bus was started for the job";
}

TEST_F(HeadlessExe, ALoadErrorNamesTheModelsArchitecture) {
  // A GGUF file of an architecture whose family refuses it: it holds none of the family's keys.
  tivok::test::GgufBytes(1).kv_string("general.architecture", "granite_speech_nar").write(models / "nar-test.gguf");
  Outcome o = run({"--transcribe-file", speech, "--model", "nar-test"});
  EXPECT_EQ(o.status, 1) << o.err;
  const auto errors = lines_with(o.err, "error:");
  ASSERT_EQ(errors.size(), 1u) << o.err;
  // rfind with position 0 can match only at the start, so this is a prefix test. The reason after
  // the last colon is left open.
  EXPECT_EQ(errors[0].rfind("error: load_model('nar-test') failed: Failed to load granite_speech_nar model nar-test: ", 0),
            0u)
      << errors[0];
}

TEST_F(HeadlessExe, AProcessorIsListedWithItsMemory) {
  Outcome o = run({"--list-devices"});
  ASSERT_EQ(o.status, 0) << o.err;
  const auto cpus = lines_with(o.out, "  index=");
  size_t seen = 0;
  for (const auto& line : cpus) {
    // Other backends are skipped, so only processors must report memory above zero; `seen` makes
    // sure that at least one was checked.
    if (line.find(" kind=cpu ") == std::string::npos) continue;
    ++seen;
    const size_t at = line.find(" vram=");
    ASSERT_NE(at, std::string::npos) << line;
    // " vram=" has 6 characters, so the number starts there, and stoull stops at the first letter:
    // " vram=16384MB" gives 16384.
    EXPECT_GT(std::stoull(line.substr(at + 6)), 0u) << line;
    EXPECT_TRUE(line.ends_with("MB")) << line;
  }
  EXPECT_GT(seen, 0u) << o.out;
}

TEST_F(HeadlessExe, AFileOfAnotherKindIsRefusedWithACommandThatConvertsIt) {
  // The space in the name is deliberate: the printed command goes through the shell below and
  // works only if it quotes the path.
  const std::string stereo = file("stereo 44k.wav");
  const std::string flac = file("speech.flac");
  ASSERT_TRUE(sh("sox '" + speech + "' -r 44100 -c 2 '" + stereo + "'"));
  ASSERT_TRUE(sh("sox '" + speech + "' '" + flac + "'"));
  struct Case {
    std::string path;
    std::string error;
  };
  const std::vector<Case> cases{
      {stereo, "error: expected 16 kHz mono 16-bit PCM WAV, got 44100 Hz / 2 ch / 16-bit Int"},
      {flac, "error: cannot open " + flac + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Outcome o = run({"--transcribe-file", c.path, "--model", "tiny-whisper"});
    EXPECT_EQ(o.status, 2);
    const auto errors = lines_with(o.err, "error:");
    ASSERT_EQ(errors.size(), 1u) << o.err;
    EXPECT_EQ(errors[0].rfind(c.error, 0), 0u) << errors[0];
    const std::string lead = "hint: convert it with: ";
    const auto hints = lines_with(o.err, lead);
    ASSERT_EQ(hints.size(), 1u) << o.err;
    // The command as printed makes a file the job takes.
    ASSERT_TRUE(sh(hints[0].substr(lead.size()) + " -loglevel error")) << hints[0];
    // The converted file is expected beside its source, named after the stem: "stereo 44k.wav"
    // becomes "stereo 44k-16k.wav".
    const fs::path converted = fs::path(c.path).parent_path() / (fs::path(c.path).stem().string() + "-16k.wav");
    Outcome again = run({"--transcribe-file", converted.string(), "--model", "tiny-whisper", "--json"});
    EXPECT_EQ(again.status, 0) << again.err;
    // Resampling may add or drop a few samples, so the length may be off by 0.01 s, or 160 samples
    // at 16 kHz.
    EXPECT_NEAR(nlohmann::json::parse(again.out)["audio_secs"].get<double>(), 1.5, 0.01);
  }
}

TEST_F(HeadlessExe, InformationalLinesGoToTheLogUnlessDebug) {
  Outcome quiet = run({"--list-models"});
  ASSERT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(lines_containing(quiet.err, "][INFO]"), 0u) << quiet.err;
  EXPECT_EQ(lines_containing(quiet.err, "][DEBUG]"), 0u) << quiet.err;
  // Read before the --debug run, so the informational lines found here come from the quiet one.
  std::ifstream log(root / "home" / "app.tivok.derizur" / "logs" / "tivok-derizur.log");
  const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_GT(lines_containing(text, "][INFO]"), 0u) << "the log file keeps them";

  Outcome debug = run({"--list-models", "--debug"});
  ASSERT_EQ(debug.status, 0) << debug.err;
  EXPECT_GT(lines_containing(debug.err, "][INFO]"), 0u) << debug.err;
  EXPECT_EQ(debug.out, quiet.out) << "the results are the same";
}

TEST_F(HeadlessExe, AnOldSingleFileGigaAmModelNeverStopsTheStart) {
  // Migrating it needs a vocabulary file among the resources, which is not there.
  std::ofstream(models / "giga-am-v3.int8.onnx") << "old model";
  Outcome o = run({"--list-models"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err.find("Failed to initialize model manager"), std::string::npos) << o.err;
  EXPECT_EQ(lines_containing(o.err, "Not migrating GigaAM from single-file to directory format"), 1u) << o.err;
  // The old file must stay where it was and no new folder may appear, so a migration that cannot
  // be done leaves the models folder unchanged.
  EXPECT_TRUE(fs::exists(models / "giga-am-v3.int8.onnx"));
  EXPECT_FALSE(fs::exists(models / "giga-am-v3-int8"));
  EXPECT_FALSE(lines_with(o.out, "Available models").empty()) << o.out;
}

}  // namespace
