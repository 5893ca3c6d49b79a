/*
 * Each test works in its own folder, named after the test, with the settings store, the pactl
 * script, its log and answer, and the lid state inside. SetUp prepares these and the audio host
 * before a test builds the manager with make(), whose default options point at them. record() runs
 * one recording through that manager, and TearDown stops it before the host and folder go away.
 */
#pragma once
// An application with settings in a temporary folder, the fake audio host, a fake `pactl` that
// logs its arguments, and a lid folder the test can close.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "fw/app.h"
#include "fw/kv_store.h"
#include "managers/audio/recording_manager.h"
#include "platform/credentials.h"
#include "platform/fake_audio.h"
#include "settings/store.h"
#include "../../audio/test_support.h"

namespace tivok::testing {

using namespace std::chrono_literals;
using platform::audio::DeviceId;
using platform::audio::FakeDevice;
using platform::audio::FakeHost;
using platform::audio::SampleFormat;

class AudioFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = temp_dir(std::string("audio-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    app.manage(std::make_shared<SettingsBackend>(fw::KvStore::open(dir / "settings_store.json").value(),
                                                 platform::make_memory_credential_store()));
    platform::audio::set_host(host);
    set_settings([](AppSettings& s) { s.vad_backend = VadBackend::Earshot; });
    // Each call appends its arguments as one log line, and get-sink-mute also prints the mute
    // file. The closing exit 0 matters: for other commands the bracket test fails and would become
    // the script's status.
    std::ofstream(dir / "pactl") << "#!/bin/sh\necho \"$@\" >> '" << (dir / "pactl.log").string() << "'\n"
                                 << "[ \"$1\" = get-sink-mute ] && cat '" << (dir / "mute").string() << "'\n"
                                 << "exit 0\n";
    ::chmod((dir / "pactl").c_str(), 0755);
    set_mute_answer("Mute: no");
    std::filesystem::create_directories(dir / "lid" / "LID0");
    set_lid(false);
  }
  void TearDown() override {
    // Null when the test never called make(). The app was handed the manager too, so dropping this
    // pointer need not destroy it; recording and stream are stopped explicitly first.
    if (manager) {
      manager->cancel_recording();
      manager->stop_microphone_stream();
    }
    manager.reset();
    platform::audio::set_host(nullptr);
    fw::KvStore::flush_all();  // no debounced store write may land while the folder goes
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  void set_settings(const std::function<void(AppSettings&)>& change) {
    // On failure ASSERT_TRUE leaves only this helper, so the calling test goes on.
    ASSERT_TRUE(settings_backend(&app).update(change).ok());
  }
  AppSettings settings() { return load_settings(app); }

  void set_mute_answer(const std::string& text) { std::ofstream(dir / "mute") << text << "\n"; }
  void set_lid(bool closed) {
    std::ofstream(dir / "lid" / "LID0" / "state") << (closed ? "state:      closed\n" : "state:      open\n");
  }
  // One entry per call, oldest first; before the first call there is no log and the list is empty.
  std::vector<std::string> pactl_calls() {
    std::vector<std::string> out;
    std::ifstream in(dir / "pactl.log");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  DeviceId add_mic(const std::string& name, uint16_t channels = 1) {
    // Blocks of 160 frames at 16000 Hz last 10 ms each.
    return host->add_device(FakeDevice{.name = name, .default_config = {channels, 16000, {}, SampleFormat::F32},
                                       .block_frames = 160});
  }

  AudioManagerOptions options() {
    AudioManagerOptions o;
    o.recorder_env.resource_dir = "/nonexistent";
    o.recorder_env.open_timeout = 3s;
    o.pactl = (dir / "pactl").string();
    o.lid_dir = dir / "lid";
    o.idle_close_delay = 400ms;
    return o;
  }
  AudioRecordingManager& make(AudioManagerOptions o) {
    manager = AudioRecordingManager::create(app, std::move(o));
    app.manage(manager);
    return *manager;
  }
  AudioRecordingManager& make() { return make(options()); }

  // Records for `length` and stops.
  std::optional<std::vector<float>> record(const std::string& binding, std::chrono::milliseconds length) {
    auto started = manager->try_start_recording(binding, VadMode::Off);
    EXPECT_TRUE(started.ok()) << started.error();
    // Fatal assertions need a void function, so a failed start is noted above and nullopt returned
    // here.
    if (!started.ok()) return std::nullopt;
    // Waiting for the ready signal keeps the time spent opening the microphone out of the
    // requested length.
    EXPECT_TRUE(started->ready->recv_for(3s).has_value());
    std::this_thread::sleep_for(length);
    return manager->stop_recording(binding, manager->cancel_generation.load());
  }

  std::filesystem::path dir;
  fw::App app;
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  std::shared_ptr<AudioRecordingManager> manager;
};

}  // namespace tivok::testing
