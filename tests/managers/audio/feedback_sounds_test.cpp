// Feedback sounds: the file of a theme, decoding by content, and playback on the chosen output
// device at the set volume, on the fake audio host.
#include <gtest/gtest.h>

#include <cmath>

#include "audio_feedback.h"
#include "audio_fixture.h"
#include "audio_toolkit/audio/sound_decoder.h"
#include "utils/resources.h"

namespace tivok::testing {
namespace {

// Largest absolute sample, 0 for an empty buffer. Scaling each sample by a volume scales the peak
// by the same factor, which the volume checks rely on.
float peak(const std::vector<float>& v) {
  float p = 0;
  for (float x : v) p = std::max(p, std::fabs(x));
  return p;
}

class FeedbackSoundsTest : public AudioFixture {
 protected:
  void SetUp() override {
    // The base runs first because it sets dir, which the data home below needs.
    AudioFixture::SetUp();
    app.manage(std::make_shared<ResourceDir>(ResourceDir{TIVOK_SOURCE_DIR}));
    // Custom sounds are looked up under the data home; the temporary folder keeps them apart from
    // the user's own.
    setenv("XDG_DATA_HOME", dir.c_str(), 1);
  }
  // Registers a stereo 48 kHz output with 10 ms blocks (480 frames); with can_play false the
  // device can only capture.
  DeviceId add_speaker(const std::string& name, bool can_play = true) {
    return host->add_device(FakeDevice{.name = name, .capture = !can_play, .playback = can_play,
                                       .output_config = {2, 48000, {}, SampleFormat::F32},
                                       .block_frames = 480, .speed = 8.0});
  }
  std::filesystem::path shipped(const char* name) {
    return std::filesystem::path(TIVOK_SOURCE_DIR) / "resources" / name;
  }
};

TEST_F(FeedbackSoundsTest, SoundFilePaths) {
  const auto res = std::filesystem::path(TIVOK_SOURCE_DIR);
  EXPECT_EQ(sound_file_path(app, SoundTheme::Pop, SoundKind::Stop), res / "resources/pop_stop.wav");
  EXPECT_EQ(sound_file_path(app, SoundTheme::Marimba, SoundKind::Start), res / "resources/marimba_start.wav");
  auto custom = sound_file_path(app, SoundTheme::Custom, SoundKind::Stop);
  ASSERT_TRUE(custom.has_value());
  EXPECT_EQ(custom->filename(), "custom_stop.wav");
  // The custom file sits one folder below the data home. Its path is returned although nothing
  // here creates the file.
  EXPECT_EQ(custom->parent_path().parent_path(), dir);
  for (auto theme : {SoundTheme::Marimba, SoundTheme::Pop})
    for (auto kind : {SoundKind::Start, SoundKind::Stop})
      EXPECT_TRUE(std::filesystem::exists(*sound_file_path(app, theme, kind)));
}

TEST_F(FeedbackSoundsTest, DecodesEveryFormatByContent) {
  // One second of a 440 Hz tone, in each format, under a name that says nothing of it.
  auto wav = dir / "tone.wav";
  // Needs sox and ffmpeg on the path. The tone's amplitude of 0.5 is the peak expected after
  // decoding.
  ASSERT_EQ(run("sox -D -n -r 44100 -c 1 -b 16 '" + wav.string() + "' synth 1 sine 440 vol 0.5 fade q 0.05 1 0.05").first, 0);
  // The -f option names the container outright, since the .bin ending tells ffmpeg nothing.
  const std::vector<std::pair<std::string, std::string>> formats = {
      {"wav", "-c:a pcm_s16le -f wav"}, {"mp3", "-c:a libmp3lame -f mp3"}, {"aac", "-c:a aac -f adts"},
      {"flac", "-c:a flac -f flac"},    {"ogg", "-c:a libvorbis -f ogg"}};
  for (const auto& [name, args] : formats) {
    auto file = dir / ("sound-" + name + ".bin");
    ASSERT_EQ(run("ffmpeg -loglevel error -y -i '" + wav.string() + "' " + args + " '" + file.string() + "'").first,
              0)
        << name;
    auto decoded = decode_sound_file(file, 48000, 2);
    ASSERT_TRUE(decoded.ok()) << name << ": " << decoded.error();
    // Samples are interleaved, so the count is divided by two channels and then by the rate: 96000
    // / 2 / 48000 = 1 s. The tone was made at 44100 Hz, so this length also depends on resampling;
    // the tolerance leaves room for the padding lossy codecs add.
    const double seconds = static_cast<double>(decoded->size()) / 2 / 48000;
    EXPECT_NEAR(seconds, 1.0, 0.08) << name;
    EXPECT_NEAR(peak(*decoded), 0.5, 0.08) << name;
    // Both channels carry the mono source.
    EXPECT_NEAR((*decoded)[2 * 24000], (*decoded)[2 * 24000 + 1], 1e-6) << name;
  }
  // A .wav name must not rescue content that is no sound.
  std::ofstream(dir / "junk.wav") << "not a sound at all";
  EXPECT_FALSE(decode_sound_file(dir / "junk.wav", 48000, 2).ok());
  EXPECT_FALSE(decode_sound_file(dir / "missing.wav", 48000, 2).ok());
}

TEST_F(FeedbackSoundsTest, PlaysOnTheChosenDeviceAtTheSetVolume) {
  auto first = add_speaker("Speakers A");
  auto second = add_speaker("Speakers B");
  const auto sound = shipped("pop_start.wav");
  const float full = peak(decode_sound_file(sound, 48000, 2).value());

  set_settings([](AppSettings& s) {
    s.selected_output_device = "Speakers B";
    s.audio_feedback_volume = 0.25f;
  });
  ASSERT_TRUE(play_sound_on_device(app, sound).ok());
  auto played = host->playbacks(second);
  ASSERT_EQ(played.size(), 1u);
  // The stream is already closed when the call returns, so the call lasts until playback is over.
  EXPECT_TRUE(played[0].closed);
  EXPECT_EQ(played[0].config.sample_rate, 48000u);
  EXPECT_NEAR(peak(played[0].samples), 0.25f * full, 1e-4);
  EXPECT_TRUE(host->playbacks(first).empty());

  // Unset, "Default": the system default without a warning; "default" is a name no device has.
  testing::LogCapture logs;
  for (std::optional<std::string> choice : {std::optional<std::string>{}, std::optional<std::string>{"Default"},
                                            std::optional<std::string>{"default"}}) {
    set_settings([&](AppSettings& s) { s.selected_output_device = choice; });
    ASSERT_TRUE(play_sound_on_device(app, sound).ok());
  }
  EXPECT_EQ(host->playbacks(first).size(), 3u);
  // Case matters here: the warning for "default" says "using default device" in lower case and is
  // not counted, so three plays give two hits.
  EXPECT_EQ(logs.count("Using default device"), 2u);
  EXPECT_EQ(logs.count("Device 'default' not found, using default device"), 1u);
}

TEST_F(FeedbackSoundsTest, InputOnlyDeviceOfThatNameIsSkipped) {
  auto speakers = add_speaker("Speakers");
  // Desk exists but only captures, so the lookup by name must pass over it and fall back to the
  // default.
  add_speaker("Desk", /*can_play=*/false);
  set_settings([](AppSettings& s) { s.selected_output_device = "Desk"; });
  testing::LogCapture logs;
  ASSERT_TRUE(play_sound_on_device(app, shipped("marimba_stop.wav")).ok());
  EXPECT_EQ(host->playbacks(speakers).size(), 1u);
  EXPECT_TRUE(logs.contains("Device 'Desk' not found, using default device"));
}

TEST_F(FeedbackSoundsTest, SilentVolumeStillTakesTheLengthOfTheSound) {
  // Speed is 1.0 here, against 8.0 in add_speaker, since this test measures elapsed time.
  auto speakers = host->add_device(FakeDevice{.name = "Speakers", .capture = false, .playback = true,
                                              .block_frames = 480, .speed = 1.0});
  set_settings([](AppSettings& s) { s.audio_feedback_volume = 0.0f; });
  const auto sound = shipped("marimba_start.wav");  // about 0.43 s
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(play_sound_on_device(app, sound).ok());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 400ms);
  auto played = host->playbacks(speakers);
  ASSERT_EQ(played.size(), 1u);
  EXPECT_EQ(peak(played[0].samples), 0.0f);
  // Silence is played as zero samples for the full length rather than skipped.
  EXPECT_GE(played[0].samples.size(), decode_sound_file(sound, 48000, 2)->size());
}

TEST_F(FeedbackSoundsTest, FailuresAreLoggedNotRaised) {
  add_speaker("Speakers");
  testing::LogCapture logs;
  auto missing = sound_file_path(app, SoundTheme::Custom, SoundKind::Stop).value();
  // No result is checked here, so the log is the only sign of failure; the expected text stops at
  // the colon, before the reason.
  play_feedback_sound(app, missing);
  EXPECT_TRUE(logs.contains("Failed to play sound '" + missing.string() + "': "));

  // No output device at all.
  platform::audio::set_host(std::make_shared<FakeHost>());
  // Unlike play_feedback_sound, this call hands its error back to the caller.
  auto r = play_sound_on_device(app, shipped("pop_stop.wav"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "no default output device");
}

}  // namespace
}  // namespace tivok::testing
