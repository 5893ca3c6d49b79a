#pragma once
// An application with settings in a temporary folder, a fake clipboard, primary selection and
// focused application, a fake key-synthesis engine, and its main loop running on a thread of its
// own ("the main thread" of the tests).
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "clipboard_snapshot.h"
#include "input/frontmost_target.h"
#include "fw/app.h"
#include "fw/clipboard.h"
#include "fw/kv_store.h"
#include "input/key_synth_handle.h"
#include "platform/credentials.h"
#include "platform/frontmost_app.h"
#include "platform/key_synth.h"
#include "platform/pasteboard.h"
#include "settings/store.h"

namespace tivok::testing {

using platform::KeyDirection;
using platform::SynthKey;
using Name = platform::SynthKey::Name;
using Event = platform::FakeKeySynth::Event;

inline Event ev(Name n, KeyDirection d) { return {SynthKey::named(n), d}; }
inline Event raw(uint16_t code, KeyDirection d) { return {SynthKey::raw(code), d}; }

// Collects the log lines whose message contains "[reliable-paste]" or any text a test asks for.
class LogCapture {
 public:
  LogCapture() {
    id_ = fw::log::add_output([this](const fw::log::Record& r, const std::string&) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(r.message);
      cv_.notify_all();
    });
  }
  ~LogCapture() { fw::log::remove_output(id_); }
  bool contains(const std::string& part) {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  // Waits until `count` lines holding one of `parts` arrived (the bound only stops a broken test).
  bool wait_for(const std::vector<std::string>& parts, size_t count = 1) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] {
      size_t n = 0;
      for (const auto& l : lines_)
        for (const auto& p : parts)
          if (l.find(p) != std::string::npos) {
            ++n;
            break;
          }
      return n >= count;
    });
  }

 private:
  int id_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

class PasteFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir = std::filesystem::temp_directory_path() /
          ("tivok-paste-" + std::string(info->test_suite_name()) + "-" + info->name() + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    app.manage(std::make_shared<SettingsBackend>(fw::KvStore::open(dir / "settings_store.json").value(),
                                                 platform::make_memory_credential_store()));
    board = std::make_shared<platform::FakePasteboard>();
    app.manage(std::make_shared<fw::Clipboard>(board));
    primary = std::make_shared<platform::FakePasteboard>();
    app.manage(std::make_shared<PrimarySelection>(PrimarySelection{primary}));
    frontmost = std::make_shared<platform::FakeFrontmostApp>();
    app.manage(std::make_shared<FrontmostAppService>(FrontmostAppService{frontmost}));
    set_settings([](AppSettings& s) {
      s.paste_delay_ms = 0;
      s.paste_delay_after_ms = 0;
      s.reliable_paste = false;
      s.auto_submit = false;
      s.append_trailing_space = false;
      s.clipboard_handling = ClipboardHandling::DontModify;
    });
    loop = std::thread([this] { app.main_loop().run(); });
  }
  void TearDown() override {
    app.main_loop().quit(0);
    loop.join();
    fw::KvStore::flush_all();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // Creates the key-synthesis handle around a fake engine the test keeps a pointer to.
  platform::FakeKeySynth& install_engine() {
    auto engine = std::make_unique<platform::FakeKeySynth>();
    synth = engine.get();
    auto r = initialize_key_synthesis(app, [&engine]() -> fw::Result<std::unique_ptr<platform::KeySynth>> {
      return std::unique_ptr<platform::KeySynth>(std::move(engine));
    });
    EXPECT_TRUE(r.ok());
    return *synth;
  }

  void set_settings(const std::function<void(AppSettings&)>& change) {
    ASSERT_TRUE(settings_backend(&app).update(change).ok());
  }

  // Runs `f` on the main loop and waits for its value.
  template <class F>
  auto on_main(F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto fut = task.get_future();
    app.run_on_main_thread([&task] { task(); });
    return fut.get();
  }

  // Waits until every task posted so far to the main loop has run.
  void drain_main() {
    on_main([] { return 0; });
  }

  std::filesystem::path dir;
  fw::App app;
  std::shared_ptr<platform::FakePasteboard> board;
  std::shared_ptr<platform::FakePasteboard> primary;
  std::shared_ptr<platform::FakeFrontmostApp> frontmost;
  platform::FakeKeySynth* synth = nullptr;
  std::thread loop;
};

}  // namespace tivok::testing
