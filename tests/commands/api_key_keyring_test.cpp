// The API key command against a real Secret Service (run inside tests/scripts/with_keyring.sh).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/log.h"
#include "commands/providers.h"
#include "settings/store.h"

namespace {

using namespace tivok;
namespace fs = std::filesystem;

TEST(KeyringCommand, AnApiKeySetByTheInterfaceReachesOnlyTheSecretService) {
  fs::path dir = fs::temp_directory_path() / ("tivok-keyring-cmd-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string logged;
  int out = fw::log::add_output([&](const fw::log::Record&, const std::string& line) { logged += line + "\n"; });
  const std::string secret = "sk-command-keyring-5150";
  {
    fw::App app;
    auto store = fw::KvStore::open(dir / "settings_store.json").value();
    app.manage(std::make_shared<SettingsBackend>(store, platform::make_secret_service_store("Tivok Derizur Test")));
    register_provider_commands(app);
    auto a = app.commands().call(app, "change_post_process_api_key_setting",
                                 {{"providerId", "anthropic"}, {"apiKey", secret}}, "main");
    ASSERT_TRUE(a.ok) << a.text;
    ASSERT_TRUE(store->flush().ok());
  }
  std::ifstream in(dir / "settings_store.json", std::ios::binary);
  const std::string file((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(file.find("anthropic"), std::string::npos) << "the record was saved";
  EXPECT_EQ(file.find(secret), std::string::npos);
  auto store = fw::KvStore::open(dir / "settings_store.json").value();
  SettingsBackend again(store, platform::make_secret_service_store("Tivok Derizur Test"));
  EXPECT_EQ(again.load().post_process_api_keys.keys.at("anthropic"), secret);
  fw::log::remove_output(out);
  EXPECT_EQ(logged.find(secret), std::string::npos);
  fs::remove_all(dir);
}

}  // namespace
