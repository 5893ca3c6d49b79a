// Channel, device, mode and detector changes: refusals while recording, reopening only an open
// stream, and the roll-backs when the reopen fails.
#include <gtest/gtest.h>

#include "audio_fixture.h"

namespace tivok::testing {
namespace {

class ReconfigurationTest : public AudioFixture {};

TEST_F(ReconfigurationTest, ChannelChange) {
  auto mic = add_mic("Built-in", 2);
  host->set_default_input(mic);
  auto& m = make();

  // Closed stream: only the recorder learns the channel.
  ASSERT_TRUE(m.ensure_vad().ok());
  ASSERT_TRUE(m.set_selected_channel(1).ok());
  EXPECT_EQ(m.recorder_channel(), 1);
  EXPECT_FALSE(m.is_stream_open());
  EXPECT_EQ(host->streams_built(mic), 0);

  // Refused while recording.
  auto started = m.try_start_recording("transcribe", VadMode::Off);
  ASSERT_TRUE(started.ok());
  EXPECT_EQ(m.set_selected_channel(0).error(), "Cannot change the input channel while recording");
  EXPECT_EQ(m.recorder_channel(), 1);
  ASSERT_TRUE(m.stop_recording("transcribe", m.cancel_generation).has_value());

  // Open stream: closed and reopened with the channel.
  set_settings([](AppSettings& s) { s.selected_channel = 1; });
  ASSERT_TRUE(m.set_microphone_mode(MicrophoneMode::AlwaysOn).ok());
  const int built = host->streams_built(mic);
  ASSERT_TRUE(m.set_selected_channel(0).ok());
  EXPECT_TRUE(m.is_stream_open());
  EXPECT_EQ(host->streams_built(mic), built + 1);
  EXPECT_EQ(m.recorder_channel(), 0);

  // A reopen that fails leaves the stream closed and the previous channel (the stored one).
  host->remove_device(mic);
  auto failed = m.set_selected_channel(0);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Failed to open recorder: No input device found");
  EXPECT_FALSE(m.is_stream_open());
  EXPECT_EQ(m.recorder_channel(), 1);
}

TEST_F(ReconfigurationTest, DeviceChange) {
  auto builtin = add_mic("Built-in");
  auto usb = add_mic("USB Mic");
  host->set_default_input(builtin);
  auto& m = make();

  // Closed stream: nothing opens; the next recording resolves the new device.
  set_settings([](AppSettings& s) { s.selected_microphone = "USB Mic"; });
  ASSERT_TRUE(m.set_selected_device().ok());
  EXPECT_FALSE(m.is_stream_open());
  EXPECT_EQ(host->streams_built(usb), 0);
  ASSERT_TRUE(m.set_microphone_mode(MicrophoneMode::AlwaysOn).ok());
  EXPECT_EQ(host->streams_built(usb), 1);

  // Open stream: reopened on the newly selected device, the cache forgotten.
  set_settings([](AppSettings& s) { s.selected_microphone.reset(); });
  ASSERT_TRUE(m.set_selected_device().ok());
  EXPECT_TRUE(m.is_stream_open());
  EXPECT_EQ(host->streams_built(builtin), 1);
  EXPECT_FALSE(m.device_cache().has_value());

  // During a recording the choice is accepted; the recording keeps its device and its samples,
  // and the stream moves to the new device once it has ended.
  auto started = m.try_start_recording("transcribe", VadMode::Off);
  ASSERT_TRUE(started.ok());
  ASSERT_TRUE(started->ready->recv_for(3s).has_value());
  set_settings([](AppSettings& s) { s.selected_microphone = "USB Mic"; });
  ASSERT_TRUE(m.set_selected_device().ok());
  EXPECT_EQ(host->streams_built(usb), 1);
  EXPECT_TRUE(m.is_capturing());
  std::this_thread::sleep_for(100ms);
  auto samples = m.stop_recording("transcribe", m.cancel_generation);
  ASSERT_TRUE(samples.has_value());
  EXPECT_FALSE(samples->empty());
  EXPECT_TRUE(m.is_stream_open());
  EXPECT_EQ(host->streams_built(usb), 2);
  ASSERT_TRUE(m.device_cache().has_value());
  EXPECT_EQ(m.device_cache()->name, "USB Mic");

  // A cancelled recording hands over the same way.
  started = m.try_start_recording("transcribe", VadMode::Off);
  ASSERT_TRUE(started.ok());
  set_settings([](AppSettings& s) { s.selected_microphone.reset(); });
  ASSERT_TRUE(m.set_selected_device().ok());
  const int builtin_streams = host->streams_built(builtin);
  m.cancel_recording();
  EXPECT_EQ(host->streams_built(builtin), builtin_streams + 1);
  EXPECT_TRUE(m.is_stream_open());
}

TEST_F(ReconfigurationTest, ModeChange) {
  auto& m = make();
  // No microphone: the switch to always-on fails and keeps on-demand.
  auto failed = m.set_microphone_mode(MicrophoneMode::AlwaysOn);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Failed to open recorder: No input device found");
  EXPECT_EQ(m.microphone_mode(), MicrophoneMode::OnDemand);

  host->set_default_input(add_mic("Built-in"));
  ASSERT_TRUE(m.set_microphone_mode(MicrophoneMode::AlwaysOn).ok());
  EXPECT_TRUE(m.is_stream_open());

  // To on-demand during a recording: the stream stays open until the recording ends.
  auto started = m.try_start_recording("transcribe", VadMode::Off);
  ASSERT_TRUE(started.ok());
  ASSERT_TRUE(m.set_microphone_mode(MicrophoneMode::OnDemand).ok());
  EXPECT_TRUE(m.is_stream_open());
  EXPECT_TRUE(m.is_capturing());
  EXPECT_TRUE(m.stop_recording("transcribe", m.cancel_generation).has_value());
  EXPECT_FALSE(m.is_stream_open());
}

TEST_F(ReconfigurationTest, DetectorChange) {
  host->set_default_input(add_mic("Built-in"));
  auto o = options();
  o.recorder_env.resource_dir = TIVOK_SOURCE_DIR;  // holds the Silero model
  auto& m = make(o);
  testing::LogCapture logs;

  // Closed stream: the new recorder is installed and nothing opens.
  ASSERT_TRUE(m.set_vad_backend(VadBackend::Silero).ok());
  EXPECT_TRUE(logs.contains("VAD backend changed to Silero"));
  EXPECT_TRUE(m.has_recorder());
  EXPECT_FALSE(m.is_stream_open());

  // Open stream: reopened with the new detector.
  ASSERT_TRUE(m.set_microphone_mode(MicrophoneMode::AlwaysOn).ok());
  ASSERT_TRUE(m.set_vad_backend(VadBackend::Earshot).ok());
  EXPECT_TRUE(logs.contains("VAD backend changed to Energy"));
  EXPECT_TRUE(m.is_stream_open());

  // Refused while recording.
  auto started = m.try_start_recording("transcribe", VadMode::Off);
  ASSERT_TRUE(started.ok());
  EXPECT_EQ(m.set_vad_backend(VadBackend::Silero).error(), "Cannot change the VAD backend while recording");
  m.cancel_recording();
}

TEST_F(ReconfigurationTest, DetectorThatCannotBeBuiltChangesNothing) {
  auto mic = add_mic("Built-in");
  host->set_default_input(mic);
  set_settings([](AppSettings& s) { s.always_on_microphone = true; });
  auto& m = make();  // resource folder without the Silero model
  ASSERT_TRUE(m.is_stream_open());
  auto failed = m.set_vad_backend(VadBackend::Silero);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().rfind("Failed to create SileroVad: ", 0), 0u) << failed.error();
  EXPECT_TRUE(m.is_stream_open());
  EXPECT_EQ(host->streams_built(mic), 1);
  EXPECT_TRUE(record("transcribe", 50ms).has_value());
}

}  // namespace
}  // namespace tivok::testing
