// The formatter-model commands through the command registry: the model list and the two status
// answers, the choice of model, and the downloads from a loopback server with their progress
// events, the busy slot, the cancel and the warm-up after a finished download.
#include "commands/formatter_models.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "formatter/format.h"
#include "formatter/local_llm.h"
#include "fw/app.h"
#include "fw/app_threads.h"
#include "fw/kv_store.h"
#include "llm/file_server.h"
#include "llm/llama_script.h"
#include "llm/model_catalog.h"
#include "managers/model/download/formatter_download.h"
#include "platform/credentials.h"
#include "settings/store.h"
#include "support/temp_dir.h"

namespace tivok {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

const fs::path kFakeServer = fs::path(TIVOK_BINARY_DIR) / "tests/fake_llama/llama-server";

using test::read_file;
using test::sha_hex;

// The payloads of "formatter-model-progress", in order, and a wait for the final one.
class ProgressEvents {
 public:
  explicit ProgressEvents(fw::App& app) : app_(app) {
    id_ = app.events().listen("formatter-model-progress", [this](const auto& payload) {
      std::lock_guard<std::mutex> lock(mu_);
      events_.push_back(payload.dump());
      cv_.notify_all();
    });
  }
  ~ProgressEvents() { app_.events().unsubscribe(id_); }
  // Waits until `n` final events ("done", "cancelled", "error") have come.
  std::vector<std::string> wait_finals(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_until(lock, Clock::now() + std::chrono::minutes(2), [&] { return finals() >= n; });
    return events_;
  }
  // Waits until an event satisfies `pred`.
  bool wait_for(const std::function<bool(const json&)>& pred) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_until(lock, Clock::now() + std::chrono::minutes(2), [&] {
      for (const auto& e : events_)
        if (pred(json::parse(e))) return true;
      return false;
    });
  }
  std::vector<std::string> all() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }

 private:
  size_t finals() const {
    size_t n = 0;
    for (const auto& e : events_) {
      const std::string phase = json::parse(e)["phase"];
      n += phase == "done" || phase == "cancelled" || phase == "error";
    }
    return n;
  }
  fw::App& app_;
  int id_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

constexpr size_t kSize = 300000;

