// Transcribing real audio and video files through the "transcribe_file" command with the test-only
// model family: decoding of each container, the busy flag, cancel, progress and the error texts.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>

#include "commands/files.h"
#include "pipeline_fixture.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "tivok/files/path_grants.h"
#include "tivok/files/speaker_models.h"
#include "tivok/files/transcribe_file.h"
#include "audio_toolkit/audio/utils.h"
#include "file_transcription/tiny_speaker_models.h"

namespace tivok {
namespace {
using nlohmann::json;
using vocrin_test::script;

// The ASSERT returns from this helper only, so the caller goes on after a failed command. stderr
// is merged into the output so that the tool's own message shows up in the failure.
void make(const std::string& command) {
  const auto out = test::run_command(command + " 2>&1");
  ASSERT_EQ(out.exit_code, 0) << command << "\n" << out.output;
}

// Sums in double, since adding up 640000 float squares would lose precision. Empty input gives 0
// instead of dividing by zero.
float rms(const std::vector<float>& v) {
  double sum = 0;
  for (float x : v) sum += double(x) * x;
  return v.empty() ? 0.0f : static_cast<float>(std::sqrt(sum / static_cast<double>(v.size())));
}

// The encoded inputs are made once and shared by the suite, while settings, app and pipeline are
// new for each test. The pipeline is declared after the app it refers to, so it is destroyed
// first.
class FileTranscriptionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    inputs = new test::TempDir();
    const std::string d = inputs->path.string();
    // 40 s of stereo 44.1 kHz tone, level 0.5, with a silent second in the middle.
    make("sox -n -r 44100 -c 2 -b 16 " + d + "/a.wav synth 19.5 sine 440 vol 0.5 : synth 1 sine 440 vol 0 : "
         "synth 19.5 sine 440 vol 0.5");
    make("sox " + d + "/a.wav " + d + "/a.flac");
    make("ffmpeg -nostdin -loglevel error -y -i " + d + "/a.wav -c:a libmp3lame -b:a 64k " + d + "/a.mp3");
    make("ffmpeg -nostdin -loglevel error -y -i " + d + "/a.wav -c:a aac -b:a 64k " + d + "/a.m4a");
    // A black 40 s video track gives the decoder a stream it has to pass over to reach the audio.
    make("ffmpeg -nostdin -loglevel error -y -f lavfi -i color=c=black:s=64x64:r=5:d=40 -i " + d +
         "/a.wav -c:v mpeg4 -c:a aac -shortest " + d + "/a.mp4");
    // 0.9 s is 14400 samples at 16 kHz, just under the one second (16000 samples) below which
    // audio counts as empty.
    make("sox -n -r 16000 -c 1 -b 16 " + d + "/short.wav synth 0.9 sine 440 vol 0.5");
    std::ofstream(d + "/notes.txt") << "not audio at all\n";
  }
  static void TearDownTestSuite() { delete inputs; }

  void SetUp() override {
    // The settings backend has to be managed before the update below looks it up in the app.
    // Credentials stay in memory.
    app.manage(std::make_shared<SettingsBackend>(fw::KvStore::open(settings_dir.path / "settings_store.json").value(),
                                                 platform::make_memory_credential_store()));
    pipeline = std::make_unique<testing::Pipeline>(app);
    ASSERT_TRUE(settings_backend(&app).update([](AppSettings& s) { s.selected_model = "tiny"; }).ok());
    pipeline->write_model("tiny");
    register_file_commands(app);
    // The blanks around the text are deliberate: the tests expect "hello world", which shows that
    // the command trims what the engine returns.
    script().run_text = " hello world ";
  }
  // Runs before the fixture's members are destroyed, so the stores are flushed while settings_dir
  // still exists.
  void TearDown() override { fw::KvStore::flush_all(); }

  std::string in(const std::string& name) { return (inputs->path / name).string(); }
  // As the page asks once the user chose or dropped the file.
  fw::Answer transcribe(const std::string& path, json speakers = nullptr) {
    files::path_grants().grant(path);
    return transcribe_ungranted(path, speakers);
  }
  fw::Answer transcribe_ungranted(const std::string& path, json speakers = nullptr) {
    json args{{"path", path}};
    // With no speakers given, the key is left out altogether rather than sent as null.
    if (!speakers.is_null()) args["speakers"] = speakers;
    return app.commands().call(app, "transcribe_file", args);
  }

