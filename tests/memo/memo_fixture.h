#pragma once
// An application for voice memos: settings and a data folder of its own, the test-only speech
// family behind the transcription manager, a fake microphone that hears a scripted signal, the
// real recording manager and the memo commands. The memo record is process-wide: every test leaves
// it idle.
#include <gtest/gtest.h>

#include "actions.h"
#include "utils/dictation_threads.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "commands/memo.h"
#include "formatter/local_llm.h"
#include "fw/app_threads.h"
#include "managers/audio/recording_manager.h"
#include "pipeline_fixture.h"
#include "platform/fake_audio.h"
#include "support/temp_dir.h"
#include "tivok/files/segment.h"
#include "tivok/memo.h"
#include "tivok/memo_live_sink.h"
#include "tivok/memo_state.h"
#include "tray/tray.h"

namespace tivok::testing {

using nlohmann::json;
using namespace std::chrono_literals;

// `secs` of a 300 Hz tone at `level`, or of silence at level 0.
inline std::vector<float> tone(double secs, float level) {
  std::vector<float> v(static_cast<size_t>(secs * 16000));
  for (size_t i = 0; i < v.size(); ++i) v[i] = level * static_cast<float>(std::sin(2 * M_PI * 300.0 * i / 16000.0));
  return v;
}
inline std::vector<float> join(std::initializer_list<std::vector<float>> parts) {
  std::vector<float> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Polls until the condition holds; the limit only ends a test that would otherwise hang.
inline bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit = 120s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class MemoFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("XDG_DATA_HOME", (dir.path / "xdg").c_str(), 1);
    app.manage(std::make_shared<SettingsBackend>(fw::KvStore::open(dir.path / "settings_store.json").value(),
                                                 platform::make_memory_credential_store()));
    app.manage(std::make_shared<LocalLlm>());
    pipeline = std::make_unique<Pipeline>(app);
    pipeline->write_model("tiny");
    settings([](AppSettings& s) {
      s.selected_model = "tiny";
      s.format_mode = FormatMode::Verbatim;
      s.vad_backend = VadBackend::Earshot;
      s.extra_recording_buffer_ms = 0;
    });
    vocrin_test::script().run_text = " hello world ";
    register_memo_commands(app);
    tray_state(app);  // as the start-up creates it
    // The record is process-wide: the length of an earlier test's memo is forgotten.
    std::lock_guard lock(MEMO_STATE().mu);
    MEMO_STATE().state.secs = 0;
  }
  void TearDown() override {
    memo::cancel_memo(app);
    EXPECT_TRUE(eventually([] { return phase() != MemoPhase::Transcribing; }));
    memo::dismiss_memo();
    (void)memo::take_memo_result();
    if (audio) {
      audio->cancel_recording();
      audio->stop_microphone_stream();
    }
    // The memo's threads (watchdog, live transcriber, worker) end before the application goes.
    EXPECT_TRUE(wait_for_dictation_threads(std::chrono::seconds(120)));
    fw::app_threads(app).stop_and_join();
    files::TRANSCRIBE_BUSY().store(false);
    platform::audio::set_host(nullptr);
    fw::KvStore::flush_all();
  }

  void settings(const std::function<void(AppSettings&)>& change) {
    ASSERT_TRUE(settings_backend(&app).update(change).ok());
  }

  // The recording manager over a fake microphone hearing `source` (then silence) at `speed`.
  void microphone(std::vector<float> source, double speed = 4.0) {
    host = std::make_shared<platform::audio::FakeHost>();
    mic = host->add_device(platform::audio::FakeDevice{.name = "Memo microphone",
                                                       .default_config = {1, 16000, {}, platform::audio::SampleFormat::F32},
                                                       .source = std::move(source),
                                                       .block_frames = 160,
                                                       .speed = speed});
    host->set_default_input(mic);
    platform::audio::set_host(host);
    AudioManagerOptions o;
    o.recorder_env.resource_dir = "/nonexistent";
    o.recorder_env.data_dir = journal_dir();
    o.recorder_env.open_timeout = 10s;
    o.pactl = "/bin/true";
    o.lid_dir = dir.path / "no-lid";
    audio = AudioRecordingManager::create(app, std::move(o));
    app.manage(audio);
  }

  fw::Answer call(const std::string& command, const json& args = json::object()) {
    return app.commands().call(app, command, args);
  }
  json status() {
    auto a = call("memo_status");
    EXPECT_TRUE(a.ok) << a.text;
    return a.value();
  }
  static MemoPhase phase() {
    std::lock_guard lock(MEMO_STATE().mu);
    return MEMO_STATE().state.phase;
  }
  static uint64_t start_count() {
    std::lock_guard lock(MEMO_STATE().mu);
    return MEMO_STATE().state.start_count;
  }
  static std::optional<std::filesystem::path> kept_audio() {
    std::lock_guard lock(MEMO_STATE().mu);
    return MEMO_STATE().state.kept_audio;
  }
  std::filesystem::path journal_dir() const { return dir.path / "journal"; }
  std::filesystem::path memos_dir() const { return dir.path / "xdg" / "app.tivok.derizur" / "memos"; }
  size_t memo_files() const {
    std::error_code ec;
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(memos_dir(), ec); !ec && it != std::filesystem::directory_iterator();
         ++it)
      ++n;
    return n;
  }
  // Waits until the memo is no longer transcribing; true when it ended in `want`.
  bool finishes_as(MemoPhase want) {
    const bool ended = eventually([] { return phase() == MemoPhase::Done || phase() == MemoPhase::Failed; });
    return ended && phase() == want;
  }

  test::TempDir dir;
  fw::App app;
  std::unique_ptr<Pipeline> pipeline;
  std::shared_ptr<platform::audio::FakeHost> host;
  platform::audio::DeviceId mic{};
  std::shared_ptr<AudioRecordingManager> audio;
};

}  // namespace tivok::testing
