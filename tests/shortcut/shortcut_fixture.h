#pragma once
// An application with settings in a temporary folder, the fake key-event source installed for the
// process, the coordinator's channel to read what the shortcut handler sends, and the log kept.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "../kelvo_keys/fake_keyboard.h"
#include "actions.h"
#include "support/temp_dir.h"
#include "base/log.h"
#include "fw/app.h"
#include "fw/kv_store.h"
#include "platform/credentials.h"
#include "settings/store.h"
#include "transcription_coordinator.h"

namespace tivok::test {

struct ShortcutFixture : ::testing::Test {
  TempDir dir;
  fw::App app;
  std::shared_ptr<platform::keys::FakeKeyEventSource> src = std::make_shared<platform::keys::FakeKeyEventSource>();
  kelvo::testing::FakeKeyboard kb{src};
  std::shared_ptr<CoordinatorChannel> coordinator = std::make_shared<CoordinatorChannel>();
  std::mutex log_mu;
  std::vector<std::string> log_lines;
  int log_id = -1;

  void SetUp() override {
    platform::keys::set_key_event_source(src);
    app.manage(std::make_shared<SettingsBackend>(fw::KvStore::open(dir.path / "settings_store.json").value(),
                                                 platform::make_memory_credential_store()));
    app.manage(std::make_shared<TranscriptionCoordinator>(coordinator));
    install_actions();  // the back ends hand their events to the action table
    log_id = fw::log::add_output([this](const fw::log::Record& r, const std::string&) {
      std::lock_guard lock(log_mu);
      log_lines.emplace_back(r.message);
    });
  }
  void TearDown() override {
    fw::log::remove_output(log_id);
    platform::keys::set_key_event_source(nullptr);
  }

  void store(const std::function<void(AppSettings&)>& change) {
    ASSERT_TRUE(settings_backend(&app).update(change).ok());
  }
  void bind(const std::string& id, const std::string& chord) {
    store([&](AppSettings& s) { s.bindings[id].current_binding = chord; });
  }
  bool logged(const std::string& line) {
    std::lock_guard lock(log_mu);
    return std::find(log_lines.begin(), log_lines.end(), line) != log_lines.end();
  }
  size_t count_logged(const std::string& line) {
    std::lock_guard lock(log_mu);
    return std::count(log_lines.begin(), log_lines.end(), line);
  }

  // The next input the shortcut handler gave the coordinator.
  std::optional<CoordinatorInput> next_input() {
    auto m = coordinator->recv_for(std::chrono::seconds(30));
    if (!m) return std::nullopt;
    if (auto* in = std::get_if<CoordinatorInput>(&*m)) return *in;
    return std::nullopt;
  }
  // Every input so far: the handler runs on the manager thread, so a marker binding (F20 on
  // `handsfree`) is tapped and everything before its press is what came earlier.
  std::vector<std::pair<std::string, bool>> inputs_until_marker() {
    kb.tap("F20");
    std::vector<std::pair<std::string, bool>> out;
    while (auto in = next_input()) {
      if (in->binding_id == "handsfree") {
        if (!in->pressed) return out;
        continue;
      }
      out.emplace_back(in->binding_id, in->pressed);
    }
    ADD_FAILURE() << "the marker never arrived";
    return out;
  }
};

}  // namespace tivok::test