  // Static because SetUpTestSuite runs before any fixture object exists.
  static test::TempDir* inputs;
  test::TempDir settings_dir;
  fw::App app;
  std::unique_ptr<testing::Pipeline> pipeline;
};
test::TempDir* FileTranscriptionTest::inputs = nullptr;

TEST_F(FileTranscriptionTest, EveryContainerDecodesTo16kMono) {
  for (const char* name : {"a.wav", "a.flac", "a.mp3", "a.m4a", "a.mp4"}) {
    auto samples = files::decode_file(in(name));
    ASSERT_TRUE(samples) << name << ": " << samples.error();
    // 40 s at 16 kHz, give or take the encoders' padding.
    EXPECT_NEAR(static_cast<double>(samples->size()), 640000.0, 3000.0) << name;
    // A sine of peak 0.5 has an RMS of 0.5/√2 = 0.354, and one silent second in 40 scales that by
    // √(39/40), giving about 0.349. Adding the two stereo channels instead of averaging them would
    // double it and fail here.
    EXPECT_NEAR(rms(*samples), 0.5f / std::sqrt(2.0f) * std::sqrt(39.0f / 40.0f), 0.02f) << name;
  }
}

TEST_F(FileTranscriptionTest, DecoderRefusals) {
  EXPECT_EQ(files::decode_file(in("notes.txt")).error(), "unsupported-file");
  EXPECT_EQ(files::decode_file(in("missing.wav")).error(), "decode-failed No such file or directory");
  // A protocol name is a file name like any other.
  EXPECT_EQ(files::decode_file("http://127.0.0.1:9/a.wav").error(), "decode-failed No such file or directory");
  // Through the command the error arrives as JSON text, so the quotes belong to the expected
  // string. Direct calls to decode_file give the bare error.
  EXPECT_EQ(transcribe(in("notes.txt")).text, R"("unsupported-file")");
  EXPECT_EQ(transcribe(in("short.wav")).text, R"("empty")");
}

TEST_F(FileTranscriptionTest, TranscribesPieceByPieceWithProgress) {
  auto answer = transcribe(in("a.mp3"));
  ASSERT_TRUE(answer.ok) << answer.text;
  const json segments = answer.value();
  // The silent second is the quietest window: the cut lands in it.
  ASSERT_EQ(segments.size(), 2u) << segments.dump();
  EXPECT_EQ(segments[0]["text"], "hello world");
  EXPECT_EQ(segments[0]["start_secs"], 0.0);
  // The silence runs from 19.5 s to 20.5 s. The bounds leave 0.1 s on either side because MP3
  // encoding can shift the audio slightly.
  EXPECT_GT(segments[0]["end_secs"].get<double>(), 19.4);
  EXPECT_LT(segments[0]["end_secs"].get<double>(), 20.6);
  // The second piece starts exactly where the first ends, so no audio is lost or sent twice.
  EXPECT_EQ(segments[1]["start_secs"], segments[0]["end_secs"]);
  EXPECT_TRUE(segments[1]["speaker"].is_null());
  EXPECT_EQ(script().runs, 2);
  const auto progress = pipeline->payloads("file-transcribe-progress");
  // One report comes before any work and one after each piece, so two pieces give three.
  ASSERT_EQ(progress.size(), 3u);
  EXPECT_EQ(progress[0], (json{{"done_secs", 0}, {"total_secs", 40}}));
  // Progress counts whole seconds. get<int>() drops the fraction in the same way, so a cut at
  // 20.05 s compares as 20.
  EXPECT_EQ(progress[1]["done_secs"], segments[1]["start_secs"].get<int>());
  EXPECT_EQ(progress[2], (json{{"done_secs", 40}, {"total_secs", 40}}));

  // "speakers" 0 is no speakers.
  answer = transcribe(in("a.flac"), 0);
  ASSERT_TRUE(answer.ok) << answer.text;
  for (const auto& s : answer.value()) EXPECT_TRUE(s["speaker"].is_null());
}

