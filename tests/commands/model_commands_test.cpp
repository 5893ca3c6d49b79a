// The model commands through the command registry, and deleting models' files.
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "commands/models.h"
#include "fw/app.h"
#include "fw/kv_store.h"
#include "fw/services.h"
#include "managers/model/model_manager.h"
#include "managers/transcription/transcription_manager.h"
#include "platform/credentials.h"
#include "settings/store.h"
#include "base/log.h"
#include "shell/main_window.h"
#include "tray/tray.h"
#include "support/temp_dir.h"
#include "vocrin/test_family.h"

namespace tivok {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// An ofstream does not create directories and fails silently without them. An existing file is
// replaced by the new bytes.
void touch(const fs::path& p, const std::string& bytes = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Runs the model commands on real model and transcription managers in a temporary directory, with
// a scripted model family in place of a real one. Calls go straight to the command registry, so no
// token or window is involved, and events sent to main are recorded for payloads() to search.
class ModelCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = fw::KvStore::open(dir.path / "settings_store.json").value();
    app.manage(std::make_shared<SettingsBackend>(store, platform::make_memory_credential_store()));
    ModelManagerOptions o;
    o.app_data_dir = [this]() -> fw::Result<fs::path> { return dir.path / "data"; };
    o.hf_cache_dir = dir.path / "hub";
    o.emit = [this](const std::string& name, const json& payload) { app.emit(name, payload); };
    // The manager sees the settings through this pair of callbacks, which carry the selected model
    // and the onboarding flag and nothing else.
    o.load_settings = [this] {
      auto s = load_settings(app);
      return ModelSelection{s.selected_model, s.onboarding_completed};
    };
    o.save_settings = [this](const ModelSelection& sel) {
      (void)settings_backend(&app).update([&](AppSettings& s) {
        // Just these two fields are assigned inside update, so the other settings keep their
        // values.
        s.selected_model = sel.selected_model;
        s.onboarding_completed = sel.onboarding_completed;
      });
    };
    manager = ModelManager::create(std::move(o)).value();
    app.manage(manager);
    transcription = TranscriptionManager::create(app, manager);
    app.manage(transcription);
    // load_gate is empty unless a test sets it, so loads normally pass straight through; a test
    // that sets it can hold a load for as long as it needs.
    vocrin_test::script().load_hook = [this] {
      if (load_gate.valid()) load_gate.wait();
    };
    register_model_commands(app);
    app.events().subscribe_window("main", [this](const std::string& name, const json& payload) {
      // Events may arrive from a thread that is loading a model while the test reads them, so both
      // sides take mu.
      std::lock_guard lock(mu);
      events.emplace_back(name, payload);
    });
  }

  fw::Answer call(const std::string& name, json args = json::object()) {
    return app.commands().call(app, name, std::move(args));
  }
  fw::Answer call_id(const std::string& name, const std::string& id) { return call(name, {{"modelId", id}}); }
  fs::path models() const { return dir.path / "data" / "models"; }
  void add(ModelInfo info) {
    // The entry goes directly into the manager's map, under the manager's own mutex and without a
    // scan. An entry with the same id is replaced.
    std::lock_guard lock(manager->available_models_mu);
    manager->available_models[info.id] = std::move(info);
  }
  // A model file the test family loads; the one of `fail_id` is no model file at all.
  ModelInfo local_model(const std::string& id, bool downloaded) {
    ModelInfo m;
    m.id = id;
    m.name = "Name of " + id;
    m.filename = id + ".gguf";
    // The flag and the disk agree: a file is written exactly when downloaded is true. No source is
    // set, so such a model cannot be downloaded.
    m.is_downloaded = downloaded;
    if (downloaded && id == fail_id) touch(models() / m.filename, "not a model");
    else if (downloaded) vocrin_test::write_gguf((models() / m.filename).string(), kFamilyArch);
    return m;
  }
  void select(const std::string& id, bool onboarded) {
    (void)settings_backend(&app).update([&](AppSettings& s) {
      s.selected_model = id;
      s.onboarding_completed = onboarded;
    });
  }
  void unload_setting(ModelUnloadTimeout t) {
    (void)settings_backend(&app).update([&](AppSettings& s) { s.model_unload_timeout = t; });
  }
  std::vector<json> payloads(const std::string& name) {
    std::lock_guard lock(mu);
    std::vector<json> out;
    for (auto& [n, p] : events)
      if (n == name) out.push_back(p);
    return out;
  }