// Waits for a condition that another thread or process brings about; false after two minutes.
bool wait_until(const std::function<bool()>& done) {
  const auto limit = Clock::now() + std::chrono::minutes(2);
  while (!done()) {
    if (Clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class FormatterModelCommands : public testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_DATA_HOME", dir.path.c_str(), 1);
    ::setenv("XDG_STATE_HOME", dir.path.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", dir.path.c_str(), 1);
    ::setenv("TIVOK_LLAMA_SERVER", kFakeServer.c_str(), 1);
    ::setenv("FAKE_LLAMA_SCRIPT", script.path.c_str(), 1);
    app.manage(std::make_shared<SettingsBackend>(fw::KvStore::open(dir.path / "settings_store.json").value(),
                                                 platform::make_memory_credential_store()));
    app.manage(std::make_shared<ModelDownloadSlot>());
    app.manage(std::make_shared<LocalLlm>());
    catalog = std::make_shared<download::FormatterCatalog>();
    catalog->default_model = "Tivok-Format-Small.gguf";
    auto spec = [&](std::string file, std::string name, std::vector<std::string> urls) {
      return download::ModelSpec{std::move(file), std::move(name), false, kSize, sha_hex(payload),
                                 std::move(urls)};
    };
    catalog->models = {spec("Tivok-Format-Small.gguf", "Standard", {host.url("/range")}),
                       spec("Tivok-Format-Big.gguf", "Higher accuracy", {host.url("/stall")}),
                       spec("Other.gguf", "Not a formatter", {host.url("/range")}),
                       spec(download::kEditModelFile, "Edit by voice", {host.url("/404"), host.url("/range")})};
    app.manage(catalog);
    register_formatter_model_commands(app);
    folder = formatter::formatter_dir(app);
  }
  void TearDown() override {
    host.release();
    EXPECT_TRUE(wait_idle());
    ::unsetenv("FAKE_LLAMA_SCRIPT");
  }
  // The slot is released once the download task has sent its last progress event.
  bool wait_idle() {
    return wait_until([&] { return !download::slot_busy(*app.try_state<ModelDownloadSlot>()); });
  }
  fw::Answer call(const std::string& name, json args = json::object()) {
    return app.commands().call(app, name, std::move(args));
  }
  void select(const std::string& model, FormatBackend backend = FormatBackend::Off) {
    ASSERT_TRUE(settings_backend(&app)
                    .update([&](AppSettings& s) {
                      s.format_local_model = model;
                      s.format_backend = backend;
                    })
                    .ok());
  }
  void put(const std::string& name, const std::string& bytes) {
    fs::create_directories(folder);
    std::ofstream(folder / name, std::ios::binary) << bytes;
  }

  test::TempDir dir, script;
  const std::string payload = test::random_bytes(kSize);
  test::FileServer host{payload};
  fw::App app;
  std::shared_ptr<download::FormatterCatalog> catalog;
  fs::path folder;
};

TEST_F(FormatterModelCommands, ListAndStatusAnswers) {
  select("Tivok-Format-Big.gguf");
  EXPECT_EQ(call("get_formatter_models").text,
            R"([{"filename":"Tivok-Format-Small.gguf","name":"Standard","size_bytes":300000,"installed":false,)"
            R"("selected":false},{"filename":"Tivok-Format-Big.gguf","name":"Higher accuracy","size_bytes":300000,)"
            R"("installed":false,"selected":true}])");
  EXPECT_EQ(call("get_formatter_model_status").text,
            R"({"installed":false,"downloading":false,"filename":"Tivok-Format-Big.gguf","size_bytes":300000})");
  EXPECT_EQ(call("get_command_model_status").text,
            R"({"installed":false,"downloading":false,"filename":"Qwen3.5-2B-Q4_K_M.gguf","size_bytes":300000})");

  // A file of the wrong size: present for the status, not installed for the list; the edit model
  // counts only complete.
  put("Tivok-Format-Big.gguf", "short");
  put("Tivok-Format-Small.gguf", payload);
  put(download::kEditModelFile, "");
  const json list = json::parse(call("get_formatter_models").text);
  EXPECT_EQ(list[0]["installed"], true);
  EXPECT_EQ(list[1]["installed"], false);
  EXPECT_EQ(json::parse(call("get_formatter_model_status").text)["installed"], true);
  EXPECT_EQ(json::parse(call("get_command_model_status").text)["installed"], false);
  put(download::kEditModelFile, payload);
  EXPECT_EQ(json::parse(call("get_command_model_status").text)["installed"], true);

  // A model the catalog does not know.
  select("Unknown.gguf");
  EXPECT_EQ(call("get_formatter_model_status").text, "null");
  const auto refused = call("download_formatter_model");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.text, json("unknown formatter model").dump());
  // Without an edit-model entry.
  catalog->models.pop_back();
  EXPECT_EQ(call("get_command_model_status").text, "null");
  EXPECT_EQ(call("download_command_model").text, json("unknown model").dump());
}

TEST_F(FormatterModelCommands, SetFormatterModelTakesAnyCatalogEntry) {
  select("Tivok-Format-Small.gguf");
  const auto refused = call("set_formatter_model", {{"filename", "tivok-format-small.gguf"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.text, json("unknown formatter model").dump());
  EXPECT_EQ(load_settings(app).format_local_model, "Tivok-Format-Small.gguf");
  for (const char* name : {"Tivok-Format-Big.gguf", download::kEditModelFile}) {
    const auto r = call("set_formatter_model", {{"filename", name}});
    EXPECT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.text, "null");
    EXPECT_EQ(load_settings(app).format_local_model, name);
  }
  EXPECT_FALSE(fs::exists(folder / "Tivok-Format-Big.gguf"));  // no download starts
}

// A GGUF file the user put in the formatter folder by hand is offered, can be chosen and has a
// status of its own; other files, empty ones and names outside the folder are not taken.
TEST_F(FormatterModelCommands, AModelOfTheUsersOwnIsListedChosenAndShown) {
  select("Tivok-Format-Small.gguf");
  const std::string own = "SmolLM2-135M-Instruct-Q8_0.gguf";
  put(own, "GGUF and some weights");
  put("notes.txt", "not a model");
  put(".partial.gguf", "hidden");
  put("empty.gguf", "");
  const json list = json::parse(call("get_formatter_models").text);
  ASSERT_EQ(list.size(), 3u) << list.dump();
  EXPECT_EQ(list[2], json::parse(R"({"filename":"SmolLM2-135M-Instruct-Q8_0.gguf","name":"SmolLM2-135M-Instruct-Q8_0",)"
                                 R"("size_bytes":21,"installed":true,"selected":false,"custom":true})"));

  for (const char* refused : {"notes.txt", "empty.gguf", "../settings_store.json", "gone.gguf", ".partial.gguf"}) {
    const auto r = call("set_formatter_model", {{"filename", refused}});
    EXPECT_FALSE(r.ok) << refused;
    EXPECT_EQ(r.text, json("unknown formatter model").dump()) << refused;
  }
  EXPECT_EQ(load_settings(app).format_local_model, "Tivok-Format-Small.gguf");
  const auto chosen = call("set_formatter_model", {{"filename", own}});
  ASSERT_TRUE(chosen.ok) << chosen.text;
  EXPECT_EQ(load_settings(app).format_local_model, own);
  EXPECT_EQ(json::parse(call("get_formatter_models").text)[2]["selected"], true);
  EXPECT_EQ(call("get_formatter_model_status").text,
            R"({"installed":true,"downloading":false,"filename":"SmolLM2-135M-Instruct-Q8_0.gguf","size_bytes":21,)"
            R"("custom":true})");
  EXPECT_EQ(call("download_formatter_model").text, json("unknown formatter model").dump()) << "nothing to download";

  // Taken away again: no status, as for any model that is not there.
  fs::remove(folder / own);
  EXPECT_EQ(call("get_formatter_model_status").text, "null");
  EXPECT_EQ(json::parse(call("get_formatter_models").text).size(), 2u);
}

TEST_F(FormatterModelCommands, DownloadResumesVerifiesAndWarmsTheFormatterUp) {
  select("Tivok-Format-Small.gguf", FormatBackend::Local);
  ProgressEvents events(app);
  put("Tivok-Format-Small.gguf.part", payload.substr(0, 1000));
  const auto started = call("download_formatter_model");
  ASSERT_TRUE(started.ok) << started.text;
  EXPECT_EQ(started.text, "null");
  const auto got = events.wait_finals(1);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), R"({"phase":"done","downloaded":300000,"total":300000,"error":null,)"
                        R"("filename":"Tivok-Format-Small.gguf"})");
  EXPECT_EQ(got[got.size() - 2], R"({"phase":"verifying","downloaded":300000,"total":300000,"error":null,)"
                                 R"("filename":"Tivok-Format-Small.gguf"})");
  EXPECT_EQ(read_file(folder / "Tivok-Format-Small.gguf"), payload);
  EXPECT_FALSE(fs::exists(folder / "Tivok-Format-Small.gguf.part"));
  EXPECT_EQ(host.requests(), (std::vector<std::pair<std::string, std::string>>{{"/range", "bytes=1000-"}}));

  // The warm-up after "done": the local formatter server is started for the configured model and
  // sent the four-token request.
  const test::LlamaScript llama(script.path);
  ASSERT_TRUE(wait_until([&] { return !llama.requests().empty(); }));
  EXPECT_EQ(llama.bodies().at(0)["max_tokens"], 4);
  EXPECT_TRUE(app.try_state<LocalLlm>()->child_pid().has_value());

  // Installed: nothing to do, no request, no event.
  ASSERT_TRUE(wait_idle());
  const size_t before = events.all().size();
  EXPECT_EQ(call("download_formatter_model").text, "null");
  EXPECT_EQ(host.requests().size(), 1u);
  EXPECT_EQ(events.all().size(), before);
  EXPECT_EQ(json::parse(call("get_formatter_models").text)[0]["installed"], true);
}

