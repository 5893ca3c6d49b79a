// The recorder worker and handle on the fake audio host: recordings, pre-roll, journal, voice
// trimming end to end with espeak-ng speech, and the open/rebuild/stop supervision.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <thread>

#include "audio_toolkit/audio/audio_recorder.h"
#include "audio_toolkit/audio/utils.h"
#include "platform/fake_audio.h"
#include "test_support.h"

namespace tivok {
namespace {

using namespace std::chrono_literals;
using platform::audio::FakeDevice;
using platform::audio::FakeHost;
using platform::audio::SampleFormat;

// Each test gets its own fake host, installed as the process-wide audio host for the length of the
// test. Devices and their stream counts therefore never carry over from one test to the next.
class RecorderTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::audio::set_host(host); }
  void TearDown() override { platform::audio::set_host(nullptr); }

  // Polls for at most 10 s (2000 x 5 ms), then leaves 50 ms for the last block to get through. A
  // failed ASSERT returns only from this helper, and the calling test goes on.
  void wait_played(platform::audio::DeviceId id) {
    for (int i = 0; i < 2000 && !host->source_done(id); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(host->source_done(id));
    std::this_thread::sleep_for(50ms);
  }

  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  std::filesystem::path dir = testing::temp_dir("recorder");
};

// Interleaved 440 Hz sine with `n` samples per channel. The channels are identical, so averaging
// them to mono leaves the amplitude at 0.5, which the peak checks rely on.
std::vector<float> tone(uint32_t rate, size_t n, uint16_t channels = 1) {
  std::vector<float> v(n * channels);
  for (size_t i = 0; i < n; ++i)
    for (uint16_t c = 0; c < channels; ++c) v[i * channels + c] = 0.5f * std::sin(2 * M_PI * 440 * i / rate);
  return v;
}

TEST_F(RecorderTest, UnfilteredRecordingKeepsPreRollAndFeedsHooks) {
  // Stereo I16 at 48 kHz, 0.5 s of tone after the recording starts.
  auto id = host->add_device(FakeDevice{.name = "Mic", .default_config = {2, 48000, {}, SampleFormat::I16},
                                        .block_frames = 480, .speed = 2.0});
  // The hooks hold references to these two vectors, so both are declared before the recorder and
  // outlive it.
  std::vector<std::vector<float>> levels;
  std::vector<float> sunk;
  RecorderParts parts;
  parts.journal_path = dir / "recovery" / "inflight.wav";
  parts.level_callback = [&](std::vector<float> l) { levels.push_back(std::move(l)); };
  parts.sample_sink = [&](std::span<const float> f) { sunk.insert(sunk.end(), f.begin(), f.end()); };
  AudioRecorder rec(parts);
  ASSERT_TRUE(rec.open(InputDevice{id, false}).ok());
  std::this_thread::sleep_for(400ms);  // the pre-roll fills with 300 ms of silence
  auto ready = rec.start(VadMode::Off).value();
  // The tone is attached only after start, so the pre-roll can hold nothing but silence. 24000
  // frames at 48 kHz are 0.5 s, or 8000 samples at 16 kHz.
  host->set_source(id, tone(48000, 24000, 2));
  EXPECT_TRUE(ready->recv_for(2s).has_value());
  wait_played(id);
  auto samples = rec.stop().value();

  // 300 ms pre-roll (4800) + 0.5 s tone (8000) + what arrived meanwhile, in 480-sample frames.
  EXPECT_EQ(samples.size() % 480, 0u);
  EXPECT_GE(samples.size(), 4800u + 8000u);
  // The extra 16000 allows one second of audio for the time spent starting, polling and stopping.
  EXPECT_LT(samples.size(), 4800u + 8000u + 16000u);
  EXPECT_LT(std::fabs(samples[100]), 1e-3f);  // the pre-roll was silence
  float peak = 0;
  for (float x : samples) peak = std::max(peak, std::fabs(x));
  EXPECT_NEAR(peak, 0.5f, 0.02f);
  // The sink must have received the pre-roll too, and in the same order as the returned samples.
  EXPECT_EQ(sunk, samples);
  EXPECT_FALSE(levels.empty());
  auto stats = rec.last_stats().value();
  // The statistics describe the device side, at 48 kHz, whereas the returned samples are at 16
  // kHz.
  EXPECT_EQ(stats.sample_rate, 48000u);
  EXPECT_GE(stats.sample_count, 24000u);
  EXPECT_NEAR(stats.peak, 0.5f, 0.01f);

  // The journal holds the same samples, as 16-bit values, behind a header with sizes 36 and 0.
  std::ifstream in(*parts.journal_path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // An ASSERT, because the loop below indexes `bytes` by the sample count.
  ASSERT_EQ(bytes.size(), 44 + 2 * samples.size());
  // Bytes 4 and 40 are the low bytes of the RIFF size and the data size. The values 36 and 0 are
  // those of a WAV without data, so the real length of a journal follows from its file size.
  EXPECT_EQ(bytes[4], 36);
  EXPECT_EQ(bytes[40], 0);
  // 480 is not a multiple of 97, so the probes land at different places within the frames.
  for (size_t i = 0; i < samples.size(); i += 97) {
    int16_t v;
    std::memcpy(&v, &bytes[44 + 2 * i], 2);
    // The cast truncates towards zero: 0.5 x 32767 = 16383.5 is stored as 16383.
    ASSERT_EQ(v, static_cast<int16_t>(std::clamp(samples[i], -1.0f, 1.0f) * 32767.0f)) << i;
  }

  // The worker goes on: a second recording on the same stream.
  ASSERT_TRUE(rec.open(InputDevice{id, false}).ok());
  // Opening the device that is already open reuses its stream, so the count stays at one.
  EXPECT_EQ(host->streams_built(id), 1);
  ASSERT_TRUE(rec.start(VadMode::Off).ok());
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(rec.stop().value().empty());
  rec.close();
  // After close, stop reports an error, which keeps it distinct from a recording that came back
  // empty.
  EXPECT_FALSE(rec.stop().ok());
}

// Adds the real Silero detector, loaded from the source tree, to the fake host. Needs espeak-ng
// and sox on the path.
class EndToEnd : public RecorderTest {
 protected:
  // espeak-ng speech as a 48 kHz stereo file with a second of silence before and after.
  std::vector<float> speech_48k_stereo() {
    auto raw = (dir / "speech.wav").string(), padded = (dir / "speech48.wav").string();
    auto [rc, out] = testing::run(fmt::format(
        "espeak-ng -w '{}' 'Please write this down, it is a short dictation test.' && sox '{}' -r 48000 -c 2 -b 16 '{}' "
        "pad 1 1 2>&1",
        raw, raw, padded));
    EXPECT_EQ(rc, 0) << out;
    auto src = platform::audio::load_wav_source(padded).value();
    EXPECT_EQ(src.sample_rate, 48000u);
    EXPECT_EQ(src.channels, 2u);
    return src.samples;
  }

  std::vector<float> record(std::vector<float> source, VadMode mode) {
    // A 480-sample frame at 16 kHz takes 1440 device frames, and 512 does not divide 1440.
    // Detector frames therefore straddle the capture blocks.
    auto id = host->add_device(FakeDevice{.name = "Mic", .default_config = {2, 48000, {}, SampleFormat::I16},
                                          .block_frames = 512, .speed = 3.0});
    RecorderEnv env{.resource_dir = TIVOK_SOURCE_DIR, .data_dir = dir};
    auto rec = build_recorder(VadBackend::Silero, env, std::nullopt, nullptr).value();
    host->set_default_input(id);
    // An empty device choice means the host's default input, which is why the default is set
    // first.
    EXPECT_TRUE(rec->open(std::nullopt).ok());
    EXPECT_TRUE(rec->current_device()->is_default);
    EXPECT_TRUE(rec->start(mode).ok());
    // Attached after start, so that the file is heard from its beginning within the recording.
    host->set_source(id, std::move(source));
    wait_played(id);
    return rec->stop().value();
  }
};

TEST_F(EndToEnd, SpeechComesBackTrimmedAt16kHz) {
  auto source = speech_48k_stereo();
  // Dividing by 2 turns interleaved floats into frames: 480000 floats are 240000 frames, or 5 s.
  // This is worked out before the source is moved away below.
  const double played = source.size() / 2 / 48000.0;
  // Takes off the second of padding at each end.
  const double speech = played - 2.0;
  auto samples = record(std::move(source), VadMode::Normal);
  const double kept = samples.size() / 16000.0;
  EXPECT_EQ(samples.size() % 480, 0u);
  // The words are kept with their onset window and hangover; most of the silence is not.
  EXPECT_GT(kept, speech * 0.8);
  // The file lasts speech + 2 s, so staying under speech + 1.2 s means that more than 0.8 s was
  // cut.
  EXPECT_LT(kept, speech + 1.2);
  float peak = 0;
  for (float x : samples) peak = std::max(peak, std::fabs(x));
  // Guards against a result of the right length that holds only silence.
  EXPECT_GT(peak, 0.1f);
  // The journal holds exactly what was kept (its header keeps the data size 0).
  EXPECT_EQ(std::filesystem::file_size(dir / "recovery" / "inflight.wav"), 44 + 2 * samples.size());
}

TEST_F(EndToEnd, SilenceComesBackEmpty) {
  // Two seconds of stereo at 48 kHz, 192000 floats. The pre-roll is silent as well, so neither
  // part may reach the result.
  auto samples = record(std::vector<float>(2 * 48000 * 2, 0.0f), VadMode::Normal);
  EXPECT_TRUE(samples.empty());
}

TEST_F(RecorderTest, OpenFailuresCarryKindAndText) {
  AudioRecorder rec{RecorderParts{}};
  // The host has no devices yet, so looking up the default input finds nothing.
  auto r = rec.open(std::nullopt);
  EXPECT_EQ(r.kind, OpenErrorKind::NotFound);
  EXPECT_EQ(r.error, "No input device found");
  EXPECT_FALSE(rec.is_open());

  // The kind is derived from the failure text, and the host's own message is kept behind the
  // prefix.
  auto denied = host->add_device(FakeDevice{.name = "D", .build_error = "Permission Denied by the system"});
  r = rec.open(InputDevice{denied, false});
  EXPECT_EQ(r.kind, OpenErrorKind::PermissionDenied);
  EXPECT_EQ(r.error, "Failed to build input stream: Permission Denied by the system");
  EXPECT_FALSE(rec.is_open());

  auto gone = host->add_device(FakeDevice{.name = "G"});
  // The id was valid once. A chosen device that has vanished gives Other, while NotFound above
  // stands for having no default input.
  host->remove_device(gone);
  r = rec.open(InputDevice{gone, false});
  EXPECT_EQ(r.kind, OpenErrorKind::Other);
  EXPECT_FALSE(rec.current_device().has_value());
}

TEST_F(RecorderTest, OpenGivesUpOnAWorkerThatDoesNotAnswer) {
  // The build takes ten times the open timeout set below. Returning within 2 s shows that open did
  // not sit out the 3 s build.
  auto slow = host->add_device(FakeDevice{.name = "Slow", .build_delay_ms = 3000});
  RecorderParts parts;
  parts.open_timeout = 300ms;
  AudioRecorder rec(parts);
  auto t0 = std::chrono::steady_clock::now();
  auto r = rec.open(InputDevice{slow, false});
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(r.kind, OpenErrorKind::Other);
  EXPECT_EQ(r.error, "Failed to initialize microphone worker: no answer within 300 ms");
  EXPECT_FALSE(rec.is_open());
}

TEST_F(RecorderTest, FailedStreamIsRebuiltAtTheNextOpen) {
  auto id = host->add_device(FakeDevice{.name = "Mic"});
  AudioRecorder rec{RecorderParts{}};
  testing::LogCapture log;
  ASSERT_TRUE(rec.open(InputDevice{id, false}).ok());
  // A second open on a healthy stream succeeds without building anything.
  ASSERT_TRUE(rec.open(InputDevice{id, false}).ok());
  EXPECT_EQ(host->streams_built(id), 1);
  EXPECT_FALSE(log.contains("rebuilding"));

  // The error alone rebuilds nothing that this test looks for; the next open finds the failed
  // stream, logs once and builds the second one.
  host->report_stream_error(id, "overflow");
  ASSERT_TRUE(rec.open(InputDevice{id, false}).ok());
  EXPECT_EQ(host->streams_built(id), 2);
  EXPECT_EQ(log.count("Capture stream failed; rebuilding microphone stream"), 1u);
}

TEST_F(RecorderTest, StopWithoutPauseAcknowledgementReturnsAndEndsTheWorker) {
  // One second of tone is there from the start, so the 200 ms before the hold put some audio into
  // the recording.
  auto id = host->add_device(FakeDevice{.name = "Mic", .source = tone(16000, 16000), .block_frames = 160});
  AudioRecorder rec{RecorderParts{}};
  testing::LogCapture log;
  ASSERT_TRUE(rec.open(InputDevice{id, false}).ok());
  ASSERT_TRUE(rec.start(VadMode::Off).ok());
  std::this_thread::sleep_for(200ms);
  // With the callbacks held, the stream cannot confirm that it has paused, and stop has to run
  // into its own time limit.
  host->hold_callbacks(id, true);
  auto t0 = std::chrono::steady_clock::now();
  auto samples = rec.stop();
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(samples.ok());
  EXPECT_FALSE(samples->empty());
  // The two bounds bracket a wait of about 2 s: stop did wait for the callback, but not without
  // end.
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 4s);
  EXPECT_TRUE(log.contains("Timed out waiting for the microphone callback to pause"));
  host->hold_callbacks(id, false);
  ASSERT_TRUE(rec.open(InputDevice{id, false}).ok());
  // The worker ended after the timeout, so this open needed a new stream.
  EXPECT_EQ(host->streams_built(id), 2);
}

TEST_F(RecorderTest, UnwritableJournalDoesNotStopTheRecording) {
  auto id = host->add_device(FakeDevice{.name = "Mic", .block_frames = 160});
  // A regular file stands where the journal path needs a folder. Creating folders below it fails
  // even for root, which permission bits would not ensure.
  std::ofstream(dir / "file") << "x";
  RecorderParts parts;
  parts.journal_path = dir / "file" / "recovery" / "inflight.wav";
  AudioRecorder rec(parts);
  testing::LogCapture log;
  ASSERT_TRUE(rec.open(InputDevice{id, false}).ok());
  ASSERT_TRUE(rec.start(VadMode::Off).ok());
  host->set_source(id, tone(16000, 3200));
  wait_played(id);
  auto samples = rec.stop().value();
  // 3200 samples are the whole 0.2 s tone, so losing the journal cost no audio.
  EXPECT_GE(samples.size(), 3200u);
  EXPECT_TRUE(log.contains("Could not start the recording journal: "));
}

// Hangover is counted in detector frames, so each backend has its own pair of numbers. Nothing is
// opened here, and no fake host is needed.
TEST(RecorderHandle, HangoverCountsFollowTheDetector) {
  RecorderEnv env{.resource_dir = TIVOK_SOURCE_DIR};
  auto silero = build_recorder(VadBackend::Silero, env, std::nullopt, nullptr).value();
  EXPECT_EQ(silero->parts().hangover_frames_normal, 15u);
  EXPECT_EQ(silero->parts().hangover_frames_long, 55u);
  auto light = build_recorder(VadBackend::Earshot, env, std::nullopt, nullptr).value();
  EXPECT_EQ(light->parts().hangover_frames_normal, 29u);
  EXPECT_EQ(light->parts().hangover_frames_long, 104u);
  EXPECT_EQ(light->stop().error(), "Recorder is not open");
  light->close();
  // Missing detector resources must show when the recorder is built, not at the first recording.
  EXPECT_FALSE(build_recorder(VadBackend::Silero, RecorderEnv{.resource_dir = "/nonexistent"}, std::nullopt, nullptr).ok());
}

TEST(RecorderHandle, PermissionErrorTexts) {
  // Matching ignores case and, as the next line shows, also finds the error code inside a longer
  // message.
  EXPECT_TRUE(is_microphone_permission_error("PERMISSION DENIED"));
  EXPECT_TRUE(is_microphone_permission_error("error 0x80070005 from the driver"));
  EXPECT_TRUE(is_microphone_permission_error("Access is denied."));
  EXPECT_FALSE(is_microphone_permission_error("No input device found"));
}

TEST(StopRule, FallsBackToUnfilteredAudioOnlyForLoudEligibleRecordings) {
  struct Case {
    size_t kept, total;
    float level;
    bool want;
  };
  // Each row sits at or near one limit. Unfiltered audio is chosen when kept x 4 < total, the
  // length is from 8000 up to but not including 2,880,000 samples, and the level is above 0.01.
  // Second row: 4000 < 8000 at level 0.5, so true.
  const Case cases[] = {
      {2000, 8000, 0.5f, false},       // kept x 4 == total: filtered
      {1000, 8000, 0.5f, true},        // whole-buffer RMS, eligible
      {1000, 7999, 0.5f, false},       // shorter than 0.5 s
      {1000, 2'880'000, 0.5f, false},  // 180 s or more
      {0, 16000, 0.0101f, true},       // just above -40 dBFS
      {0, 16000, 0.0099f, false},      // just below
  };
  for (const auto& c : cases) {
    std::vector<float> buf(c.total, c.level);  // constant level: RMS equals it
    EXPECT_EQ(use_unfiltered(c.kept, buf, c.level), c.want) << c.kept << " of " << c.total;
  }
}


// Says every frame is speech and keeps what it was given, in order.
class AllSpeech : public VoiceActivityDetector {
 public:
  // Both references point at locals of the test, which must live as long as frames may still be
  // pushed.
  AllSpeech(std::vector<float>& seen, int& resets) : seen_(seen), resets_(resets) {}
  fw::Result<Run> push_frame(std::span<const float> frame) override {
    seen_.insert(seen_.end(), frame.begin(), frame.end());
    // Hands the whole frame back, so the recording must equal exactly what the detector was given.
    return Run(frame);
  }
  // Must agree with the frame size given to the VadHandle in the test below.
  size_t frame_size() const override { return 480; }
  fw::Result<bool> is_voice(std::span<const float>) override { return true; }
  void reset() override { ++resets_; }