  static constexpr const char* kFamilyArch = "granite_speech_nar";
  // Declared before the app and the managers and therefore destroyed after them, so the family
  // outlives the models loaded through it. The same holds for the temporary directory.
  vocrin_test::TestFamily family{kFamilyArch};
  test::TempDir dir;
  fw::App app;
  std::shared_ptr<ModelManager> manager;
  std::shared_ptr<TranscriptionManager> transcription;
  std::string fail_id = "broken";
  std::shared_future<void> load_gate;
  std::mutex mu;
  std::vector<std::pair<std::string, json>> events;
};

TEST_F(ModelCommandsTest, RegistersTheTenCommands) {
  for (const char* name : {"get_available_models", "get_model_info", "download_model", "delete_model",
                           "cancel_download", "set_active_model", "get_current_model",
                           "get_transcription_model_status", "is_model_loading", "rescan_local_models"})
    EXPECT_TRUE(app.commands().contains(name)) << name;
  // Nothing selected is an empty string, whereas an unknown model and a missing loaded model are
  // null.
  EXPECT_EQ(call("get_current_model").value(), "");
  EXPECT_EQ(call_id("get_model_info", "nope").value(), nullptr);
  auto listed = call("get_available_models").value();
  ASSERT_TRUE(listed.is_array());
  EXPECT_EQ(listed.size(), manager->get_available_models().size());
  EXPECT_EQ(call("is_model_loading").value(), false) << "nothing loaded is no load running";
  EXPECT_EQ(call("get_transcription_model_status").value(), nullptr);
  auto missing = call("set_active_model");
  EXPECT_FALSE(missing.ok);
}

TEST_F(ModelCommandsTest, DownloadFailuresReachTheInterface) {
  add(local_model("local", false));
  auto a = call_id("download_model", "local");
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(a.value(), "No download source for model");
  auto failed = payloads("model-download-failed");
  ASSERT_EQ(failed.size(), 1u);
  // The failure comes twice, as the answer to the caller and as an event with the same text.
  EXPECT_EQ(failed[0], (json{{"model_id", "local"}, {"error", "No download source for model"}, {"offline", false}}));
}

TEST_F(ModelCommandsTest, TheModelsFolderIsOpenedAndMadeWhenMissing) {
  EXPECT_EQ(call("open_models_folder").value(), "Failed to open models folder: no opener is available");
  // The opener gets the folder as its one argument, the folder made first when it is gone.
  const fs::path log = dir.path / "opened.log";
  const fs::path prog = dir.path / "fake-open";
  // The script writes each argument on a line of its own in brackets, so a path split at a space
  // would show up as a shorter first line.
  std::ofstream(prog) << "#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\" >> '" << log.string() << "'; done\n";
  fs::permissions(prog, fs::perms::owner_all);
  app.manage(std::make_shared<fw::Opener>(prog.string()));
  // The folder has to be gone before the call, or its existence afterwards would prove nothing.
  fs::remove_all(models());
  ASSERT_TRUE(call("open_models_folder").ok);
  EXPECT_TRUE(fs::is_directory(models()));
  std::ifstream in(log);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "[" + models().string() + "]");
}

TEST_F(ModelCommandsTest, SwitchingSavesTheSelectionAndLoads) {
  // Three states: a file that loads, a file that exists but is no model, and an entry without a
  // file.
  add(local_model("good", true));
  add(local_model("broken", true));
  add(local_model("absent", false));
  select("", false);

  auto a = call_id("set_active_model", "absent");
  EXPECT_EQ(a.value(), "Model not downloaded: absent");
  EXPECT_EQ(call_id("set_active_model", "nope").value(), "Model not found: nope");
  // Both refusals come before the selection is saved.
  EXPECT_EQ(load_settings(app).selected_model, "");

  ASSERT_TRUE(call_id("set_active_model", "good").ok);
  EXPECT_EQ(load_settings(app).selected_model, "good");
  EXPECT_TRUE(load_settings(app).onboarding_completed);
  EXPECT_EQ(call("get_transcription_model_status").value(), "good");
  EXPECT_EQ(call("is_model_loading").value(), false);
  EXPECT_EQ(call("get_current_model").value(), "good");

  // A failed load puts both changed settings back.
  select("good", false);
  auto b = call_id("set_active_model", "broken");
  EXPECT_EQ(b.value().get<std::string>().rfind("Failed to load model broken: ", 0), 0u) << b.text;
  EXPECT_EQ(load_settings(app).selected_model, "good");
  EXPECT_FALSE(load_settings(app).onboarding_completed);
  auto states = payloads("model-state-changed");
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back()["event_type"], "loading_failed");
  EXPECT_EQ(call("is_model_loading").value(), false) << "a failed load is over";
}