TEST_F(FormatterModelCommands, OneDownloadAtATimeAndCancelKeepsThePartialFile) {
  select("Tivok-Format-Big.gguf");
  ProgressEvents events(app);
  EXPECT_EQ(call("cancel_formatter_model_download").text, "null");  // nothing runs
  ASSERT_TRUE(call("download_formatter_model").ok);
  // The first chunk has arrived once the part file holds it.
  const fs::path part = folder / "Tivok-Format-Big.gguf.part";
  ASSERT_TRUE(wait_until([&] {
    std::error_code ec;
    return fs::file_size(part, ec) == 4096 && !ec;
  }));
  EXPECT_EQ(json::parse(call("get_formatter_model_status").text)["downloading"], true);
  EXPECT_EQ(json::parse(call("get_command_model_status").text)["downloading"], true);
  // The slot is taken: the edit model's download is refused with an error.
  const auto busy = call("download_command_model");
  EXPECT_FALSE(busy.ok);
  EXPECT_EQ(busy.text, json("a model download is already running").dump());

  // Cancelled while no data comes: the bytes on disk are reported and the part file stays.
  EXPECT_EQ(call("cancel_formatter_model_download").text, "null");
  const auto got = events.wait_finals(1);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), R"({"phase":"cancelled","downloaded":4096,"total":300000,"error":null,)"
                        R"("filename":"Tivok-Format-Big.gguf"})");
  EXPECT_EQ(fs::file_size(part), 4096u);
  EXPECT_FALSE(fs::exists(folder / "Tivok-Format-Big.gguf"));
  host.release();

  // The slot is free once the last event is out: a start asked for on it is taken. The edit
  // model comes from its second address after the first failed.
  ASSERT_TRUE(call("download_command_model").ok);
  const auto second = events.wait_finals(2);
  EXPECT_EQ(json::parse(second.back())["phase"], "done");
  EXPECT_EQ(json::parse(second.back())["filename"], download::kEditModelFile);
  EXPECT_EQ(read_file(folder / download::kEditModelFile), payload);
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(json::parse(call("get_command_model_status").text),
            json::parse(R"({"installed":true,"downloading":false,"filename":"Qwen3.5-2B-Q4_K_M.gguf",)"
                        R"("size_bytes":300000})"));
  // The edit-model download left the formatter selection alone.
  EXPECT_EQ(load_settings(app).format_local_model, "Tivok-Format-Big.gguf");
}

