// The recording manager on the fake audio host: recordings per binding with their counters, the
// two microphone modes, the idle close, dead streams, the output mute and device resolution.
#include <gtest/gtest.h>

#include <algorithm>

#include "audio_fixture.h"
#include "tivok/manager.h"

namespace tivok::testing {
namespace {

using Kind = RecordingState::Kind;

TEST(PadShortRecording, PadsOnlyRecordingsUnderOneSecond) {
  // At 16,000 samples a second, the step is abrupt: 15,999 samples grow to 20,000 while 16,000
  // stay as they are. An empty recording stays empty, so no audio does not turn into a stretch of
  // silence.
  const std::vector<std::pair<size_t, size_t>> cases = {{0, 0}, {1, 20000}, {8000, 20000}, {15999, 20000},
                                                        {16000, 16000}, {30000, 30000}};
  for (auto [in, out] : cases) {
    std::vector<float> v(in, 0.5f);
    pad_short_recording(v);
    ASSERT_EQ(v.size(), out) << in;
    // The padding goes behind the audio: for 8,000 samples, index 7,999 still holds 0.5 and index
    // 8,000 is the first zero. Without the guard, an empty input would read before the start and
    // an unpadded one past the end.
    if (in > 0 && in < 16000) {
      EXPECT_EQ(v[in - 1], 0.5f);
      EXPECT_EQ(v[in], 0.0f);
    }
  }
}

TEST(FormatDuration, PrintsWithUnit) {
  EXPECT_EQ(format_duration(30s), "30s");
  // 1,250 µs reach a millisecond and keep their fraction, while 800 µs stay below it and keep
  // their unit.
  EXPECT_EQ(format_duration(1250us), "1.25ms");
  EXPECT_EQ(format_duration(800us), "800µs");
}

class RecordingManagerTest : public AudioFixture {};

TEST_F(RecordingManagerTest, OnDemandRecordingRunsPerBindingAndClosesTheStream) {
  host->set_default_input(add_mic("Built-in"));
  auto& m = make();
  EXPECT_FALSE(m.is_stream_open());

  auto started = m.try_start_recording("transcribe", VadMode::Off);
  ASSERT_TRUE(started.ok()) << started.error();
  // The counter starts at 0 and moves with a start and with a stop, also a stop for another
  // binding: 1 here, 2 after the stop for "memo", 3 after the real one. The refused start in
  // between does not move it.
  EXPECT_EQ(started->session, 1u);
  EXPECT_TRUE(m.recording_active);
  EXPECT_TRUE(m.is_stream_open());
  EXPECT_TRUE(m.is_capturing());
  EXPECT_EQ(m.try_start_recording("memo", VadMode::Off).error(), "Already recording");
  ASSERT_TRUE(started->ready->recv_for(3s).has_value());

  // Another binding's stop changes nothing but the session counter.
  EXPECT_FALSE(m.stop_recording("memo", m.cancel_generation).has_value());
  EXPECT_EQ(m.recording_state().kind, Kind::Recording);
  EXPECT_EQ(m.session_counter, 2u);

  // 200 ms are about 3,200 samples, well below the 16,000 from which a recording keeps its length,
  // so the size checked below is exact however long the sleep really took within that range.
  std::this_thread::sleep_for(200ms);
  // The caller hands over the cancel generation it knows. A cancel in the meantime raises the
  // counter, and a stop holding the older value then returns nothing.
  auto samples = m.stop_recording("transcribe", m.cancel_generation);
  ASSERT_TRUE(samples.has_value());
  EXPECT_EQ(samples->size(), 20000u);  // under a second: padded
  EXPECT_FALSE(m.recording_active);
  EXPECT_EQ(m.recording_state().kind, Kind::Idle);
  EXPECT_FALSE(m.is_capturing());
  EXPECT_FALSE(m.is_stream_open());
  EXPECT_EQ(m.session_counter, 3u);
}

TEST_F(RecordingManagerTest, CancelStopsTheRecorderAndRestoresTheMute) {
  host->set_default_input(add_mic("Built-in"));
  auto& m = make();
  const uint64_t before = m.cancel_generation;
  m.cancel_recording();  // idle: only the counters move
  EXPECT_EQ(m.cancel_generation, before + 1);
  EXPECT_EQ(m.session_counter, 1u);

  auto started = m.try_start_recording("transcribe", VadMode::Off);
  ASSERT_TRUE(started.ok());
  ASSERT_TRUE(started->ready->recv_for(3s).has_value());
  // Muting needs an open stream, so it comes after the start. Nothing here calls remove_mute: the
  // cancel has to undo the mute by itself.
  m.apply_mute();
  m.cancel_recording();
  EXPECT_FALSE(m.recording_active);
  EXPECT_EQ(m.recording_state().kind, Kind::Idle);
  EXPECT_FALSE(m.is_capturing());
  EXPECT_FALSE(m.is_stream_open());
  EXPECT_FALSE(m.mute_state().muted_by_us);
  // The question comes before the mute because its answer decides whether the sound may be
  // switched on again at the end.
  EXPECT_EQ(pactl_calls(), (std::vector<std::string>{"get-sink-mute @DEFAULT_SINK@", "set-sink-mute @DEFAULT_SINK@ 1",
                                                     "set-sink-mute @DEFAULT_SINK@ 0"}));
  // The next recording starts normally.
  EXPECT_TRUE(record("transcribe", 50ms).has_value());
}

TEST_F(RecordingManagerTest, CancelDuringTheExtraBufferDiscardsTheStop) {
  host->set_default_input(add_mic("Built-in"));
  // Five seconds keep the stop waiting long enough for the cancel to arrive in the middle of it.
  set_settings([](AppSettings& s) { s.extra_recording_buffer_ms = 5000; });
  testing::LogCapture logs;
  auto& m = make();
  auto started = m.try_start_recording("transcribe", VadMode::Off);
  ASSERT_TRUE(started.ok());
  ASSERT_TRUE(started->ready->recv_for(3s).has_value());
  // Read before the cancel, as a real stop would do. Taken afterwards, it would equal the raised
  // generation and the stop would not notice the cancel.
  const uint64_t token = m.cancel_generation;
  // Starts out holding an empty vector, so that an empty optional at the end can only come from
  // the stop itself and not from a thread that assigned nothing.
  std::optional<std::vector<float>> result{std::vector<float>{}};
  // The stop blocks during the extra buffer, so it needs a thread of its own. The result is read
  // after the join, which keeps the two threads from touching it at once.
  std::thread stopper([&] { result = m.stop_recording("transcribe", token); });
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(m.recording_state().kind, Kind::Stopping);
  // A recording in its extra buffer still counts as active; the flag falls when the stop has
  // ended.
  EXPECT_TRUE(m.recording_active);
  const auto t0 = std::chrono::steady_clock::now();
  m.cancel_recording();
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);  // well before the 5 s buffer
  EXPECT_FALSE(result.has_value());
  EXPECT_TRUE(logs.contains("Cancellation requested while recording is stopping"));
  EXPECT_TRUE(logs.contains("Recording stop cancelled during extra buffer"));
  EXPECT_FALSE(m.recording_active);
  EXPECT_EQ(m.recording_state().kind, Kind::Idle);
}

TEST_F(RecordingManagerTest, MuteRestoresWhatTheUserHad) {
  host->set_default_input(add_mic("Built-in"));
  struct Case {
    // What the fake pactl replies when asked for the mute state, and whether remove_mute is then
    // expected to switch the sound on again.
    std::string answer;
    bool unmuted;
  };
  // A sink the user had muted stays muted afterwards. An answer that cannot be read counts as not
  // muted, so the user is not left without sound.
  for (const Case& c : {Case{"Mute: no", true}, Case{"Mute: yes", false}, Case{"garbage", true}}) {
    // The log collects calls across rounds; removing it lets each round compare its own calls
    // alone.
    std::filesystem::remove(dir / "pactl.log");
    set_mute_answer(c.answer);
    set_settings([](AppSettings& s) { s.always_on_microphone = true; });
    auto& m = make();
    ASSERT_TRUE(m.is_stream_open());
    m.apply_mute();
    m.apply_mute();  // once only
    m.remove_mute();
    std::vector<std::string> want{"get-sink-mute @DEFAULT_SINK@", "set-sink-mute @DEFAULT_SINK@ 1"};
    if (c.unmuted) want.push_back("set-sink-mute @DEFAULT_SINK@ 0");
    EXPECT_EQ(pactl_calls(), want) << c.answer;
    m.stop_microphone_stream();
  }
  // A closed stream is not muted.
  std::filesystem::remove(dir / "pactl.log");
  // The last round ended by stopping its stream, so this manager has none open, and even the
  // question about the mute state is left out.
  manager->apply_mute();
  EXPECT_TRUE(pactl_calls().empty());
}

TEST_F(RecordingManagerTest, AlwaysOnKeepsTheStreamOpenBetweenRecordings) {
  auto mic = add_mic("Built-in");
  host->set_default_input(mic);
  set_settings([](AppSettings& s) { s.always_on_microphone = true; });
  auto& m = make();
  EXPECT_TRUE(m.is_stream_open());
  EXPECT_TRUE(record("transcribe", 50ms).has_value());
  EXPECT_TRUE(record("memo", 50ms).has_value());
  EXPECT_TRUE(m.is_stream_open());
  EXPECT_EQ(host->streams_built(mic), 1);
}

TEST_F(RecordingManagerTest, AnAlwaysOnMicrophoneAsksForALongerBufferThanOneOpenedForARecording) {
  auto mic = add_mic("Built-in");
  host->set_default_input(mic);
  set_settings([](AppSettings& s) {
    s.always_on_microphone = true;
    // Without the idle delay, no stream is left over after the switch to on-demand, so the next
    // recording has to build one and shows the latency it asks for.
    s.lazy_stream_close = false;
  });
  auto& m = make();
  ASSERT_TRUE(m.is_stream_open());
  ASSERT_TRUE(host->last_stream_latency(mic).has_value());
  EXPECT_GE(*host->last_stream_latency(mic), 0.05);
  EXPECT_TRUE(record("transcribe", 20ms).has_value());
  EXPECT_EQ(host->streams_built(mic), 1);  // recorded on the open stream

  ASSERT_TRUE(m.set_microphone_mode(MicrophoneMode::OnDemand).ok());
  EXPECT_TRUE(record("transcribe", 20ms).has_value());
  EXPECT_EQ(host->streams_built(mic), 2);
  EXPECT_EQ(*host->last_stream_latency(mic), 0.0);  // the device's low latency

  ASSERT_TRUE(m.set_microphone_mode(MicrophoneMode::AlwaysOn).ok());
  // The switch alone builds the third stream; no recording is needed for it.
  EXPECT_EQ(host->streams_built(mic), 3);
  EXPECT_GE(*host->last_stream_latency(mic), 0.05);
}

// A source that starts late (an idle sound server's) delivers the audio from the request on, only
// later: the stop waits for as much as the recording lasted, so that nothing said is cut.
TEST_F(RecordingManagerTest, ASourceSlowToStartStillGivesTheAudioOfTheWholeRecording) {
  // Silent for 0.7 s, then five seconds of a constant 0.25. The constant makes real audio
  // countable, since the padding consists of zeros.
  auto mic = host->add_device(FakeDevice{.name = "Sleepy", .default_config = {1, 16000, {}, SampleFormat::F32},
                                         .start_delay_ms = 700,
                                         .source = std::vector<float>(16000 * 5, 0.25f),
                                         .block_frames = 160});
  host->set_default_input(mic);
  auto& m = make();
  auto started = m.try_start_recording("transcribe", VadMode::Off);
  ASSERT_TRUE(started.ok()) << started.error();
  ASSERT_TRUE(started->ready->recv_for(5s).has_value());
  // The key is let go as the first samples come, at least 0.7 s after the press.
  auto samples = m.stop_recording("transcribe", m.cancel_generation);
  ASSERT_TRUE(samples.has_value());
  ASSERT_FALSE(samples->empty());
  EXPECT_EQ(samples->front(), 0.25f);  // from the source's first sample on
  const auto heard = std::count(samples->begin(), samples->end(), 0.25f);
  // 65 % of a second is 10,400 samples. The recording lasted at least 0.7 s, or 11,200 samples,
  // which leaves a margin of 800. A stop that did not wait would have only the first few blocks of
  // 160, and the padding to 20,000 does not count.
  EXPECT_GE(heard, 16000 * 65 / 100) << "of " << samples->size();
}

TEST_F(RecordingManagerTest, FailingAlwaysOnMicrophoneLeavesAWorkingManager) {
  auto tivok_manager = std::make_shared<TivokManager>(dir);
  app.manage(tivok_manager);
  set_settings([](AppSettings& s) { s.always_on_microphone = true; });
  auto& m = make();  // no input device at all
  EXPECT_FALSE(m.is_stream_open());
  // The failed open at the start keeps the mode, unlike a failed set_microphone_mode, so a later
  // recording can open the stream and leave it open.
  EXPECT_EQ(m.microphone_mode(), MicrophoneMode::AlwaysOn);
  auto failed = m.try_start_recording("transcribe", VadMode::Off);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Failed to open recorder: No input device found");
  // A failed start has to take its state back; otherwise the next attempt would be turned away as
  // already recording.
  EXPECT_FALSE(m.recording_active);
  EXPECT_FALSE(m.try_start_recording("transcribe", VadMode::Off).ok());
  // Three attempts to open have failed by now, one in make() and two in try_start_recording, and
  // they add up to a single report.
  ASSERT_EQ(tivok_manager->sent().size(), 1u);  // reported once a day
  EXPECT_EQ(tivok_manager->sent()[0].detail, "mic_failed");

  host->set_default_input(add_mic("Built-in"));
  EXPECT_TRUE(record("transcribe", 50ms).has_value());
  EXPECT_TRUE(m.is_stream_open());
}

TEST_F(RecordingManagerTest, LazyCloseKeepsTheStreamWarmAndANewerRecordingDefeatsTheTimer) {
  auto mic = add_mic("Built-in");
  host->set_default_input(mic);
  set_settings([](AppSettings& s) { s.lazy_stream_close = true; });
  testing::LogCapture logs;
  auto& m = make();
  EXPECT_TRUE(record("transcribe", 50ms).has_value());
  EXPECT_TRUE(m.is_stream_open());
  // A second recording before the timer fires reuses the stream; the first timer then does nothing.
  auto started = m.try_start_recording("transcribe", VadMode::Off);
  ASSERT_TRUE(started.ok());
  // Longer than the 400 ms idle delay counted from the first recording's end, so that timer runs
  // out while the second recording is using the stream.
  std::this_thread::sleep_for(600ms);
  EXPECT_TRUE(m.is_stream_open());
  EXPECT_FALSE(logs.contains("Closing idle microphone stream"));
  EXPECT_TRUE(m.stop_recording("transcribe", m.cancel_generation).has_value());
  EXPECT_EQ(host->streams_built(mic), 1);
  std::this_thread::sleep_for(700ms);
  EXPECT_FALSE(m.is_stream_open());
  // The single line belongs to the second recording's timer, which had 700 ms to run out its 400
  // ms.
  EXPECT_EQ(logs.count("Closing idle microphone stream after 400ms"), 1u);
}

TEST_F(RecordingManagerTest, VanishedMicrophoneFallsBackToTheDefaultAndClearsTheSetting) {
  auto builtin = add_mic("Built-in");
  auto usb = add_mic("USB Mic");
  host->set_default_input(builtin);
  set_settings([](AppSettings& s) {
    s.always_on_microphone = true;
    s.selected_microphone = "USB Mic";
  });
  std::vector<nlohmann::json> events;
  // Listens before the manager exists, so an event sent too early, while the USB microphone is
  // still there, would show up in the count.
  app.events().listen("settings-changed", [&](const nlohmann::json& p) { events.push_back(p); });
  auto& m = make();
  ASSERT_TRUE(m.is_stream_open());
  EXPECT_EQ(host->streams_built(usb), 1);
  ASSERT_TRUE(m.device_cache().has_value());

  testing::LogCapture logs;
  host->remove_device(usb);
  // Gives the open stream time to notice that its device has gone; the next start then finds it
  // dead and reopens.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(record("transcribe", 50ms).has_value());
  EXPECT_TRUE(logs.contains("Microphone stream is no longer running (device disconnected?); reopening"));
  EXPECT_EQ(host->streams_built(builtin), 1);
  // The choice is dropped and not just passed over, and the event tells the interface so. The
  // default device takes no cache entry, which is why the cache is empty below.
  EXPECT_FALSE(settings().selected_microphone.has_value());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (nlohmann::json{{"setting", "selected_microphone"}, {"value", "Default"}}));
  EXPECT_FALSE(m.device_cache().has_value());
}

