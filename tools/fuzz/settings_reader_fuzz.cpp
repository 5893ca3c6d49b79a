// libFuzzer harness for the settings reader: every input becomes the store file, which is opened
// and loaded as at start-up (parse, salvage, migrations, write-back). The loaded record must read
// back from its own store form unchanged.
// Built and run by tools/fuzz/run_settings_fuzz.sh, not by the normal build.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/log.h"
#include "settings/store.h"

namespace {

const std::filesystem::path& scratch() {
  static const std::filesystem::path dir = [] {
    std::filesystem::path d = std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
    d /= "settings_fuzz_" + std::to_string(getpid());
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool init = (fw::log::clear_outputs(), true);
  (void)init;
  std::error_code ec;
  std::filesystem::remove_all(scratch(), ec);
  std::filesystem::create_directories(scratch(), ec);
  const auto file = scratch() / "settings_store.json";
  if (FILE* f = std::fopen(file.c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  } else {
    return 0;
  }
  auto store = fw::KvStore::open(file);
  if (!store) std::abort();  // a regular file always opens
  tivok::SettingsBackend backend(*store, platform::make_memory_credential_store(), std::chrono::milliseconds(0));
  tivok::AppSettings s = backend.load();
  auto again = tivok::AppSettings::from_json(s.to_json());
  if (!again) std::abort();
  tivok::AppSettings expected = s;
  for (auto& [id, key] : expected.post_process_api_keys.keys) key.clear();  // the store form blanks keys
  if (!(*again == expected)) std::abort();
  return 0;
}
