#pragma once
// An application with its own settings store, the resource folder of the source tree, the tray
// state and a fake tray icon; the main loop runs when a test asks for it.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "fw/app.h"
#include "fw/kv_store.h"
#include "platform/credentials.h"
#include "platform/tray.h"
#include "settings/store.h"
#include "support/temp_dir.h"
#include "tray/tray.h"
#include "utils/resources.h"

namespace tivok::test {

class TrayFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    app.manage(std::make_shared<SettingsBackend>(fw::KvStore::open(dir.path / "settings_store.json").value(),
                                                 platform::make_memory_credential_store()));
    app.manage(std::make_shared<ResourceDir>(ResourceDir{TIVOK_SOURCE_DIR}));
    log_id = fw::log::add_output([this](const fw::log::Record& r, const std::string&) {
      std::lock_guard lock(log_mu);
      lines.emplace_back(r.message);
    });
  }
  void TearDown() override { fw::log::remove_output(log_id); }

  // The tray state and a fake icon, as the start-up registers them.
  platform::FakeTray& add_tray_icon() {
    tray_state(app);
    auto icon = std::make_shared<TrayIcon>();
    auto fake = std::make_unique<platform::FakeTray>();
    platform::FakeTray& ref = *fake;
    icon->tray = std::move(fake);
    app.manage(icon);
    return ref;
  }

  void change(const std::function<void(AppSettings&)>& f) { ASSERT_TRUE(settings_backend(&app).update(f).ok()); }

  // Runs every task queued on the main loop so far, then returns.
  void drain_main_loop() {
    app.run_on_main_thread([this] { app.main_loop().quit(0); });
    app.main_loop().run();
  }

  size_t count_logged(const std::string& text) {
    std::lock_guard lock(log_mu);
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), text));
  }
  bool logged_prefix(const std::string& prefix) {
    std::lock_guard lock(log_mu);
    for (const auto& l : lines)
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  }

  TempDir dir;
  fw::App app;
  int log_id = 0;
  std::mutex log_mu;
  std::vector<std::string> lines;
};

}  // namespace tivok::test