 private:
  std::vector<float>& seen_;
  int& resets_;
};

TEST_F(RecorderTest, AudioCapturedWhileTheDetectorLoadsIsKeptAndRunThroughItOnceReady) {
  // A ramp of exactly representable values, so that a lost, doubled or reordered sample shows.
  constexpr size_t kRamp = 24000;
  std::vector<float> ramp(kRamp);
  // Dividing by 2^17 is exact for these integers, and the largest value is about 0.18. Counting
  // from 1 leaves no zero in the ramp, so its start can be told from silence.
  for (size_t i = 0; i < kRamp; ++i) ramp[i] = static_cast<float>(i + 1) / 131072.0f;
  // The detector arrives before stop, while stop may already be running, or not at all.
  enum class Settles { DuringTheRecording, WithTheStop, AsAFailedLoad };
  for (Settles when : {Settles::DuringTheRecording, Settles::WithTheStop, Settles::AsAFailedLoad}) {
    SCOPED_TRACE(static_cast<int>(when));
    auto id = host->add_device(FakeDevice{.name = "Mic", .block_frames = 960, .speed = 4.0});
    auto shared = std::make_shared<SharedVad>();
    // Set before the recorder receives the handle, so the recording starts with no detector to
    // ask.
    shared->loading = true;
    std::vector<float> seen;
    int resets = 0;
    RecorderParts parts;
    parts.vad = VadHandle{shared, 480};
    parts.hangover_frames_normal = 15;
    parts.hangover_frames_long = 55;
    AudioRecorder rec(parts);
    ASSERT_TRUE(rec.open(InputDevice{id, false}).ok());
    auto ready = rec.start(VadMode::Normal).value();
    // Ready has to arrive although the detector is still loading.
    ASSERT_TRUE(ready->recv_for(60s).has_value());
    // The ramp is heard while the detector is still loading.
    host->set_source(id, ramp);
    for (int i = 0; i < 60000 && !host->source_done(id); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(host->source_done(id));

    auto settle = [&] {
      // Settling with null stands for a load that failed.
      shared->settle(when == Settles::AsAFailedLoad ? nullptr : std::make_unique<AllSpeech>(seen, resets));
    };
    std::vector<float> samples;
    if (when == Settles::WithTheStop) {
      // Settling races with stop, and the result must be the same whichever comes first.
      std::thread loader(settle);
      samples = rec.stop().value();
      // Joined before `seen` and `resets` are read, since the loader's lambda refers to locals of
      // this loop.
      loader.join();
    } else {
      settle();
      samples = rec.stop().value();
    }

    // The whole ramp is in the recording, in order, from its first sample.
    auto first = std::find_if(samples.begin(), samples.end(), [](float x) { return x != 0.0f; });
    // Keeps the indexing below within bounds; silence may still follow the ramp.
    ASSERT_GE(static_cast<size_t>(samples.end() - first), kRamp);
    for (size_t i = 0; i < kRamp; ++i) ASSERT_EQ(first[i], ramp[i]) << i;
    if (when == Settles::AsAFailedLoad) {
      // No detector ever ran, yet the ramp check above has passed: a failed load leaves the audio
      // unfiltered.
      EXPECT_TRUE(seen.empty());
    } else {
      EXPECT_EQ(seen, samples) << "the detector judged every frame, once, in order";
      // A single reset means that the audio held back during loading and the audio after it went
      // through as one continuous run.
      EXPECT_EQ(resets, 1);
    }
    rec.close();
  }
}

}  // namespace
}  // namespace tivok
