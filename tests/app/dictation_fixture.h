#pragma once
// A dictation set-up: a scripted microphone, the recording and transcription managers, the
// history in a temporary data folder, the paste engine typing into a fake key-synthesis engine,
// a scripted frontmost application, the coordinator thread and the main loop. Every event the
// overlay window would hear is recorded in order.
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <future>
#include <iostream>
#include <thread>

#include "actions.h"
#include "utils/dictation_threads.h"
#include "base/log.h"
#include "base/thread_pool.h"
#include "input/frontmost_target.h"
#include "formatter/local_llm.h"
#include "fw/app_threads.h"
#include "fw/clipboard.h"
#include "input/key_synth_handle.h"
#include "managers/audio/audio_fixture.h"
#include "managers/history/history_manager.h"
#include "managers/transcription/pipeline_fixture.h"
#include "platform/pasteboard.h"
#include "transcription_coordinator.h"
#include "tray/tray.h"

namespace tivok::testing {

class DictationFixture : public AudioFixture {
 protected:
  struct Event {
    std::string name;
    nlohmann::json payload;
  };

  // The microphone plays `source` (then silence); `settings` adjusts the defaults of the test.
  void start(std::vector<float> source, const std::function<void(AppSettings&)>& settings) {
    // The application's log, shown when the test fails: what the coordinator and the recorder did.
    if (log_output < 0)
      log_output = fw::log::add_output([this](const fw::log::Record&, const std::string& line) {
        {
          std::lock_guard lock(log_mu);
          log_lines.push_back(line);
        }
        log_cv.notify_all();
      });
    host->set_default_input(host->add_device(FakeDevice{.name = "Scripted mic",
                                                        .default_config = {1, 16000, {}, SampleFormat::F32},
                                                        .source = std::move(source),
                                                        .block_frames = 160}));
    set_settings([&](AppSettings& s) {
      s.shortcut_activation = ShortcutActivation::Toggle;
      s.custom_words.clear();
      s.paste_method = PasteMethod::Direct;
      s.paste_delay_ms = 0;
      s.paste_delay_after_ms = 0;
      s.reliable_paste = false;
      s.auto_submit = false;
      s.append_trailing_space = false;
      s.clipboard_handling = ClipboardHandling::DontModify;
      s.overlay_style = OverlayStyle::Minimal;
      s.smart_capitalization = false;
      settings(s);
    });
    board = std::make_shared<platform::FakePasteboard>();
    app.manage(std::make_shared<fw::Clipboard>(board));
    auto engine = std::make_unique<platform::FakeKeySynth>();
    synth = engine.get();
    ASSERT_TRUE(initialize_key_synthesis(app, [&engine]() -> fw::Result<std::unique_ptr<platform::KeySynth>> {
                  return std::unique_ptr<platform::KeySynth>(std::move(engine));
                }).ok());
    pipeline = std::make_unique<Pipeline>(app);
    history = HistoryManager::create(data_dir(), [this](const std::string& name, const nlohmann::json& payload) {
                app.emit(name, payload);
              }).value();
    app.manage(history);
    app.manage(std::make_shared<LocalLlm>(""));
    app.manage(std::make_shared<EditLlm>());
    frontmost = std::make_shared<platform::FakeFrontmostApp>();
    app.manage(std::make_shared<FrontmostAppService>(FrontmostAppService{frontmost}));
    app.events().subscribe_window("recording_overlay", [this](const std::string& name, const nlohmann::json& p) {
      if (name == "mic-level") return;
      {
        std::lock_guard lock(events_mu);
        events.push_back({name, p});
      }
      events_cv.notify_all();
    });
    // The recorder feeds the live preview, as at start-up.
    AudioManagerOptions audio = options();
    audio.live_stream_tap = std::make_shared<LiveStreamTap>();
    audio.live_stream_tap->set([this, feed = pipeline->transcription->stream_feed](std::span<const float> frame) {
      // What the live preview receives, as send_audio passes it on.
      if (!feed->enabled.load(std::memory_order_acquire)) return;
      std::lock_guard lock(feed->mu);
      if (!feed->sender) return;
      {
        std::lock_guard kept(streamed_mu);
        streamed.insert(streamed.end(), frame.begin(), frame.end());
      }
      feed->sender->send(StreamMessage::audio(std::vector<float>(frame.begin(), frame.end())));
    });
    make(std::move(audio));
    app.manage(std::make_shared<TranscriptionCoordinator>(channel));
    install_actions();
    coordinator = std::thread([this] { coordinator_loop(channel, app); });
    loop = std::thread([this] { app.main_loop().run(); });
  }
  // The microphone plays three seconds of a tone and the test family's model "tiny" says
  // "Hello world.".
  void start_with_tiny_model(const std::function<void(AppSettings&)>& more) {
    std::vector<float> tone(16000 * 3);
    for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.3f * std::sin(static_cast<float>(i) * 0.05f);
    start(std::move(tone), [&](AppSettings& s) {
      s.selected_model = "tiny";
      s.chinese_script = ChineseScript::AsTranscribed;
      s.vad_enabled = false;
      more(s);
    });
    pipeline->write_model("tiny");
    vocrin_test::script().run_text = "Hello world.";
  }
  void TearDown() override {
    channel->close();
    if (coordinator.joinable()) coordinator.join();
    // The last dictation's task and helper threads end before the application goes.
    fw::runtime().wait_idle();
    if (manager) {
      manager->cancel_recording();
      manager->stop_microphone_stream();
    }
    while (!wait_for_dictation_threads(std::chrono::seconds(60))) {
    }
    // A model load the dictation began may still run on its own thread.
    fw::app_threads(app).stop_and_join();
    if (loop.joinable()) {
      app.main_loop().quit(0);
      loop.join();
    }
    AudioFixture::TearDown();
    if (log_output >= 0) fw::log::remove_output(log_output);
    if (HasFailure()) {
      std::lock_guard lock(log_mu);
      std::string all;
      for (const auto& l : log_lines) all += l + "\n";
      std::cout << "The application's log:\n" << all << std::flush;
    }
  }