TEST_F(FileTranscriptionTest, SpeakersNeedTheModelsAndEachTurnIsTranscribedApart) {
  test::TempDir data;
  const char* before = std::getenv("XDG_DATA_HOME");
  // Copied at once, because the setenv below may invalidate the pointer from getenv. After that,
  // the pointer is only tested for null.
  const std::string saved = before ? before : "";
  ::setenv("XDG_DATA_HOME", data.path.c_str(), 1);
  EXPECT_EQ(transcribe(in("a.flac"), 2).text, R"("no-speaker-models")");
  // The missing models are noticed before diarization reports anything, so not even the opening
  // 0.0 is sent.
  EXPECT_TRUE(pipeline->payloads("file-diarize-progress").empty());

  // Asked for after XDG_DATA_HOME is changed, so that the tiny models go where the command will
  // look for them during this test.
  const auto folder = diarize::models_dir();
  std::filesystem::create_directories(folder);
  test::write_segmentation_model(folder / diarize::kSegmentationFile);
  test::write_embedding_model(folder / diarize::kEmbeddingFile);
  // A, B, A with pauses between them.
  std::vector<float> audio(16 * 16000, 0.0f);
  test::speak(audio, 0.5, 4.5, test::kVoiceA);
  test::speak(audio, 6, 10, test::kVoiceB);
  test::speak(audio, 11.5, 15, test::kVoiceA);
  const std::string path = (data.path / "voices.wav").string();
  ASSERT_TRUE(save_wav_file(path, audio).ok());
  const int runs = script().runs;
  auto answer = transcribe(path, 2);
  ASSERT_TRUE(answer.ok) << answer.text;
  const json segments = answer.value();
  ASSERT_EQ(segments.size(), 3u) << segments.dump();
  // Speaker, start and end of each turn. The third turn must come back as speaker 0, which shows
  // that the returning voice is matched to the first one and not numbered anew.
  const std::vector<std::tuple<int, double, double>> expected = {{0, 0.5, 4.5}, {1, 6, 10}, {0, 11.5, 15}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(segments[i]["speaker"], std::get<0>(expected[i])) << segments.dump();
    EXPECT_NEAR(segments[i]["start_secs"].get<double>(), std::get<1>(expected[i]), 0.05) << segments.dump();
    EXPECT_NEAR(segments[i]["end_secs"].get<double>(), std::get<2>(expected[i]), 0.05) << segments.dump();
    EXPECT_EQ(segments[i]["text"], "hello world");
  }
  // Each turn lasts 4 s or less, far below the 25 s limit, so none is cut further.
  EXPECT_EQ(script().runs - runs, 3) << "one run per turn";
  const auto progress = pipeline->payloads("file-diarize-progress");
  ASSERT_GE(progress.size(), 4u);
  EXPECT_EQ(progress.front(), 0.0);
  EXPECT_EQ(progress[1], 0.4);
  EXPECT_EQ(progress.back(), 1.0);

  // A broken segmentation model fails the command with the pipeline's text.
  test::write_segmentation_model(folder / diarize::kSegmentationFile, 16000);
  answer = transcribe(path, 2);
  // Only the start is compared, as the rest is the detail reported by the failing step.
  EXPECT_TRUE(answer.text.starts_with(R"("failed segmentation failed )")) << answer.text;
  if (before) ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
  else ::unsetenv("XDG_DATA_HOME");
}

TEST_F(FileTranscriptionTest, BusyAndCancel) {
  // Starts as an error of its own, so a hook that never fires fails the "busy" check below instead
  // of passing unnoticed.
  fw::Result<std::vector<files::Segment>> second = fw::err("not run");
  int runs = 0;
  // The hook runs inside the engine call for the first piece, while the outer command still holds
  // the busy flag. The nested call must therefore be turned away at once rather than wait for the
  // outer one.
  script().run_hook = [&] {
    if (++runs == 1) {
      second = files::transcribe_file_command(app, in("a.wav"), std::nullopt);
      app.commands().call(app, "cancel_file_transcription", json::object());
    }
  };
  auto answer = transcribe(in("a.wav"));
  EXPECT_EQ(answer.text, R"("cancelled")");
  EXPECT_EQ(second.error(), "busy");
  EXPECT_EQ(runs, 1);  // the piece in progress finished, the next never started

  // The next one starts afresh; the busy flag is free again.
  script().run_hook = nullptr;
  // Succeeding here also shows that the earlier cancel request does not carry over into a new run.
  answer = transcribe(in("a.wav"));
  ASSERT_TRUE(answer.ok) << answer.text;
  EXPECT_EQ(answer.value().size(), 2u);
  EXPECT_FALSE(files::TRANSCRIBE_BUSY().load());

  files::TRANSCRIBE_BUSY().store(true);  // a voice memo holds it
  EXPECT_EQ(transcribe(in("a.wav")).text, R"("busy")");
  // The flag does not belong to this test's app, so leaving it set would make later transcriptions
  // in the same process answer "busy".
  files::TRANSCRIBE_BUSY().store(false);
}

TEST_F(FileTranscriptionTest, ModelAndPieceFailures) {
  ASSERT_TRUE(settings_backend(&app).update([](AppSettings& s) { s.selected_model = "absent"; }).ok());
  auto answer = transcribe(in("a.wav"));
  ASSERT_FALSE(answer.ok);
  // rfind with position 0 can match only at the very start, which makes this a prefix test.
  // value() parses the JSON, so there is no leading quote to allow for.
  EXPECT_EQ(answer.value().get<std::string>().rfind("model ", 0), 0u) << answer.text;

  ASSERT_TRUE(settings_backend(&app).update([](AppSettings& s) { s.selected_model = "tiny"; }).ok());
  // The model loads this time and the engine run itself fails, which gives the "failed " prefix
  // instead of "model ".
  script().run_status = VOCRIN_STATUS_BACKEND_ERROR;
  answer = transcribe(in("a.wav"));
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(answer.value().get<std::string>().rfind("failed ", 0), 0u) << answer.text;
}

// The UDP sockets this process holds open.
size_t own_udp_sockets() {
  // The /proc tables list the UDP sockets of every process in the network namespace, so their
  // inodes are matched below against this process's own descriptors.
  std::set<std::string> inodes;
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    // Skips the table's header line.
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string field;
      // The inode is the tenth blank-separated field of a row, and the loop leaves the last field
      // it read in place.
      for (int i = 0; i < 10 && fields >> field; ++i) {
      }
      inodes.insert(field);
    }
  }
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    // A descriptor can be closed between listing and reading, so a failed read is skipped instead
    // of throwing.
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    // The link text looks like "socket:[12345]". Dropping the 8 characters in front and the
    // closing bracket leaves 14 - 9 = 5 characters, "12345".
    if (!ec && target.starts_with("socket:[") && inodes.count(target.substr(8, target.size() - 9))) ++n;
  }
  return n;
}

