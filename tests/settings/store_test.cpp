/*
 * Exercises loading, repairing, migrating and saving the settings record, whose API keys belong in
 * a credential store and not in the JSON file. Most tests write a record into a scratch directory,
 * open a backend on it, load or change it, and compare the returned settings with the store's
 * copy, the file, the credentials and the captured log. A load that writes back changes the store
 * first and the disk later, so such tests flush before they read the file. Smaller tables cover
 * dictionary entries, portable mode and the updater switch.
 */
#include "settings/store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "settings/data_dir.h"
#include "settings/defaults.h"
#include "settings/read_without_keys.h"
#include "support/held_credentials.h"

namespace {

using namespace tivok;
using nlohmann::json;
namespace fs = std::filesystem;

// Returns the raw bytes, so a backup can be compared exactly and a search for a key covers the
// whole file.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Collects log lines for as long as it lives. The registered callback holds this object's address,
// so it must stay where it was built until the destructor removes the callback; a copy would
// receive nothing and would remove the same id a second time.
struct LogCapture {
  std::vector<std::pair<fw::log::Level, std::string>> lines;
  int id;
  LogCapture() {
    id = fw::log::add_output([this](const fw::log::Record& r, const std::string&) {
      // The message is copied into a string of its own, so it can be compared after the callback
      // has returned.
      lines.emplace_back(r.level, std::string(r.message));
    });
  }
  ~LogCapture() { fw::log::remove_output(id); }
  // Compares whole messages, so a line that merely contains the text is not counted. Tests rely on
  // the exact number to show that a warning came once and was not repeated.
  size_t count(const std::string& msg) const {
    return std::count_if(lines.begin(), lines.end(), [&](const auto& l) { return l.second == msg; });
  }
};

class Store : public ::testing::Test {
 protected:
  // The path joins the process id and the test name, as in tivok-store-1234-Migrations, so tests
  // run in parallel processes do not share files. Removing it first clears what an aborted run
  // with the same id may have left.
  void SetUp() override {
    dir = fs::temp_directory_path() / ("tivok-store-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  // The backend is released while the directory still exists, so the fixture's hold on the store
  // ends before the files under it disappear.
  void TearDown() override {
    backend.reset();
    fs::remove_all(dir);
  }
  // A backend on the store file, holding `stored` under "settings" (when given).
  SettingsBackend& open(std::optional<json> stored = std::nullopt, bool credentials_available = true) {
    // Without a record the directory is left as it is, which lets a test put its own broken or
    // copied file there first. A JSON null still counts as a given record. The temporary stream
    // closes at the end of the statement, so the text is complete before the store opens it.
    if (stored) {
      std::ofstream(dir / "settings_store.json") << json{{"settings", *stored}}.dump();
    }
    // With false, the credential store answers as unavailable, which stands for a session without
    // a keyring.
    credentials = platform::make_memory_credential_store(credentials_available);
    backend = std::make_unique<SettingsBackend>(fw::KvStore::open(dir / "settings_store.json").value(), credentials);
    return *backend;
  }
  // A stored object as the current build writes it.
  static json current() { return get_default_settings().to_json(); }

  fs::path dir;
  // Shared with the backend, so a test can seed items before a load and look at them after a save
  // without going through the backend.
  std::shared_ptr<platform::CredentialStore> credentials;
  std::unique_ptr<SettingsBackend> backend;
};

TEST_F(Store, FirstStartStoresTheDefaults) {
  auto& b = open();
  AppSettings s = b.load();
  EXPECT_EQ(s, get_default_settings());
  // The load has put the defaults into the store, but the file may lag behind until a flush.
  ASSERT_TRUE(b.store().flush().ok());
  auto doc = json::parse(read_file(dir / "settings_store.json"));
  ASSERT_EQ(doc.size(), 1u);
  EXPECT_EQ(doc["settings"]["settings_schema_version"], 4);
  // Matches the line break and the indentation together, so a compact dump of the same data would
  // fail.
  EXPECT_NE(read_file(dir / "settings_store.json").find("\n  \"settings\": {"), std::string::npos)
      << "pretty-printed with two spaces";
}

TEST_F(Store, MissingBindingsAreAdded) {
  json raw = current();
  // Two of the eight bindings are taken out and a third is changed. Filling the gaps must bring
  // the count back to eight without resetting the changed chord.
  raw["bindings"].erase("memo");
  raw["bindings"].erase("cancel");
  raw["bindings"]["transcribe"]["current_binding"] = "ctrl+space";
  LogCapture log;
  AppSettings s = open(raw).load();
  EXPECT_EQ(s.bindings.size(), 8u);
  EXPECT_EQ(s.bindings.at("transcribe").current_binding, "ctrl+space") << "existing bindings are kept";
  EXPECT_EQ(log.count("Adding missing binding: memo"), 1u);
  EXPECT_EQ(log.count("Adding missing binding: cancel"), 1u);
  // Looks at the store's copy and not the returned settings, since a repair kept in memory alone
  // would have to be repeated at the next start.
  EXPECT_EQ(backend->store().get("settings")->at("bindings").size(), 8u) << "written back";
}

TEST_F(Store, InvalidFieldIsDroppedAndTheRestKept) {
  json raw = current();
  // A negative limit is refused and becomes the default 200. The two valid edits beside it show
  // that one bad field does not cost the user the rest of the record.
  raw["history_limit"] = -5;
  raw["selected_model"] = "whisper-tiny";
  raw["theme"] = "dark";
  LogCapture log;
  AppSettings s = open(raw).load();
  EXPECT_EQ(s.history_limit, 200u);
  EXPECT_EQ(s.selected_model, "whisper-tiny");
  EXPECT_EQ(s.theme, Theme::Dark);
  EXPECT_EQ(log.count("Dropping invalid settings field 'history_limit', keeping its default"), 1u);
  EXPECT_EQ(backend->store().get("settings")->at("history_limit"), 200) << "the repaired record is written back";
}

TEST_F(Store, NonObjectFallsBackToDefaults) {
  // A string, a null and an array all parse as JSON but are no record, so they pass the store's
  // parser and have to be caught by the settings reader.
  for (json raw : {json("text"), json(nullptr), json::array({1})}) {
    LogCapture log;
    AppSettings s = open(raw).load();
    EXPECT_EQ(log.count("Stored settings are not a JSON object; falling back to defaults"), 1u) << raw.dump();
    EXPECT_EQ(s.bindings.size(), 8u);
    // The unusable value has been replaced in the store by an object, so the next load would not
    // fall back again.
    EXPECT_TRUE(backend->store().get("settings")->is_object());
    // Dropped before its file is deleted, because an open on a path that is still held gives back
    // the same store and not the new file's content.
    backend.reset();
    fs::remove(dir / "settings_store.json");
  }
}

// Runs each migration on its own: a case edits a current record into an older shape, loads it and
// checks the fields which that shape affects.
TEST_F(Store, Migrations) {
  struct Case {
    std::function<void(json&)> edit;
    std::function<void(const AppSettings&)> check;
    const char* what;
  };
  // Each record starts at schema 4, so a case that needs an older schema sets the version itself.
  // The other migrations are set off by a missing field or an old value, whatever the version
  // says.
  const Case cases[] = {
      {[](json& r) { r.erase("shortcut_activation"); r["push_to_talk"] = true; },
       [](const AppSettings& s) { EXPECT_EQ(s.shortcut_activation, ShortcutActivation::PushToTalk); }, "ptt true"},
      {[](json& r) { r.erase("shortcut_activation"); r["push_to_talk"] = false; },
       [](const AppSettings& s) { EXPECT_EQ(s.shortcut_activation, ShortcutActivation::Toggle); }, "ptt false"},
      {[](json& r) { r.erase("shortcut_activation"); },
       [](const AppSettings& s) { EXPECT_EQ(s.shortcut_activation, ShortcutActivation::HoldOrToggle); }, "no ptt"},
      {[](json& r) { r.erase("chinese_script"); r["selected_language"] = "zh-Hant"; },
       [](const AppSettings& s) {
         // The old language code carried two facts. zh-Hant is split into the traditional script
         // and the plain language zh.
         EXPECT_EQ(s.chinese_script, ChineseScript::Traditional);
         EXPECT_EQ(s.selected_language, "zh");
       }, "zh-Hant"},
      {[](json& r) {
         r["settings_schema_version"] = 2;
         r["reliable_paste"] = false;
         r["vocrin_gpu_device"] = "cuda:0";
         // Seven words go in and four come out in their old order: "end.Next", "a,b" and "why?"
         // are dropped as junk, while the dots in "e.g.", "Mr. Smith" and "node.js" are accepted.
         r["custom_words"] = {"e.g.", "Mr. Smith", "node.js", "end.Next", "a,b", "why?", "Tivok"};
       },
       [](const AppSettings& s) {
         // Coming from schema 2 the stored false is turned into true. The next case stores the
         // same false at schema 4 and keeps it, so the version decides whether it counts as the
         // user's choice.
         EXPECT_TRUE(s.reliable_paste);
         EXPECT_EQ(s.vocrin_gpu_device, "cuda:0");
         EXPECT_EQ(s.custom_words, (Strings{"e.g.", "Mr. Smith", "node.js", "Tivok"}));
         EXPECT_EQ(s.settings_schema_version, 4u);
       }, "schema 2"},
      {[](json& r) { r["reliable_paste"] = false; },
       [](const AppSettings& s) { EXPECT_FALSE(s.reliable_paste); }, "schema 4 keeps the user's choice"},
      {[](json& r) { r["settings_schema_version"] = 0; r["vocrin_gpu_device"] = 2; r["vocrin_accelerator"] = "cpu"; },
       [](const AppSettings& s) {
         // A device stored as the number 2 is discarded, unlike the text "cuda:0" above, and the
         // accelerator goes back to automatic with it, even though the record said cpu.
         EXPECT_EQ(s.vocrin_accelerator, VocrinAcceleratorSetting::Auto);
         EXPECT_FALSE(s.vocrin_gpu_device);
       }, "schema 0 device index"},
      {[](json& r) { r["vocrin_accelerator"] = "gpu"; r["vocrin_gpu_device"] = nullptr; },
       [](const AppSettings& s) { EXPECT_EQ(s.vocrin_accelerator, VocrinAcceleratorSetting::Auto); }, "gpu, no device"},
      {[](json& r) { r.erase("overlay_style"); r["overlay_position"] = "none"; },
       [](const AppSettings& s) {
         // "none" used to be a position. It becomes the style None, and the position takes Bottom
         // so that it still holds a valid place.
         EXPECT_EQ(s.overlay_style, OverlayStyle::None);
         EXPECT_EQ(s.overlay_position, OverlayPosition::Bottom);
       }, "overlay none"},
      {[](json& r) { r.erase("overlay_style"); r["overlay_position"] = "top"; },
       [](const AppSettings& s) { EXPECT_EQ(s.overlay_style, OverlayStyle::Live); }, "overlay top"},
      {[](json& r) { r.erase("onboarding_completed"); r["selected_model"] = "m"; },
       [](const AppSettings& s) { EXPECT_TRUE(s.onboarding_completed); }, "onboarding with model"},
      {[](json& r) { r.erase("onboarding_completed"); r["selected_model"] = ""; },
       [](const AppSettings& s) { EXPECT_FALSE(s.onboarding_completed); }, "onboarding without model"},
      {[](json& r) { r.erase("whats_new_last_seen_version"); },
       [](const AppSettings& s) { EXPECT_EQ(s.whats_new_last_seen_version, ""); }, "whats new"},
  };
  for (const auto& c : cases) {
    // Names the case in every failure, since the checks run inside lambdas whose line alone would
    // not tell which edit was loaded.
    SCOPED_TRACE(c.what);
    json raw = current();
    c.edit(raw);
    c.check(open(raw).load());
    backend.reset();
    fs::remove(dir / "settings_store.json");
  }
}

TEST_F(Store, MigratedRecordIsWrittenOnlyOnce) {
  json raw = current();
  // One schema behind, so the first load has something to migrate and must write.
  raw["settings_schema_version"] = 3;
  auto& b = open(raw);
  b.load();
  // The count after the first load is the yardstick, as the test does not fix how many changes one
  // migration makes. Later loads must leave it unchanged; otherwise every start would rewrite the
  // file.
  uint64_t after_first = b.store().change_count();
  EXPECT_GE(after_first, 1u);
  b.load();
  b.load();
  EXPECT_EQ(b.store().change_count(), after_first);
}

TEST_F(Store, KeysLiveInTheCredentialStoreOnly) {
  json raw = current();
  // A key in clear text, as an older file may hold it. The load must return it, move it to the
  // credential store and take it out of the file.
  raw["post_process_api_keys"]["openai"] = "sk-in-clear-text";
  auto& b = open(raw);
  AppSettings s = b.load();
  EXPECT_EQ(s.post_process_api_keys.keys.at("openai"), "sk-in-clear-text");
  EXPECT_EQ(credentials->get("openai").value(), "sk-in-clear-text");
  ASSERT_TRUE(b.store().flush().ok());
  EXPECT_EQ(read_file(dir / "settings_store.json").find("sk-in-clear-text"), std::string::npos);

  // This key arrives through a save and not from the file, so it covers the other way into the
  // credential store.
  s.post_process_api_keys.keys["groq"] = "gsk-second";
  ASSERT_TRUE(b.save(s).ok());
  ASSERT_TRUE(b.store().flush().ok());
  EXPECT_EQ(read_file(dir / "settings_store.json").find("gsk-second"), std::string::npos);
  EXPECT_EQ(b.load().post_process_api_keys.keys.at("groq"), "gsk-second");
  s.post_process_api_keys.keys["groq"] = "";
  ASSERT_TRUE(b.save(s).ok());
  // The result and the optional inside it say different things: the call succeeded, and there is
  // no item. A failed call would not pass for a removed key.
  EXPECT_FALSE(credentials->get("groq").value().has_value()) << "an empty key removes the item";
}

TEST_F(Store, UnreachableCredentialStoreFailsTheSaveWithoutWritingTheKey) {
  auto& b = open(std::nullopt, /*credentials_available=*/false);
  LogCapture log;
  AppSettings s = b.load();
  // Loaded a second time only for the log: the failure must not be reported again.
  b.load();
  EXPECT_EQ(log.count("Could not read the API keys from the credential store: credential store: not available"), 1u)
      << "one warning, not one per provider and load";
  s.post_process_api_keys.keys["openai"] = "sk-nowhere";
  auto r = b.save(s);
  ASSERT_FALSE(r.ok());
  // The message has to name the provider so that the user knows which key was not stored, yet must
  // not carry the key, since errors end up in logs and on screen.
  EXPECT_NE(r.error().find("openai"), std::string::npos);
  EXPECT_EQ(r.error().find("sk-nowhere"), std::string::npos);
  // Forces out whatever the failed save may have left in the store, so a key waiting for a delayed
  // write would be found.
  ASSERT_TRUE(b.store().flush().ok());
  EXPECT_EQ(read_file(dir / "settings_store.json").find("sk-nowhere"), std::string::npos);
}

// Four threads append ten words each. If an update did not read, change and store as one step, two
// threads could start from the same list and one word would vanish, leaving fewer than 40.
TEST_F(Store, ConcurrentUpdatesAreNotLost) {
  auto& b = open();
  b.load();
  std::vector<std::thread> threads;
  // The thread number is captured by value because the loop goes on changing it while the threads
  // run; the backend is shared by reference.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&b, t] {
      for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(b.update([&](AppSettings& s) { s.custom_words.push_back(fmt::format("w{}-{}", t, i)); }).ok());
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(b.load().custom_words.size(), 40u);
}

TEST_F(Store, CorruptFileIsKeptAsBackup) {
  // Written by hand because open() would wrap a record in valid JSON; open() without an argument
  // then leaves this text in place.
  std::ofstream(dir / "settings_store.json") << "{ not json";
  LogCapture log;
  auto& b = open();
  EXPECT_EQ(b.load(), get_default_settings());
  bool backup = false;
  // The end of the backup's name is not fixed, so the directory is searched for the prefix. rfind
  // with position 0 matches at the start of the name and nowhere else.
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind("settings_store.json.corrupt-", 0) == 0) {
      backup = true;
      EXPECT_EQ(read_file(e.path()), "{ not json");
    }
  EXPECT_TRUE(backup);
  EXPECT_FALSE(log.lines.empty());
}

TEST_F(Store, WritesAreDebouncedAndAtomic) {
  auto store = fw::KvStore::open(dir / "kv.json").value();
  // Twenty changes in a row, the last one storing 19. They should fall into one delay, so the file
  // gets the final value in a single write.
  for (int i = 0; i < 20; ++i) store->set("k", i);
  // Waits for the background write without a flush, which would hide the delay. It stops at the
  // first write and gives up after 100 steps of 20 ms, about two seconds.
  for (int i = 0; i < 100 && store->write_count() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(store->write_count(), 1u) << "twenty quick changes make one write";
  EXPECT_EQ(json::parse(read_file(dir / "kv.json"))["k"], 19);
  EXPECT_FALSE(fs::exists(dir / "kv.json.tmp"));
  // Opening the same path while a store is held returns that very object, so two users of one file
  // cannot overwrite each other from separate copies.
  EXPECT_EQ(fw::KvStore::open(dir / "kv.json").value().get(), store.get()) << "one store per path";
}

// A backend whose keyring can be switched on and off, as a daemon that starts after the
// application or drops out for a moment.
struct FlakyKeyring {
  // Kept under its concrete type, as set_available is needed to switch it while a backend is using
  // it.
  std::shared_ptr<platform::MemoryCredentialStore> keyring = platform::make_memory_credential_store();
  std::unique_ptr<SettingsBackend> backend;
  SettingsBackend& open(const fs::path& file) {
    // Zero milliseconds is passed as the third argument because these tests switch the keyring on
    // again and expect the very next load to reach it.
    backend = std::make_unique<SettingsBackend>(fw::KvStore::open(file).value(), keyring, std::chrono::milliseconds(0));
    return *backend;
  }
};

// An empty key in the record can mean "cleared by the user" or "could not be read". This test
// takes the same empty value through both and expects the item to go in the second half alone.
TEST_F(Store, AKeyThatCouldNotBeReadIsNeverDeleted) {
  FlakyKeyring k;
  ASSERT_TRUE(k.keyring->set("openai", "sk-stored").ok());
  std::ofstream(dir / "settings_store.json") << json{{"settings", current()}}.dump();
  auto& b = k.open(dir / "settings_store.json");
  k.keyring->set_available(false);  // the daemon is not up yet
  AppSettings early = b.load();
  EXPECT_EQ(early.post_process_api_keys.keys.at("openai"), "") << "unknown reads as empty";
  // The record still holds the empty key from the failed read. Taken as a wish to clear it, this
  // save would delete the user's key or fail for want of a keyring.
  ASSERT_TRUE(b.save(early).ok()) << "saving the record as loaded";
  ASSERT_TRUE(b.update([](AppSettings& s) { s.theme = Theme::Dark; }).ok()) << "an unrelated change is saved";

  k.keyring->set_available(true);
  // Asked of the keyring directly, before a load could hide a loss behind a value the backend
  // remembers.
  EXPECT_EQ(k.keyring->get("openai").value(), "sk-stored") << "the stored item survived";
  AppSettings later = b.load();
  EXPECT_EQ(later.post_process_api_keys.keys.at("openai"), "sk-stored");
  EXPECT_EQ(later.theme, Theme::Dark);

  later.post_process_api_keys.keys["openai"] = "";  // the user clears the key they were shown
  ASSERT_TRUE(b.save(later).ok());
  // The backend had read the key by now, so the same empty string is a real change and removes the
  // item.
  EXPECT_FALSE(k.keyring->get("openai").value().has_value());
}

TEST_F(Store, AKeyLeftInTheFileStaysUntilItCanBeMoved) {
  json raw = current();
  raw["post_process_api_keys"]["openai"] = "sk-legacy";
  std::ofstream(dir / "settings_store.json") << json{{"settings", raw}}.dump();
  FlakyKeyring k;
  k.keyring->set_available(false);  // no Secret Service at all
  auto& b = k.open(dir / "settings_store.json");
  // The file is the one place that has this key while the keyring is down, so the load must hand
  // it out from there.
  EXPECT_EQ(b.load().post_process_api_keys.keys.at("openai"), "sk-legacy");
  auto r = b.update([](AppSettings& s) { s.theme = Theme::Light; });
  ASSERT_TRUE(r.ok()) << r.error();
  // Parses the file anew at each call, so both checks see the disk and not the store's memory. A
  // successful update has already been written, which is why no flush comes first.
  auto on_disk = [&] { return json::parse(read_file(dir / "settings_store.json"))["settings"]; };
  EXPECT_EQ(on_disk()["post_process_api_keys"]["openai"], "sk-legacy") << "lost by an unrelated change";
  EXPECT_EQ(on_disk()["theme"], "light");

  k.keyring->set_available(true);
  // With the keyring back, a plain load makes the move: the key is stored there first and then
  // leaves the file.
  EXPECT_EQ(b.load().post_process_api_keys.keys.at("openai"), "sk-legacy");
  EXPECT_EQ(k.keyring->get("openai").value(), "sk-legacy");
  ASSERT_TRUE(b.store().flush().ok());
  EXPECT_EQ(read_file(dir / "settings_store.json").find("sk-legacy"), std::string::npos);
}

TEST_F(Store, ARefusedChangeIsTakenBackAndNeverWrittenLater) {
  auto& b = open();
  ASSERT_TRUE(b.update([](AppSettings& s) { s.theme = Theme::Light; }).ok());
  // The store's temporary file cannot be made while a folder holds its name: the disk is "full".
  fs::create_directory(dir / "settings_store.json.tmp");
  // Both ways of changing the record must undo a failed write, so the same refusal is tried
  // through each.
  for (const bool through_update : {true, false}) {
    SCOPED_TRACE(through_update ? "update" : "save");
    // Success gives an empty string, which cannot contain the expected message, so a save that
    // wrongly reports success fails the check too.
    const std::string error = [&]() -> std::string {
      if (through_update) {
        auto r = b.update([](AppSettings& s) { s.theme = Theme::Dark; });
        return r.ok() ? "" : r.error();
      }
      AppSettings s = b.load();
      s.theme = Theme::Dark;
      auto r = b.save(s);
      return r.ok() ? "" : r.error();
    }();
    EXPECT_NE(error.find("Failed to save settings"), std::string::npos) << error;
    // Reporting the error is not enough. The changed theme must also leave the store's memory, or
    // it would be shown as current and reach the disk with the next write.
    EXPECT_EQ(b.load().theme, Theme::Light) << "a change answered as failed shows in the next read";
  }
  // The disk recovers: the next write carries the record as it was, never the refused change.
  fs::remove(dir / "settings_store.json.tmp");
  // Changes a field that has nothing to do with the theme, so a dark theme on disk could only come
  // from the refused change.
  ASSERT_TRUE(b.update([](AppSettings& s) { s.audio_feedback = !s.audio_feedback; }).ok());
  EXPECT_EQ(json::parse(read_file(dir / "settings_store.json"))["settings"]["theme"], "light");
  EXPECT_EQ(b.load().theme, Theme::Light);
}

TEST_F(Store, AnOversizedSettingsFileIsKeptAsideAndTheDefaultsUsed) {
  // A valid record padded past the bound: read whole and rewritten at every change otherwise.
  json raw = current();
  raw["theme"] = "dark";
  // The padding alone is as long as the bound, so the record around it takes the file over the
  // limit while it stays valid JSON.
  raw["padding"] = std::string(kMaxSettingsFileBytes, ' ');
  const std::string text = json{{"settings", raw}}.dump();
  std::ofstream(dir / "settings_store.json") << text;
  LogCapture log;
  // Goes through open_settings_store and not the fixture's open(), which uses the plain store
  // without this size bound.
  auto store = open_settings_store(dir / "settings_store.json");
  ASSERT_TRUE(store.ok()) << store.error();
  SettingsBackend b(*store, platform::make_memory_credential_store());
  EXPECT_EQ(b.load(), get_default_settings());
  ASSERT_TRUE(b.store().flush().ok());
  // 1u << 20 is 1,048,576 bytes: the new file holds the defaults, not the padded record.
  EXPECT_LT(fs::file_size(dir / "settings_store.json"), 1u << 20);
  size_t kept = 0;
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind("settings_store.json.corrupt-", 0) == 0) {
      ++kept;
      // Equal size shows that the large file was set aside whole and not cut at the bound.
      EXPECT_EQ(fs::file_size(e.path()), text.size());
    }
  EXPECT_EQ(kept, 1u);
  EXPECT_TRUE(std::any_of(log.lines.begin(), log.lines.end(), [](const auto& l) {
    return l.first == fw::log::Level::Warn && l.second.find("more than settings can take") != std::string::npos;
  }));

  // A file of the usual size is read as ever.
  const fs::path other = dir / "sub" / "settings_store.json";
  fs::create_directories(other.parent_path());
  json small = current();
  small["theme"] = "dark";
  std::ofstream(other) << json{{"settings", small}}.dump();
  auto kept_store = open_settings_store(other);
  ASSERT_TRUE(kept_store.ok());
  EXPECT_EQ(SettingsBackend(*kept_store, platform::make_memory_credential_store()).load().theme, Theme::Dark);
}

TEST_F(Store, OneBadListElementDropsOnlyItselfAndTheFileIsKept) {
  json raw = current();
  // Elements 1 and 3 have the wrong type. The log must name these positions as they stand in the
  // file, so removing element 1 may not turn 3 into 2.
  raw["custom_words"] = {"Tivok", 5, "Derizur", nullptr};
  // The second snippet has a trigger but no text, so it is of the right kind yet incomplete and
  // has to go as a whole.
  raw["snippets"] = {{{"trigger", "sig"}, {"text", "Regards"}}, {{"trigger", "x"}}};
  raw["bindings"]["transcribe"]["current_binding"] = "ctrl+space";
  // Holds nothing but the id. A damaged binding is removed and then filled in like a missing one,
  // which is why it ends up equal to the default.
  raw["bindings"]["memo"] = {{"id", "memo"}};
  raw["post_process_models"] = {{"openai", "gpt"}, {"groq", 7}};
  LogCapture log;
  AppSettings s = open(raw).load();
  EXPECT_EQ(s.custom_words, (Strings{"Tivok", "Derizur"}));
  ASSERT_EQ(s.snippets.size(), 1u);
  EXPECT_EQ(s.snippets[0].trigger, "sig");
  EXPECT_EQ(s.bindings.at("transcribe").current_binding, "ctrl+space");
  EXPECT_EQ(s.bindings.at("memo"), get_default_settings().bindings.at("memo")) << "the bad one comes back as default";
  EXPECT_EQ(s.post_process_models.at("openai"), "gpt");
  EXPECT_EQ(s.post_process_models.at("groq"), get_default_settings().post_process_models.at("groq"));
  EXPECT_EQ(log.count("Dropping invalid element 1 of settings field 'custom_words'"), 1u);
  EXPECT_EQ(log.count("Dropping invalid element 3 of settings field 'custom_words'"), 1u);
  EXPECT_EQ(log.count("Dropping invalid element 1 of settings field 'snippets'"), 1u);
  EXPECT_EQ(log.count("Dropping invalid entry 'memo' of settings field 'bindings'"), 1u);
  EXPECT_EQ(log.count("Dropping invalid entry 'groq' of settings field 'post_process_models'"), 1u);

  int kept = 0;
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind("settings_store.json.corrupt-", 0) == 0) {
      ++kept;
      // The backup matches the record before any repair, so what was dropped can still be
      // recovered by hand.
      EXPECT_EQ(json::parse(read_file(e.path()))["settings"], raw);
    }
  EXPECT_EQ(kept, 1) << "the damaged file is kept beside the store";
  EXPECT_EQ(backend->store().get("settings")->at("custom_words"), json({"Tivok", "Derizur"})) << "written back";
}

// Inputs kept from fuzzing the reader: each loads into a record that reads back from its own
// store form.
TEST_F(Store, KeptFuzzInputsLoad) {
  const fs::path kept = fs::path(TIVOK_SOURCE_DIR) / "tests/fixtures/settings_fuzz";
  int files = 0;
  for (const auto& e : fs::directory_iterator(kept)) {
    if (!e.is_regular_file() || e.path().filename() == "README") continue;
    SCOPED_TRACE(e.path().filename().string());
    ++files;
    // Copied, as the load rewrites its file and would otherwise alter the fixture in the source
    // tree.
    fs::copy_file(e.path(), dir / "settings_store.json", fs::copy_options::overwrite_existing);
    AppSettings s = open().load();
    auto again = AppSettings::from_json(s.to_json());
    ASSERT_TRUE(again.ok()) << again.error();
    // The store form carries no keys, so they are blanked before the comparison. The provider ids
    // stay, because the record read back lists them too.
    for (auto& [id, key] : s.post_process_api_keys.keys) key.clear();
    EXPECT_EQ(*again, s);
    EXPECT_EQ(s.bindings.size(), 8u);
    backend.reset();
    // Empties the whole directory, including any backup that a damaged input produced, so the next
    // input starts alone.
    for (auto& f : fs::directory_iterator(dir)) fs::remove(f.path());
  }
  // Without a lower bound the test would pass on an empty folder, having loaded nothing.
  EXPECT_GE(files, 4);
}

TEST(JunkEntries, Table) {
  // A dot is junk here where a lowercase letter stands before it and a capital after, as in
  // "end.Next", where two sentences ran together. "été.Été" asks for the same with letters outside
  // ASCII.
  for (auto w : {"a:b", "x;y", "hi!", "a,b", "why?", "end.Next", "été.Été"}) EXPECT_TRUE(is_junk_dictionary_entry(w)) << w;
  for (auto w : {"e.g.", "Mr. Smith", "node.js", "U.S.A", "Tivok"}) EXPECT_FALSE(is_junk_dictionary_entry(w)) << w;
}

TEST(PortableMode, Decision) {
  fs::path base = fs::temp_directory_path() / ("tivok-portable-" + std::to_string(::getpid()));
  struct Case {
    // No value means there is no marker file, which differs from an empty one: an empty marker
    // beside a Data folder still gives portable mode.
    std::optional<std::string> marker;
    bool data_exists;
    bool portable;
    // No value means the marker is not checked after the call.
    std::optional<std::string> marker_after;
  };
  // A marker that starts with the known text is enough by itself and is left as it is, even with
  // "v2" behind it. An empty or unknown one counts when the Data folder exists, and is then
  // rewritten; an empty one without the folder changes nothing.
  const Case cases[] = {
      {"Tivok Derizur Portable Mode\n", false, true, "Tivok Derizur Portable Mode\n"},
      {"  Tivok Derizur Portable Mode  ", true, true, std::nullopt},
      {"Tivok Derizur Portable Mode v2", true, true, "Tivok Derizur Portable Mode v2"},
      {"", true, true, "Tivok Derizur Portable Mode"},
      {"", false, false, ""},
      {"something else", true, true, "Tivok Derizur Portable Mode"},
      {std::nullopt, true, false, std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    fs::path exe_dir = base / std::to_string(n++);
    fs::create_directories(exe_dir);
    // Streaming an empty string still creates the file, which the cases with an empty marker need.
    if (c.marker) std::ofstream(exe_dir / "portable") << *c.marker;
    if (c.data_exists) fs::create_directories(exe_dir / "Data");
    ::setenv("HF_HOME", "/somewhere/else", 1);
    auto r = decide_portable(exe_dir);
    // The counter has already moved on, so a failure printed with 3 belongs to directory 2.
    EXPECT_EQ(r.has_value(), c.portable) << n;
    if (c.portable) {
      EXPECT_EQ(*r, exe_dir / "Data");
      // The first case starts without this folder, so here the decision itself must have created
      // it.
      EXPECT_TRUE(fs::is_directory(exe_dir / "Data"));
      // The variable was set to another place beforehand, so portable mode has to replace an
      // existing value and not just fill in a missing one.
      EXPECT_EQ(std::string(std::getenv("HF_HOME")), (exe_dir / "Data" / "huggingface").string());
    }
    if (c.marker_after) {
      EXPECT_EQ(read_file(exe_dir / "portable"), *c.marker_after) << n;
    }
  }
  ::unsetenv("HF_HOME");
  fs::remove_all(base);
}

TEST(UpdaterSwitch, Values) {
  for (auto v : {"1", "yes", "true", "TRUE", "on"}) EXPECT_TRUE(updater_disabled_value(v)) << v;
  // Blanks around the word and its case do not matter: " Off " reads as off, and a value of spaces
  // alone counts as not set. The null below stands for an absent variable.
  for (auto v : {"", "   ", " Off ", "FALSE", "0", "no"}) EXPECT_FALSE(updater_disabled_value(v)) << v;
  EXPECT_FALSE(updater_disabled_value(nullptr));
}

}  // namespace

// The plain reads must not wait for the keyring: the same record as a full load, with no keys, no
// credential-store call and no write but a first start's defaults.
TEST_F(Store, AReadWithoutKeysGivesTheFullLoadsRecordWithoutAskingTheKeyringOrWriting) {
  // Needs several migrations and a missing binding at once, so a key-free read that skipped any of
  // them would differ from the full load.
  json older = current();
  older.erase("onboarding_completed");  // derived from the selected model by the migration
  older.erase("settings_schema_version");
  older["selected_model"] = "whisper-tiny";
  older["bindings"].erase("memo");
  // Here a full load moves the key and rewrites the file; the key-free read must do neither.
  json legacy = current();
  legacy["post_process_api_keys"]["openai"] = "sk-in-the-file";
  json framework = current();
  framework["keyboard_implementation"] = "framework";
  framework["bindings"]["transcribe"]["current_binding"] = "ctrl+alt+k";
  struct Case {
    const char* name;
    std::optional<json> stored;
  };
  for (const Case& c : {Case{"no record yet", std::nullopt}, Case{"a current record", current()},
                        Case{"an older record", older}, Case{"a key left in the file", legacy},
                        Case{"other chords and back end", framework}}) {
    SCOPED_TRACE(c.name);
    fs::remove(dir / "settings_store.json");
    auto& b = open(c.stored);
    ASSERT_TRUE(credentials->set("openai", "sk-in-the-keyring").ok());
    auto keyring = std::static_pointer_cast<platform::MemoryCredentialStore>(credentials);
    // Taken after the item is set, so that the preparation does not count as a call made by the
    // read.
    const int calls_before = keyring->calls();
    const std::optional<json> record_before = b.store().get("settings");

    AppSettings quick = load_without_keys(b);
    EXPECT_EQ(keyring->calls(), calls_before) << "the keyring was asked";
    // The map itself is empty. It does not list providers with empty keys, which a later save
    // could mistake for cleared ones.
    EXPECT_TRUE(quick.post_process_api_keys.keys.empty());
    // Holds for the older record as well: its migration is worked out in memory, and the store
    // keeps the old form until a full load.
    if (c.stored) EXPECT_EQ(b.store().get("settings"), record_before) << "the read wrote the record";
    else EXPECT_EQ(b.store().get("settings"), get_default_settings().to_json()) << "a first start stores the defaults";

    AppSettings full = b.load();
    EXPECT_FALSE(full.post_process_api_keys.keys.empty());
    // The keys are the one permitted difference, so they are removed before the records are
    // compared.
    full.post_process_api_keys.keys.clear();
    EXPECT_EQ(quick, full);
  }
}

// Unlike a migration, a repair is written back even by the key-free read. The full load that
// follows then finds a valid 200 and has nothing more to report.
TEST_F(Store, AReadWithoutKeysOfADamagedRecordRepairsItOnce) {
  json raw = current();
  raw["history_limit"] = -5;
  raw["theme"] = "dark";
  LogCapture log;
  auto& b = open(raw);
  AppSettings quick = load_without_keys(b);
  EXPECT_EQ(quick.theme, Theme::Dark);
  EXPECT_EQ(quick.history_limit, 200u);
  EXPECT_TRUE(quick.post_process_api_keys.keys.empty());
  (void)b.load();
  EXPECT_EQ(log.count("Dropping invalid settings field 'history_limit', keeping its default"), 1u)
      << "the second read finds the record repaired";
}

// Every save that follows a key-free read: the key in the keyring and the one an earlier build left
// in the file both survive it, whether the keyring answers or is down, and a full load still
// gives both.
TEST_F(Store, SavingAKeyFreeCopyKeepsEveryStoredKey) {
  struct Path {
    const char* name;
    std::function<fw::Result<void>(SettingsBackend&)> save;
    // Set for the one path that has to reach the keyring, and so the one expected to fail while it
    // is down.
    bool sets_a_key = false;
  };
  const std::vector<Path> paths = {
      {"the copy saved as read", [](SettingsBackend& b) { return b.save(b.load_without_keys()); }},
      {"the copy saved changed",
       [](SettingsBackend& b) {
         AppSettings s = load_without_keys(b);
         s.theme = Theme::Dark;
         return b.save(s);
       }},
      {"an update",
       [](SettingsBackend& b) -> fw::Result<void> {
         FW_TRY(b.update([](AppSettings& s) { s.theme = Theme::Dark; }));
         return {};
       }},
      {"another provider's key set",
       [](SettingsBackend& b) -> fw::Result<void> {
         FW_TRY(b.update([](AppSettings& s) { s.post_process_api_keys.keys["cerebras"] = "csk-new"; }));
         return {};
       },
       true},
  };
  // Two keyring states times four paths give eight runs, each with a fresh file, keyring and
  // backend.
  for (bool keyring_up : {true, false})
    for (const Path& path : paths) {
      SCOPED_TRACE(std::string(path.name) + (keyring_up ? ", keyring up" : ", keyring down"));
      fs::remove(dir / "settings_store.json");
      json raw = current();
      // One key sits in the file and another in the keyring, so a save that loses either source
      // shows up.
      raw["post_process_api_keys"]["groq"] = "gsk-in-the-file";
      std::ofstream(dir / "settings_store.json") << json{{"settings", raw}}.dump();
      auto keyring = platform::make_memory_credential_store();
      ASSERT_TRUE(keyring->set("openai", "sk-in-the-keyring").ok());
      // Switched after the item was stored, since a keyring that is down could not have taken it.
      keyring->set_available(keyring_up);
      auto store = fw::KvStore::open(dir / "settings_store.json").value();
      SettingsBackend b(store, keyring, std::chrono::milliseconds(0));

      const int calls_before = keyring->calls();
      auto saved = path.save(b);
      // Of the eight runs one must fail: setting a new key while the keyring is down. The record
      // and both old keys must come through that failure too.
      EXPECT_EQ(saved.ok(), keyring_up || !path.sets_a_key) << (saved.ok() ? "" : saved.error());
      if (!path.sets_a_key) {
        EXPECT_EQ(keyring->calls(), calls_before) << "the save asked the keyring";
      }
      ASSERT_TRUE(b.store().flush().ok());
      // A save does not move the file's key; that is left to a full load. Until then the file may
      // hold the only copy.
      EXPECT_NE(read_file(dir / "settings_store.json").find("gsk-in-the-file"), std::string::npos)
          << "the key left in the file was dropped";
      const json stored = b.store().get("settings")->at("post_process_api_keys");
      // A provider missing from the record yields null, which is not equal to the empty string, so
      // every id must be present, with text for groq alone.
      for (const auto& p : default_post_process_providers()) EXPECT_EQ(stored.value(p.id, json()), p.id == "groq" ? "gsk-in-the-file" : "") << p.id;

      // Switched on for the runs that had it off, so the checks can look inside and the full load
      // can finish the move.
      keyring->set_available(true);
      EXPECT_EQ(keyring->get("openai").value(), "sk-in-the-keyring");
      const AppSettings full = b.load();
      EXPECT_EQ(full.post_process_api_keys.keys.at("openai"), "sk-in-the-keyring");
      EXPECT_EQ(full.post_process_api_keys.keys.at("groq"), "gsk-in-the-file");
      EXPECT_EQ(full.post_process_api_keys.keys.at("cerebras"), path.sets_a_key && keyring_up ? "csk-new" : "");
      EXPECT_EQ(keyring->get("groq").value(), "gsk-in-the-file") << "the full load moves the file's key";
      ASSERT_TRUE(b.store().flush().ok());
      EXPECT_EQ(read_file(dir / "settings_store.json").find("gsk-in-the-file"), std::string::npos);
    }
}

// A change that names a key stores or clears it, even one the backend has never read.
TEST_F(Store, AnUpdateThatClearsAKeyNeverReadRemovesIt) {
  // Nothing is loaded before the update, so the backend cannot know that a key exists. Naming the
  // provider in the change is what makes the empty string a removal.
  auto& b = open(current());
  auto keyring = std::static_pointer_cast<platform::MemoryCredentialStore>(credentials);
  ASSERT_TRUE(keyring->set("openai", "sk-old").ok());
  ASSERT_TRUE(keyring->set("groq", "gsk-kept").ok());
  ASSERT_TRUE(b.update([](AppSettings& s) { s.post_process_api_keys.keys["openai"] = ""; }).ok());
  EXPECT_EQ(keyring->get("openai").value(), std::nullopt);
  // The change did not name groq, so its item stays although the backend has not read it either.
  EXPECT_EQ(keyring->get("groq").value(), "gsk-kept");
  ASSERT_TRUE(b.update([](AppSettings& s) { s.post_process_api_keys.keys["openai"] = "sk-new"; }).ok());
  EXPECT_EQ(b.load().post_process_api_keys.keys.at("openai"), "sk-new");
}

// A key set over one that an earlier build left in the file replaces it: the file's key is not
// moved over the new one later.
TEST_F(Store, AKeySetOverOneLeftInTheFileReplacesIt) {
  json raw = current();
  raw["post_process_api_keys"]["groq"] = "gsk-old-in-the-file";
  auto& b = open(raw);
  ASSERT_TRUE(b.update([](AppSettings& s) { s.post_process_api_keys.keys["groq"] = "gsk-new"; }).ok());
  ASSERT_TRUE(b.store().flush().ok());
  // The old key must leave the file with the update. If it stayed, the load below would take it
  // for one still to be moved and put it over the new key.
  EXPECT_EQ(read_file(dir / "settings_store.json").find("gsk-old-in-the-file"), std::string::npos);
  EXPECT_EQ(b.load().post_process_api_keys.keys.at("groq"), "gsk-new");
  EXPECT_EQ(credentials->get("groq").value(), "gsk-new");
}

TEST_F(Store, AFullReadsWriteBackLeavesASaveMadeWhileItWaitedForTheKeyring) {
  // The read moves a key left in the file to the keyring, so it writes the record back; the
  // keyring holds the move while a change is saved.
  json raw = current();
  raw["post_process_api_keys"]["openai"] = "sk-legacy";
  raw["theme"] = "dark";
  std::ofstream(dir / "settings_store.json") << json{{"settings", raw}}.dump();
  auto inner = platform::make_memory_credential_store();
  auto held = std::make_shared<tivok::test::HeldGets>(inner, true);
  SettingsBackend b(fw::KvStore::open(dir / "settings_store.json").value(), held);

  AppSettings read;
  std::thread reader([&] { read = b.load(); });
  // Returns once the load is inside a held keyring call, hence after it has read the dark record.
  // Without this wait the update could run first and there would be no overlap to test.
  held->wait_for_a_call();
  ASSERT_TRUE(b.update([](AppSettings& s) { s.theme = Theme::Light; }).ok());
  held->release();
  // Joined before the checks, because the thread writes the settings that they read.
  reader.join();

  // The load returns the record it started from. That is acceptable for the reader, but this older
  // copy must not be stored over the light theme saved meanwhile.
  EXPECT_EQ(read.theme, Theme::Dark);
  EXPECT_EQ(read.post_process_api_keys.keys.at("openai"), "sk-legacy");
  EXPECT_EQ(inner->get("openai").value(), "sk-legacy");
  EXPECT_EQ(b.load_without_keys().theme, Theme::Light) << "the save was undone";
  ASSERT_TRUE(b.store().flush().ok());
  EXPECT_EQ(json::parse(read_file(dir / "settings_store.json"))["settings"]["theme"], "light");
  // The next full read finishes the move.
  EXPECT_EQ(b.load().post_process_api_keys.keys.at("openai"), "sk-legacy");
  ASSERT_TRUE(b.store().flush().ok());
  EXPECT_EQ(read_file(dir / "settings_store.json").find("sk-legacy"), std::string::npos);
}

TEST_F(Store, KnownKeysFillAtOnceAndAFetchBringsTheOthers) {
  auto inner = platform::make_memory_credential_store();
  ASSERT_TRUE(inner->set("openai", "sk-late").ok());
  auto held = std::make_shared<tivok::test::HeldGets>(inner);
  std::ofstream(dir / "settings_store.json") << json{{"settings", current()}}.dump();
  SettingsBackend b(fw::KvStore::open(dir / "settings_store.json").value(), held);

  AppSettings shown = b.load_without_keys();
  // True asks the caller to fetch. The ids are filled in with empty keys at once, so the settings
  // can be shown without waiting for the keyring.
  EXPECT_TRUE(b.fill_known_keys(shown)) << "nothing is known yet";
  EXPECT_EQ(shown.post_process_api_keys.keys.at("openai"), "");
  EXPECT_EQ(shown.post_process_api_keys.keys.size(), default_post_process_providers().size());

  std::vector<std::string> ids;
  for (const auto& [id, key] : shown.post_process_api_keys.keys) ids.push_back(id);
  bool brought = false;
  std::thread fetch([&] { brought = b.fetch_keys(ids); });
  // From here on the fetch is known to be under way, so the two refusals below cannot depend on
  // which thread runs first.
  held->wait_for_a_call();
  EXPECT_FALSE(b.fetch_keys(ids)) << "a second fetch while one runs";
  AppSettings meanwhile = b.load_without_keys();
  // The keys are still unknown, yet the answer is false: a caller that started a fetch at each
  // true would otherwise pile them up behind a slow keyring.
  EXPECT_FALSE(b.fill_known_keys(meanwhile)) << "no second fetch is asked for while one runs";
  held->release();
  fetch.join();
  // Read after the join, as the fetching thread sets it. True tells the caller that new keys are
  // there to be shown.
  EXPECT_TRUE(brought);

  AppSettings later = b.load_without_keys();
  EXPECT_FALSE(b.fill_known_keys(later));
  EXPECT_EQ(later.post_process_api_keys.keys.at("openai"), "sk-late");
  // No item exists for groq. The finished fetch makes that a known empty key, so it does not ask
  // for another fetch.
  EXPECT_EQ(later.post_process_api_keys.keys.at("groq"), "");
}