TEST_F(ModelCommandsTest, UnloadImmediatelyOnlyChangesTheSelection) {
  add(local_model("good", true));
  // With this setting a switch loads nothing: the status stays null and one selection_changed
  // event takes the place of the loading events.
  unload_setting(ModelUnloadTimeout::Immediately);
  ASSERT_TRUE(call_id("set_active_model", "good").ok);
  EXPECT_EQ(load_settings(app).selected_model, "good");
  EXPECT_TRUE(load_settings(app).onboarding_completed);
  EXPECT_EQ(call("get_transcription_model_status").value(), nullptr);
  auto states = payloads("model-state-changed");
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0], (json{{"event_type", "selection_changed"}, {"model_id", "good"},
                             {"model_name", "Name of good"}, {"error", nullptr}}));
  // Comparing the dumped text also fixes the order of the keys, which the comparison of JSON
  // values above does not look at. Alphabetical order would put error first.
  EXPECT_EQ(to_json(ModelStateEvent{"selection_changed", "good", "G", std::nullopt}).dump(),
            R"({"event_type":"selection_changed","model_id":"good","model_name":"G","error":null})");
}

TEST_F(ModelCommandsTest, ASecondSwitchDuringALoadIsRefused) {
  add(local_model("good", true));
  std::promise<void> gate;
  // Set before the other thread starts, since the load hook reads load_gate without a lock.
  load_gate = gate.get_future().share();
  auto first = std::async(std::launch::async, [&] { return call_id("set_active_model", "good"); });
  // Waits up to 500 times 2 ms, about a second, for the first state event as the sign that the
  // load has begun.
  for (int i = 0; i < 500 && payloads("model-state-changed").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // EXPECT and not ASSERT: leaving the test before gate.set_value() would hang in the destructor
  // of first, which waits for the held load.
  EXPECT_EQ(call_id("set_active_model", "good").value(), "Model load already in progress");
  EXPECT_EQ(call("is_model_loading").value(), true);
  gate.set_value();
  EXPECT_TRUE(first.get().ok);
  EXPECT_EQ(call("is_model_loading").value(), false);
  // The gate stays open once set, so this switch is not held; it shows that the finished load no
  // longer blocks others.
  EXPECT_TRUE(call_id("set_active_model", "good").ok);
}

TEST_F(ModelCommandsTest, DeleteChecksTheIdBeforeTouchingTheSelection) {
  add(local_model("good", true));
  ASSERT_TRUE(call_id("set_active_model", "good").ok);
  // The selection is made equal to the unknown id. Were the id checked too late, the selection
  // would be cleared or the loaded model dropped, and the next lines would show it.
  select("nope", true);
  EXPECT_EQ(call_id("delete_model", "nope").value(), "Model not found: nope");
  EXPECT_EQ(load_settings(app).selected_model, "nope");
  EXPECT_EQ(transcription->get_current_model(), "good");

  select("good", true);
  ASSERT_TRUE(call_id("delete_model", "good").ok);
  EXPECT_EQ(load_settings(app).selected_model, "");
  EXPECT_FALSE(transcription->get_current_model());
  EXPECT_FALSE(fs::exists(models() / "good.gguf"));
  // The payload is the bare id as a JSON string, not an object.
  EXPECT_EQ(payloads("model-deleted"), std::vector<json>{"good"});
}

TEST_F(ModelCommandsTest, DeletingFolderAndCustomModels) {
  ModelInfo folder = local_model("folder", false);
  folder.filename = "folder-model";
  folder.is_directory = true;
  folder.source = UrlSource{"http://127.0.0.1:1/f.tar.gz", std::nullopt};
  touch(models() / "folder-model" / "weights.onnx");
  // A leftover partial download has to go together with the folder.
  touch(models() / "folder-model.partial");
  add(folder);

  ASSERT_TRUE(call_id("delete_model", "folder").ok);
  EXPECT_FALSE(fs::exists(models() / "folder-model"));
  EXPECT_FALSE(fs::exists(models() / "folder-model.partial"));
  // A model with a source stays listed as not downloaded, while a custom one, below, disappears
  // from the list.
  ASSERT_TRUE(manager->get_model_info("folder"));
  EXPECT_FALSE(manager->get_model_info("folder")->is_downloaded);

  ModelInfo custom = local_model("custom", false);
  custom.is_custom = true;
  add(custom);
  ASSERT_TRUE(call_id("delete_model", "custom").ok);  // its file is already gone
  EXPECT_FALSE(manager->get_model_info("custom"));
}

// A catalog repository in the hub cache with two of its quantisations and a foreign link.
class HubDeleteTest : public ModelCommandsTest {
 protected:
  const std::string repo = "kelvo-models/parakeet-unified-en-0.6b-gguf";
  const std::string def = "parakeet-unified-en-0.6b-Q8_0.gguf";
  const std::string alt = "parakeet-unified-en-0.6b-Q4_K_M.gguf";
  // The hub cache layout: "models--" and then the repository name with its slash turned into "--".
  fs::path repo_dir() const { return dir.path / "hub" / "models--kelvo-models--parakeet-unified-en-0.6b-gguf"; }
  fs::path snapshot() const { return repo_dir() / "snapshots" / "c1"; }
  void place(const std::string& file, const std::string& blob) {
    touch(repo_dir() / "blobs" / blob);
    fs::create_directories(snapshot());
    // The link is relative to its own folder, so from snapshots/c1 two steps up lead to the
    // repository folder and its blobs. create_symlink throws if the link exists, so a file must be
    // gone before it is placed again.
    fs::create_symlink(fs::path("../../blobs") / blob, snapshot() / file);
  }
  void SetUp() override {
    // The base SetUp creates the manager, which has to exist for the rescan below.
    ModelCommandsTest::SetUp();
    // refs/main names the current snapshot folder, here c1, and ends in a newline.
    touch(repo_dir() / "refs" / "main", "c1\n");
    place(def, "b-default");
    place(alt, "b-alt");
    // The files were placed after the manager was created, so it needs a scan to find them.
    manager->rescan();
    ASSERT_TRUE(manager->get_model_info(repo + "/" + alt)) << "the alternative is discovered";
  }
};

TEST_F(HubDeleteTest, AlternativeGoesAloneAndTheDefaultKeepsOtherQuantisations) {
  ASSERT_TRUE(call_id("delete_model", repo + "/" + alt).ok);
  EXPECT_FALSE(fs::exists(repo_dir() / "blobs" / "b-alt"));
  // symlink_status looks at the link itself. A plain exists follows it and would report false for
  // a link left dangling after its blob was removed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(snapshot() / alt)));
  EXPECT_TRUE(fs::exists(snapshot() / def));
  EXPECT_FALSE(manager->get_model_info(repo + "/" + alt));

  // The default file with another quantisation still cached: only its own file goes.
  place(alt, "b-alt");
  ASSERT_TRUE(call_id("delete_model", repo + "/" + def).ok);
  EXPECT_FALSE(fs::exists(repo_dir() / "blobs" / "b-default"));
  EXPECT_TRUE(fs::exists(snapshot() / alt));
  // Unlike the alternative, the default file keeps its entry and is marked as not downloaded.
  ASSERT_TRUE(manager->get_model_info(repo + "/" + def));
  EXPECT_FALSE(manager->get_model_info(repo + "/" + def)->is_downloaded);

  // Once nothing else is cached, the whole repository folder goes.
  place(def, "b-default");
  // This takes away the link but leaves the blob b-alt. The folder still goes, so a blob without a
  // link does not count as a cached quantisation.
  fs::remove(snapshot() / alt);
  ASSERT_TRUE(call_id("delete_model", repo + "/" + def).ok);
  EXPECT_FALSE(fs::exists(repo_dir()));
}

TEST_F(HubDeleteTest, ALinkLeavingTheBlobsFolderKeepsItsTarget) {
  touch(dir.path / "precious.bin", "keep me");
  fs::remove(snapshot() / alt);
  // Replaces the link into blobs with one that points outside the repository. Deleting must remove
  // the link and leave the file it points to.
  fs::create_symlink(dir.path / "precious.bin", snapshot() / alt);
  ASSERT_TRUE(call_id("delete_model", repo + "/" + alt).ok);
  EXPECT_TRUE(fs::exists(dir.path / "precious.bin"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(snapshot() / alt)));
}

TEST_F(ModelCommandsTest, RescanAddsNewModelsAndNeverOverlaps) {
  touch(models() / "fresh-model.bin", std::string(2048, 'x'));
  ASSERT_TRUE(call("rescan_local_models").ok);
  auto updates = payloads("models-updated").size();
  EXPECT_EQ(updates, 1u);
  bool found = false;
  for (const auto& m : manager->get_available_models()) found |= m.filename == "fresh-model.bin" && m.is_custom;
  EXPECT_TRUE(found);

  // Setting the flag by hand stands for a rescan already running. The command then still answers
  // ok, but does no scan and sends no second models-updated event.
  manager->rescan_in_progress->store(true);
  ASSERT_TRUE(call("rescan_local_models").ok);
  EXPECT_EQ(payloads("models-updated").size(), updates);
  manager->rescan_in_progress->store(false);
}

}  // namespace
}  // namespace tivok