// Ends every open of the FIFO that waits for a writer (each then reads its end) until the answer
// is in, so a test that found a blocked reader can finish.
template <class Future>
void release_fifo_readers(const std::string& fifo, Future& answer) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (answer.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < give_up) {
    // With O_NONBLOCK, opening for writing fails at once when nobody is reading, so this loop
    // cannot get stuck itself. Closing straight away gives a waiting reader its end of file.
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }
}

// Waits for the answer (failing after a minute), noting the most UDP sockets seen meanwhile.
fw::Answer answer_watching_udp(std::future<fw::Answer>& answer, size_t& most) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Counted once before the loop, so the result is set even when the answer is already there.
  most = own_udp_sockets();
  while (answer.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
    most = std::max(most, own_udp_sockets());
    if (std::chrono::steady_clock::now() > give_up) {
      // ADD_FAILURE instead of FAIL, because FAIL returns without a value and works only in void
      // functions.
      ADD_FAILURE() << "no answer within a minute";
      break;
    }
  }
  return answer.get();
}

TEST_F(FileTranscriptionTest, OnlyAFileTheUserHandedOverIsRead) {
  const int runs = script().runs;
  const std::string stray = in("a.wav");
  test::TempDir other;
  // A fresh path is needed because other tests grant a.wav itself, and the grants are not tied to
  // one app.
  const auto copy = (other.path / "copy.wav").string();
  std::filesystem::copy_file(stray, copy);
  auto answer = transcribe_ungranted(copy);
  EXPECT_EQ(answer.text, json("path not chosen by the user: " + copy).dump());
  // A link in an allowed folder leads nowhere outside it.
  files::path_grants().allow_folder(other.path / "allowed");
  std::filesystem::create_directories(other.path / "allowed");
  std::filesystem::create_symlink(copy, other.path / "allowed" / "link.wav");
  // The link sits in the allowed folder but resolves to copy.wav outside it, and the resolved
  // place decides.
  answer = transcribe_ungranted((other.path / "allowed" / "link.wav").string());
  EXPECT_NE(answer.text.find("path not chosen by the user"), std::string::npos) << answer.text;
  // Neither refused call reached the engine.
  EXPECT_EQ(script().runs, runs);
  // A chosen link is read where it leads.
  std::filesystem::create_symlink(copy, other.path / "chosen.wav");
  answer = transcribe((other.path / "chosen.wav").string());
  ASSERT_TRUE(answer.ok) << answer.text;
  EXPECT_EQ(answer.value().size(), 2u);
}

