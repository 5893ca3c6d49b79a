// The audio commands through the command registry, on the fake audio host.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "../managers/audio/audio_fixture.h"
#include "commands/audio.h"
#include "utils/resources.h"

namespace tivok::testing {
namespace {

using nlohmann::json;

class AudioCommandsTest : public AudioFixture {
 protected:
  void SetUp() override {
    AudioFixture::SetUp();
    setenv("XDG_DATA_HOME", dir.c_str(), 1);
    app.manage(std::make_shared<ResourceDir>(ResourceDir{TIVOK_SOURCE_DIR}));
    register_audio_commands(app);
  }
  fw::Answer call(const std::string& name, json args = json::object()) {
    return app.commands().call(app, name, std::move(args));
  }
  json ok(const std::string& name, json args = json::object()) {
    auto a = call(name, std::move(args));
    EXPECT_TRUE(a.ok) << name << ": " << a.text;
    return a.value();
  }
  std::string error(const std::string& name, json args = json::object()) {
    auto a = call(name, std::move(args));
    EXPECT_FALSE(a.ok) << name;
    return a.value().get<std::string>();
  }
};

TEST_F(AudioCommandsTest, DeviceListsStartWithTheDefaultEntry) {
  EXPECT_EQ(ok("get_available_output_devices"), json::parse(R"([{"index":"default","name":"Default","is_default":true}])"));
  host->set_default_input(add_mic("Built-in"));
  host->add_device(FakeDevice{.name = "Speakers", .capture = false, .playback = true});
  EXPECT_EQ(call("get_available_microphones").text.rfind(R"([{"index":"default","name":"Default","is_default":true})", 0),
            0u);
  EXPECT_EQ(ok("get_available_microphones"), json::parse(R"([{"index":"default","name":"Default","is_default":true},
                                                              {"index":"0","name":"Built-in","is_default":false}])"));
  EXPECT_EQ(ok("get_available_output_devices"), json::parse(R"([{"index":"default","name":"Default","is_default":true},
                                                                 {"index":"0","name":"Speakers","is_default":false}])"));
}

TEST_F(AudioCommandsTest, DeviceSettersAndGetters) {
  make();
  for (const char* which : {"microphone", "output_device", "clamshell_microphone"}) {
    const std::string setter = std::string(which) == "clamshell_microphone" ? "set_clamshell_microphone"
                                                                             : std::string("set_selected_") + which;
    const std::string getter = std::string(which) == "clamshell_microphone" ? "get_clamshell_microphone"
                                                                             : std::string("get_selected_") + which;
    EXPECT_EQ(ok(getter), "default") << which;
    EXPECT_EQ(ok(setter, {{"deviceName", "Default"}}), nullptr);
    EXPECT_EQ(ok(getter), "Default") << which;  // a device name, not the default
    ok(setter, {{"deviceName", "default"}});
    EXPECT_EQ(ok(getter), "default") << which;
  }
  EXPECT_FALSE(settings().selected_microphone.has_value());
}

TEST_F(AudioCommandsTest, MicrophoneChoiceDuringARecordingIsStoredAndUsedByTheNextRecording) {
  const auto builtin = add_mic("Built-in");
  const auto usb = add_mic("USB Mic");
  host->set_default_input(builtin);
  make();
  auto first = manager->try_start_recording("transcribe", VadMode::Off);
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(first->ready->recv_for(std::chrono::seconds(60)).has_value());
  EXPECT_EQ(ok("set_selected_microphone", {{"deviceName", "USB Mic"}}), nullptr);
  EXPECT_EQ(settings().selected_microphone, "USB Mic");
  EXPECT_TRUE(ok("is_recording").get<bool>()) << "the recording goes on";
  EXPECT_EQ(host->streams_built(usb), 0);
  auto samples = manager->stop_recording("transcribe", manager->cancel_generation);
  ASSERT_TRUE(samples.has_value());
  EXPECT_FALSE(samples->empty()) << "the recording kept what its microphone captured";

  auto next = manager->try_start_recording("transcribe", VadMode::Off);
  ASSERT_TRUE(next.ok());
  ASSERT_TRUE(next->ready->recv_for(std::chrono::seconds(60)).has_value());
  EXPECT_EQ(host->streams_built(usb), 1) << "the next recording records from the new choice";
  manager->cancel_recording();
}

TEST_F(AudioCommandsTest, ChannelIsStoredOnlyAfterSuccess) {
  host->set_default_input(add_mic("Built-in", 2));
  make();
  ASSERT_TRUE(manager->try_start_recording("transcribe", VadMode::Off).ok());
  EXPECT_EQ(error("set_selected_channel", {{"channel", 1}}),
            "Failed to update channel selection: Cannot change the input channel while recording");
  EXPECT_FALSE(settings().selected_channel.has_value());
  manager->cancel_recording();
  ok("set_selected_channel", {{"channel", 1}});
  EXPECT_EQ(settings().selected_channel, 1);
  ok("set_selected_channel", {{"channel", nullptr}});
  EXPECT_FALSE(settings().selected_channel.has_value());
  EXPECT_FALSE(call("set_selected_channel", {{"channel", 70000}}).ok);
}

TEST_F(AudioCommandsTest, MicrophoneModeIsStoredEvenWhenTheSwitchFails) {
  make();
  EXPECT_FALSE(ok("get_microphone_mode").get<bool>());
  EXPECT_EQ(error("update_microphone_mode", {{"alwaysOn", true}}),
            "Failed to update microphone mode: Failed to open recorder: No input device found");
  EXPECT_TRUE(ok("get_microphone_mode").get<bool>());
  EXPECT_EQ(manager->microphone_mode(), MicrophoneMode::OnDemand);
  host->set_default_input(add_mic("Built-in"));
  ok("update_microphone_mode", {{"alwaysOn", true}});
  EXPECT_TRUE(manager->is_stream_open());
}

TEST_F(AudioCommandsTest, ASettingTheStoreCannotWriteIsRefusedAndTakesNoEffect) {
  host->set_default_input(add_mic("Built-in", 2));
  add_mic("USB Mic");
  make();
  fw::KvStore::flush_all();
  const AppSettings before = settings();
  const auto on_disk = [&] {
    std::ifstream in(dir / "settings_store.json");
    return json::parse(in)["settings"];
  };
  const json stored = on_disk();
  // The store's temporary file cannot be made while a folder holds its name.
  std::filesystem::create_directory(dir / "settings_store.json.tmp");
  const std::vector<std::pair<const char*, json>> cases{
      {"set_selected_microphone", {{"deviceName", "USB Mic"}}},
      {"set_selected_output_device", {{"deviceName", "Speakers"}}},
      {"set_clamshell_microphone", {{"deviceName", "USB Mic"}}},
      {"set_selected_channel", {{"channel", 1}}},
      {"update_microphone_mode", {{"alwaysOn", true}}},
  };
  for (const auto& [command, args] : cases) {
    SCOPED_TRACE(command);
    const std::string text = error(command, args);
    EXPECT_EQ(text.rfind("Failed to save settings: ", 0), 0u) << text;
    EXPECT_EQ(settings(), before) << "a refused change shows in the settings";
  }
  EXPECT_FALSE(manager->is_stream_open()) << "the refused always-on mode was applied";
  std::filesystem::remove(dir / "settings_store.json.tmp");
  ASSERT_TRUE(settings_backend(&app).store().flush().ok());
  EXPECT_EQ(on_disk(), stored) << "a refused change was written once the disk took writes again";
}

TEST_F(AudioCommandsTest, MicrophoneChannels) {
  host->set_default_input(add_mic("Built-in", 2));
  add_mic("Mono");
  EXPECT_EQ(ok("get_microphone_channels", {{"deviceName", "DEFAULT"}}), 2);
  EXPECT_EQ(ok("get_microphone_channels", {{"deviceName", "Mono"}}), 1);
  EXPECT_EQ(ok("get_microphone_channels", {{"deviceName", "Nobody"}}), 1);
  host->set_default_input(std::nullopt);
  EXPECT_EQ(ok("get_microphone_channels", {{"deviceName", "default"}}), 1);
}

TEST_F(AudioCommandsTest, SoundsAndFixedAnswers) {
  testing::LogCapture logs;
  EXPECT_EQ(ok("play_test_sound", {{"soundType", "pause"}}), nullptr);
  EXPECT_TRUE(logs.contains("Unknown sound type: pause"));

  auto speakers = host->add_device(FakeDevice{.name = "Speakers", .capture = false, .playback = true, .speed = 8.0});
  set_settings([](AppSettings& s) {
    s.sound_theme = SoundTheme::Pop;
    s.audio_feedback = false;  // the test sound plays all the same
  });
  ok("play_test_sound", {{"soundType", "stop"}});
  ASSERT_EQ(host->playbacks(speakers).size(), 1u);
  EXPECT_TRUE(host->playbacks(speakers)[0].closed);  // answered after the sound ended

  const auto data = dir / "app.tivok.derizur";
  std::filesystem::create_directories(data);
  std::ofstream(data / "custom_stop.wav") << "x";
  EXPECT_EQ(ok("check_custom_sounds"), json::parse(R"({"start":false,"stop":true})"));

  EXPECT_EQ(error("open_microphone_privacy_settings"), "Opening microphone privacy settings is only supported on Windows");
  EXPECT_EQ(call("get_windows_microphone_permission_status").text,
            R"({"supported":false,"overall_access":"unknown","device_access":"unknown","app_access":"unknown","desktop_app_access":"unknown"})");
}

}  // namespace
}  // namespace tivok::testing