namespace tivok {
namespace {

struct LineCapture {
  std::vector<std::string> lines;
  // lines is declared first, so it exists when the output is added, and the destructor removes the
  // output before lines goes away. The lambda holds this, so a capture must stay where it was
  // created.
  int id = fw::log::add_output([this](const fw::log::Record& r, const std::string&) { lines.emplace_back(r.message); });
  ~LineCapture() { fw::log::remove_output(id); }
  bool has(const std::string& m) const { return std::find(lines.begin(), lines.end(), m) != lines.end(); }
};

TEST_F(ModelCommandsTest, TraySwitchLogsTheOutcomeAndAlwaysRefreshesTheTray) {
  add(local_model("good", true));
  add(local_model("absent", false));
  LineCapture log;
  // Earlier steps may already have asked for a tray refresh, so the checks count from here: one
  // more after the failed switch, two after the successful one.
  const auto before = tray_request_count(app);
  switch_model_from_tray(app, "absent");
  EXPECT_TRUE(log.has("Failed to switch model via tray: Model not downloaded: absent"));
  EXPECT_EQ(tray_request_count(app), before + 1);
  switch_model_from_tray(app, "good");
  EXPECT_TRUE(log.has("Model switched to good via tray."));
  EXPECT_EQ(load_settings(app).selected_model, "good");
  EXPECT_EQ(tray_request_count(app), before + 2);
}

TEST(MainWindow, StepsRunInOrderAndFailuresAreLogged) {
  std::vector<std::string> calls;
  // The callables are, in order, the window labels, unminimize, show, focus and the activation
  // policy. main is listed second, so it has to be found by its label and not by position. Two
  // steps fail on purpose, and the ones after unminimize must still run.
  WindowHost host{
      [] { return std::vector<std::string>{"recording_overlay", "main"}; },
      [&](const std::string& l) -> fw::Result<void> { calls.push_back("unminimize " + l); return fw::err("busy"); },
      [&](const std::string& l) -> fw::Result<void> { calls.push_back("show " + l); return {}; },
      [&](const std::string& l) -> fw::Result<void> { calls.push_back("focus " + l); return {}; },
      [&]() -> fw::Result<void> { calls.push_back("policy"); return fw::err("denied"); }};
  LineCapture log;
  show_main_window_with(host);
  EXPECT_EQ(calls, (std::vector<std::string>{"unminimize main", "show main", "focus main", "policy"}));
  EXPECT_TRUE(log.has("Failed to unminimize webview window: busy"));
  EXPECT_TRUE(log.has("Failed to set activation policy to Regular: denied"));

  calls.clear();
  host.labels = [] { return std::vector<std::string>{"recording_overlay"}; };
  show_main_window_with(host);
  // Without a main window no step runs, not even the activation policy.
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(log.has("Main window not found. Webview labels: [\"recording_overlay\"]"));
}

}  // namespace
}  // namespace tivok
