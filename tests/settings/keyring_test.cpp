// The settings' API keys against a real Secret Service (run inside tests/scripts/with_keyring.sh).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/log.h"
#include "settings/store.h"

namespace {

using namespace tivok;
namespace fs = std::filesystem;

// Reads in binary so that no byte is translated before the search for the key; a file that cannot
// be opened gives an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Keyring, KeysGoToTheSecretServiceAndNeverToTheFileOrLog) {
  // The process id keeps two runs on one machine out of each other's directory.
  fs::path dir = fs::temp_directory_path() / ("tivok-keyring-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string logged;
  // Attached before the first backend exists, so the lines logged while it loads and saves are
  // searched as well.
  int out = fw::log::add_output([&](const fw::log::Record&, const std::string& line) { logged += line + "\n"; });
  const std::string secret = "sk-keyring-test-4711";
  {
    auto store = fw::KvStore::open(dir / "settings_store.json").value();
    SettingsBackend b(store, platform::make_secret_service_store("Tivok Derizur Test"));
    AppSettings s = b.load();
    s.post_process_api_keys.keys["openai"] = secret;
    auto r = b.save(s);
    ASSERT_TRUE(r.ok()) << r.error();
    // Writes the pending record now, so the search below reads the file as the save left it.
    ASSERT_TRUE(store->flush().ok());
  }
  EXPECT_EQ(read_file(dir / "settings_store.json").find(secret), std::string::npos);
  // A new backend has an empty cache, so the key comes from the keyring itself.
  auto store = fw::KvStore::open(dir / "settings_store.json").value();
  SettingsBackend again(store, platform::make_secret_service_store("Tivok Derizur Test"));
  // The expected key can appear here without being in the file, which the search above has shown.
  EXPECT_EQ(again.load().post_process_api_keys.keys.at("openai"), secret);
  fw::log::remove_output(out);
  EXPECT_EQ(logged.find(secret), std::string::npos);
  fs::remove_all(dir);
}

}  // namespace
