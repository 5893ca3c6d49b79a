#pragma once
// A dictation set-up: a scripted microphone, the recording and transcription managers, the
// coordinator thread, and a sink that receives the delivered text.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "actions.h"
#include "managers/audio/audio_fixture.h"
#include "managers/transcription/pipeline_fixture.h"
#include "transcription_coordinator.h"

namespace tivok::testing {

class DictationFixture : public AudioFixture {
 protected:
  // The microphone plays `source` (then silence); `settings` adjusts the defaults of the test.
  void start(std::vector<float> source, const std::function<void(AppSettings&)>& settings) {
    host->set_default_input(host->add_device(FakeDevice{.name = "Scripted mic",
                                                        .default_config = {1, 16000, {}, SampleFormat::F32},
                                                        .source = std::move(source),
                                                        .block_frames = 160}));
    set_settings([&](AppSettings& s) {
      s.shortcut_activation = ShortcutActivation::Toggle;
      s.custom_words.clear();
      settings(s);
    });
    pipeline = std::make_unique<Pipeline>(app);
    make();
    auto sink = std::make_shared<DictationSink>();
    sink->deliver = [this](const std::string& binding, const std::string& text) {
      delivered.set_value(binding + ": " + text);
    };
    app.manage(sink);
    app.manage(std::make_shared<TranscriptionCoordinator>(channel));
    coordinator = std::thread([this] { coordinator_loop(channel, app); });
  }
  void TearDown() override {
    channel->close();
    if (coordinator.joinable()) coordinator.join();
    AudioFixture::TearDown();
  }
  bool wait_recording(bool on) {
    for (int i = 0; i < 1000; ++i) {
      if (manager->recording_active.load() == on) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::unique_ptr<Pipeline> pipeline;
  std::shared_ptr<CoordinatorChannel> channel = std::make_shared<CoordinatorChannel>();
  std::thread coordinator;
  std::promise<std::string> delivered;
};

}  // namespace tivok::testing