TEST_F(RecordingManagerTest, DeviceResolution) {
  auto builtin = add_mic("Built-in");
  auto desk = add_mic("Desk");
  auto desk_twin = add_mic("Desk");
  auto headset = add_mic("Headset");
  (void)desk_twin;
  auto& m = make();
  testing::LogCapture logs;
  // Builds the settings on the spot, so the stored ones play no part. The cache and the lid state,
  // however, carry over from one call to the next, so the order of the steps below matters.
  auto resolve = [&](std::optional<std::string> selected, std::optional<std::string> clamshell) {
    AppSettings s;
    s.selected_microphone = std::move(selected);
    s.clamshell_microphone = std::move(clamshell);
    return m.resolve_input_device(s);
  };

  auto r = resolve(std::nullopt, std::nullopt);
  // Neither a device nor a missing name means the system default, with nothing to report.
  EXPECT_FALSE(r.device || r.missing_name);
  EXPECT_TRUE(logs.contains("device resolve: no mic configured -> system default"));

  // Two devices of one name: the first.
  r = resolve("Desk", std::nullopt);
  EXPECT_EQ(r.device, (InputDevice{desk, false}));
  EXPECT_FALSE(r.missing_name);

  // Lid open: the selected microphone, from the cache.
  r = resolve("Desk", "Headset");
  EXPECT_EQ(r.device->id, desk);
  EXPECT_TRUE(logs.contains("device resolve: cache hit for \"Desk\""));
  EXPECT_TRUE(logs.contains("(clamshell=false)"));

  // Lid closed: the clamshell microphone replaces the single cache entry.
  set_lid(true);
  r = resolve("Desk", "Headset");
  EXPECT_EQ(r.device->id, headset);
  EXPECT_TRUE(logs.contains("(clamshell=true)"));
  EXPECT_EQ(m.device_cache()->name, "Headset");

  // Lid closed and the clamshell microphone missing: the default, nothing reported.
  r = resolve("Gone", "Other");
  // With the lid closed the selected microphone is not looked at, so the absent "Gone" goes
  // unreported and the setting is not cleared because of it.
  EXPECT_FALSE(r.device || r.missing_name);

  // A selected microphone that is not there is reported.
  set_lid(false);
  r = resolve("Gone", "Other");
  EXPECT_FALSE(r.device);
  // The name tells the caller which choice has failed, as opposed to no choice at all.
  EXPECT_EQ(r.missing_name, "Gone");

  // No lid files at all count as an open lid.
  std::filesystem::remove_all(dir / "lid");
  EXPECT_EQ(resolve("Desk", "Headset").device->id, desk);
  (void)builtin;
}

}  // namespace
}  // namespace tivok::testing