TEST_F(FileTranscriptionTest, AnSdpTextNamedMp3OpensNoSocket) {
  // A session description the network demuxer would follow to a local RTP port.
  const int port = 20000 + 2 * (::getpid() % 10000);
  const std::string sdp = in("stream.mp3");
  // The temporary stream is destroyed at the end of this statement, so the file is complete before
  // the command reads it.
  std::ofstream(sdp) << "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=probe\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                     << "m=audio " << port << " RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
  // Runs on another thread so that this one can count sockets in the meantime.
  auto answer = std::async(std::launch::async, [&] { return transcribe(sdp); });
  size_t most = 0;
  const auto got = answer_watching_udp(answer, most);
  EXPECT_EQ(got.text, R"("unsupported-file")");
  EXPECT_EQ(most, 0u) << "a UDP socket was opened while the file was read";
  EXPECT_FALSE(files::TRANSCRIBE_BUSY().load());
}

TEST_F(FileTranscriptionTest, AFifoIsRefusedAtOnceAndTheNextFileTranscribes) {
  const std::string fifo = in("pipe.wav");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto answer = std::async(std::launch::async, [&] { return transcribe(fifo); });
  if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    // The future from std::async waits for its thread when destroyed. A reader still blocked on
    // the FIFO would hang the test as it returns, so it is released before FAIL.
    release_fifo_readers(fifo, answer);
    FAIL() << "transcribe_file blocked on a FIFO";
  }
  EXPECT_EQ(answer.get().text, R"("unsupported-file")");
  // The inputs folder is shared by the whole suite, so the FIFO is taken out again.
  std::filesystem::remove(fifo);
  auto next = transcribe(in("a.wav"));
  ASSERT_TRUE(next.ok) << next.text;
  EXPECT_EQ(next.value().size(), 2u);
}

TEST_F(FileTranscriptionTest, AFileLongerThanThreeHoursIsRefusedBeforeDecoding) {
  // Four hours of silence: a few kilobytes of FLAC, 920 MB once decoded.
  const std::string path = in("silence.flac");
  // 14400 s is four hours, one more than the limit named in the error.
  make("ffmpeg -nostdin -loglevel error -y -f lavfi -i anullsrc=r=8000:cl=mono -t 14400 -c:a flac "
       "-frame_size 65535 -compression_level 0 " + path);
  EXPECT_EQ(transcribe(path).text, R"("decode-failed the file is longer than 3 hours")");
  EXPECT_FALSE(files::TRANSCRIBE_BUSY().load());
}

TEST_F(FileTranscriptionTest, ACancelStopsTheDecoding) {
  int asked = 0;
  // Answers no three times and yes on the fourth call. The count of exactly 4 below shows that
  // decoding asks repeatedly and stops at the first yes.
  auto samples = files::decode_file(in("a.flac"), [&] { return ++asked > 3; });
  EXPECT_EQ(samples.error(), "cancelled");
  EXPECT_EQ(asked, 4);
}

}  // namespace
}  // namespace tivok