  std::filesystem::path data_dir() const { return pipeline->dir.path / "data"; }

  bool wait_recording(bool on) {
    for (int i = 0; i < 3000; ++i) {
      if (manager->recording_active.load() == on) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Waits until a log line holds `text`; as generous as wait_event.
  bool wait_logged(const std::string& text) {
    std::unique_lock lock(log_mu);
    return log_cv.wait_for(lock, std::chrono::seconds(120), [&] {
      for (const auto& l : log_lines)
        if (l.find(text) != std::string::npos) return true;
      return false;
    });
  }
  // Waits until `name` was heard `count` times; the wait is generous, it ends with the event.
  bool wait_event(const std::string& name, size_t count = 1) {
    std::unique_lock lock(events_mu);
    return events_cv.wait_for(lock, std::chrono::seconds(120), [&] { return count_locked(name) >= count; });
  }
  size_t count(const std::string& name) {
    std::lock_guard lock(events_mu);
    return count_locked(name);
  }
  std::vector<std::string> names() {
    std::lock_guard lock(events_mu);
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.name);
    return out;
  }
  std::vector<nlohmann::json> payloads(const std::string& name) {
    std::lock_guard lock(events_mu);
    std::vector<nlohmann::json> out;
    for (const auto& e : events)
      if (e.name == name) out.push_back(e.payload);
    return out;
  }
  // Waits until every task posted so far to the main loop has run.
  void drain_main() {
    std::promise<void> done;
    app.run_on_main_thread([&done] { done.set_value(); });
    done.get_future().wait();
  }
  // What the paste engine typed, read on the main thread that types.
  std::vector<std::string> typed() {
    std::promise<std::vector<std::string>> out;
    app.run_on_main_thread([&] { out.set_value(synth->typed); });
    return out.get_future().get();
  }
  // A tap of the binding's shortcut. A press within 30 ms of the one before is taken for a bounce,
  // so a tap right after another waits that long, as a hand would.
  void tap(const std::string& binding) {
    std::this_thread::sleep_until(last_press + std::chrono::milliseconds(60));
    handle_shortcut_event(app, binding, "ctrl+space", true);
    last_press = std::chrono::steady_clock::now();
    handle_shortcut_event(app, binding, "ctrl+space", false);
  }
  // One dictation of the binding: a tap, some speech, a tap again (toggle).
  void dictate(const std::string& binding, std::chrono::milliseconds speech) {
    tap(binding);
    ASSERT_TRUE(wait_recording(true));
    std::this_thread::sleep_for(speech);
    tap(binding);
  }
  std::vector<std::filesystem::path> recordings() {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(history->recordings_dir())) out.push_back(e.path());
    return out;
  }

  std::chrono::steady_clock::time_point last_press{};
  std::unique_ptr<Pipeline> pipeline;
  std::shared_ptr<HistoryManager> history;
  std::shared_ptr<platform::FakePasteboard> board;
  platform::FakeKeySynth* synth = nullptr;
  std::shared_ptr<platform::FakeFrontmostApp> frontmost;
  std::shared_ptr<CoordinatorChannel> channel = std::make_shared<CoordinatorChannel>();
  std::thread coordinator, loop;
  std::mutex events_mu;
  // The samples the live preview was sent, in order.
  std::mutex streamed_mu;
  std::vector<float> streamed;
  std::condition_variable events_cv;
  std::vector<Event> events;
  int log_output = -1;
  std::mutex log_mu;
  std::condition_variable log_cv;
  std::vector<std::string> log_lines;

 private:
  size_t count_locked(const std::string& name) {
    size_t n = 0;
    for (const auto& e : events) n += e.name == name;
    return n;
  }
};

}  // namespace tivok::testing