// Quitting while no data comes: the transfer is cancelled and waited for, then nothing new starts.
TEST_F(FormatterModelCommands, QuittingCancelsTheRunningDownloadAndWaitsForIt) {
  select("Tivok-Format-Big.gguf");
  ProgressEvents events(app);
  ASSERT_TRUE(call("download_formatter_model").ok);
  const fs::path part = folder / "Tivok-Format-Big.gguf.part";
  ASSERT_TRUE(wait_until([&] {
    std::error_code ec;
    return fs::file_size(part, ec) == 4096 && !ec;
  }));
  fw::app_threads(app).stop_and_join();
  const auto got = events.all();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), R"({"phase":"cancelled","downloaded":4096,"total":300000,"error":null,)"
                        R"("filename":"Tivok-Format-Big.gguf"})");
  EXPECT_FALSE(download::slot_busy(*app.try_state<ModelDownloadSlot>()));
  EXPECT_EQ(fs::file_size(part), 4096u);
  const auto refused = call("download_command_model");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.text, json("the application is quitting").dump());
  EXPECT_FALSE(download::slot_busy(*app.try_state<ModelDownloadSlot>()));
}

TEST_F(FormatterModelCommands, AFailedDownloadEndsWithOneErrorEvent) {
  catalog->models[0].urls = {host.url("/404")};
  catalog->models[0].sha256 = std::string(64, 'a');
  select("Tivok-Format-Small.gguf");
  ProgressEvents events(app);
  ASSERT_TRUE(call("download_formatter_model").ok);
  const auto got = events.wait_finals(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], R"({"phase":"error","downloaded":0,"total":300000,"error":"server answered HTTP 404 Not Found",)"
                    R"("filename":"Tivok-Format-Small.gguf"})");
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(json::parse(call("get_formatter_model_status").text)["downloading"], false);
}

}  // namespace
}  // namespace tivok
