// The speaker-model commands through the command registry: the status before and after the files
// are there, and the download of the pair from a loopback server with its progress over the
// pair, the skipped complete file, the busy slot beside the formatter's, cancel and failures.
#include "commands/diarize_models.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "formatter/local_llm.h"
#include "fw/app.h"
#include "llm/file_server.h"
#include "managers/model/download/formatter_download.h"
#include "startup/desktop_session.h"
#include "support/temp_dir.h"
#include "tivok/files/diarize.h"
#include "tivok/files/speaker_models.h"

namespace tivok {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::read_file;
using test::sha_hex;
using Clock = std::chrono::steady_clock;

// The payloads of "diarize-models-progress" in arrival order.
class ModelEvents {
 public:
  // The callback runs for each emit of the event and may do so while a test thread waits, so it
  // appends and notifies under the mutex.
  explicit ModelEvents(fw::App& app) : app_(app) {
    id_ = app.events().listen("diarize-models-progress", [this](const auto& payload) {
      std::lock_guard lock(mu_);
      events_.push_back(json::parse(payload.dump()));
      cv_.notify_all();
    });
  }
  // The callback captures this object, so it has to be unregistered before the members it writes
  // to are gone. The app is held by reference and must outlive the recorder.
  ~ModelEvents() { app_.events().unsubscribe(id_); }
  // Waits until an event satisfies `pred`; all events so far.
  std::vector<json> wait_for(const std::function<bool(const json&)>& pred) {
    // The predicate looks at the whole history, so an event that arrived before the call satisfies
    // the wait at once. After two minutes without a match the events so far are returned without a
    // failure, so the caller has to check what it got.
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, Clock::now() + std::chrono::minutes(2), [&] {
      return std::any_of(events_.begin(), events_.end(), pred);
    });
    return events_;
  }
  std::vector<json> wait_for_phase(const std::string& phase) {
    return wait_for([&](const json& e) { return e["phase"] == phase; });
  }
  std::vector<json> all() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  fw::App& app_;
  int id_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<json> events_;
};

// A default error of nullptr becomes JSON null, which makes whole-object comparison possible: an
// event that carries an error text does not equal one built without it.
json event(const std::string& phase, uint64_t downloaded, uint64_t total, json error = nullptr) {
  return json{{"phase", phase}, {"downloaded", downloaded}, {"total", total}, {"error", error}};
}

// The two sizes differ widely so that a count shows which file it belongs to: 3000 is the first
// file done, 203000 the pair. The status texts in the tests spell out 203000, so a change here
// must be made there too.
constexpr size_t kSegmentation = 3000;
constexpr size_t kEmbedding = 200000;
constexpr uint64_t kTotal = kSegmentation + kEmbedding;

class SpeakerModelCommands : public testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_DATA_HOME", dir.path.c_str(), 1);
    // Asked for only after XDG_DATA_HOME points to the temporary folder; the status test checks
    // that the result lies below it.
    folder = diarize::models_dir();
    specs = std::make_shared<diarize::SpeakerModelSpecs>();
    // Each file has a server of its own, so the requests for one can be counted apart from those
    // for the other.
    specs->models = {download::ModelSpec{diarize::kSegmentationFile, "Speaker segmentation", false, kSegmentation,
                                         sha_hex(segmentation), {small.url("/range")}},
                     download::ModelSpec{diarize::kEmbeddingFile, "Speaker voices", false, kEmbedding,
                                         sha_hex(embedding, true), {large.url("/range")}}};
    // The fixture keeps its own pointer to the managed specs. Tests change URLs or digests through
    // it, and the next download command works with the changed values.
    app.manage(specs);
    app.manage(std::make_shared<ModelDownloadSlot>());
    register_diarize_model_commands(app);
  }
  void TearDown() override {
    // The servers let go of stalled answers first, then the wait gives a running task time to end
    // before the app, servers and folder it uses are destroyed.
    small.release();
    large.release();
    EXPECT_TRUE(diarize::wait_for_model_downloads(std::chrono::minutes(2)));
  }
  fw::Answer call(const std::string& name) { return app.commands().call(app, name, json::object()); }
  json status() { return json::parse(call("diarize_status").text); }
  void put(const std::string& name, const std::string& bytes) {
    // The folder may not exist, as on a fresh fixture or after a test has removed it.
    fs::create_directories(folder);
    std::ofstream(folder / name, std::ios::binary) << bytes;
  }
  // The whole download: started, finished with `last`, the task gone.
  std::vector<json> download_until(const std::string& last) {
    // Listening starts before the command, otherwise the first events of a fast download could be
    // missed.
    ModelEvents events(app);
    const auto started = call("download_diarize_models");
    EXPECT_EQ(started.text, "true");
    events.wait_for_phase(last);
    // The last event can arrive while the task is still finishing. Waiting for its end lets
    // callers check the slot, change the specs or start again.
    EXPECT_TRUE(diarize::wait_for_model_downloads(std::chrono::minutes(2)));
    return events.all();
  }

  test::TempDir dir;
  const std::string segmentation = test::random_bytes(kSegmentation);
  // 199999 random bytes and one "!" make exactly kEmbedding bytes, the size the spec announces.
  const std::string embedding = test::random_bytes(kEmbedding).substr(0, kEmbedding - 1) + "!";
  // Members are initialised in declaration order, so the payload strings have to stand above the
  // servers built from them.
  test::FileServer small{segmentation}, large{embedding};
  fw::App app;
  std::shared_ptr<diarize::SpeakerModelSpecs> specs;
  fs::path folder;
};

TEST_F(SpeakerModelCommands, StatusCountsFilesThatExistWhateverTheirSize) {
  // The size is the sum from the specs, 3000 + 200000, not what lies on disk: it is the same here
  // with no files and below with a nine-byte embedding file.
  EXPECT_EQ(call("diarize_status").text, R"({"installed":false,"size_bytes":203000})");
  EXPECT_FALSE(files::models_installed(app)) << "the memo asks the same question";
  put(diarize::kSegmentationFile, segmentation);
  put(std::string(diarize::kEmbeddingFile) + ".part", embedding);
  EXPECT_EQ(status()["installed"], false) << "a partial download is not a model";
  // Nine bytes instead of 200000 are enough, since the status asks only whether both names exist.
  put(diarize::kEmbeddingFile, "cut short");
  EXPECT_EQ(call("diarize_status").text, R"({"installed":true,"size_bytes":203000})");
  EXPECT_TRUE(files::models_installed(app));
  // The shipped pair: its sizes, its folder, its addresses under one base.
  const auto shipped = diarize::model_specs();
  ASSERT_EQ(shipped.size(), 2u);
  EXPECT_EQ(diarize::total_size(shipped), 5992913u + 26534365u);
  EXPECT_EQ(folder, dir.path / "app.tivok.derizur" / "diarization");
  for (const auto& s : shipped) {
    ASSERT_EQ(s.urls.size(), 1u);
    EXPECT_TRUE(s.urls[0].ends_with("/" + s.filename)) << s.urls[0];
    EXPECT_EQ(s.sha256, "");  // no digest is published: the size decides
  }
  EXPECT_EQ(shipped[0].urls[0].substr(0, shipped[0].urls[0].rfind('/')),
            shipped[1].urls[0].substr(0, shipped[1].urls[0].rfind('/')));
}

TEST_F(SpeakerModelCommands, DownloadsWhatIsMissingWithProgressOverThePair) {
  struct Case {
    const char* name;
    bool segmentation_present;
    size_t small_requests;
    uint64_t first_at_least;
  };
  for (const Case& c : {Case{"nothing there", false, 1, 0}, Case{"segmentation there", true, 0, kSegmentation}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder);
    if (c.segmentation_present) put(diarize::kSegmentationFile, segmentation);
    // The servers count requests over the whole test, so each case compares with the count at its
    // start.
    const size_t small_before = small.requests().size(), large_before = large.requests().size();
    const auto got = download_until("done");
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), event("done", kTotal, kTotal));
    // With the segmentation file already there, the very first event must start at 3000 or more,
    // not at 0.
    EXPECT_GE(got.front()["downloaded"].get<uint64_t>(), c.first_at_least) << got.front();
    // Each file's own end is part of the way, never the end of the pair; the count only grows.
    uint64_t last = 0;
    // The bound leaves out the last event, the "done" checked above; any earlier "done" fails the
    // phase check.
    for (size_t i = 0; i + 1 < got.size(); ++i) {
      EXPECT_TRUE(got[i]["phase"] == "downloading" || got[i]["phase"] == "verifying") << got[i];
      EXPECT_EQ(got[i]["total"], kTotal);
      EXPECT_GE(got[i]["downloaded"].get<uint64_t>(), last);
      last = got[i]["downloaded"];
    }
    EXPECT_EQ(small.requests().size() - small_before, c.small_requests);
    EXPECT_EQ(large.requests().size() - large_before, 1u);
    EXPECT_EQ(read_file(folder / diarize::kSegmentationFile), segmentation);
    EXPECT_EQ(read_file(folder / diarize::kEmbeddingFile), embedding);
    EXPECT_FALSE(fs::exists(folder / (std::string(diarize::kEmbeddingFile) + ".part")));
    EXPECT_EQ(status()["installed"], true);
  }
  // Both complete: no request, only the closing "done".
  const size_t requests = small.requests().size() + large.requests().size();
  // This relies on the last case of the loop having left both files complete in the folder.
  EXPECT_EQ(download_until("done"), std::vector<json>{event("done", kTotal, kTotal)});
  EXPECT_EQ(small.requests().size() + large.requests().size(), requests);
}

TEST_F(SpeakerModelCommands, OneDownloadAtATimeBesideTheFormattersAndCancelKeepsThePart) {
  EXPECT_EQ(call("cancel_diarize_download").text, "null");  // nothing runs: nothing changes
  EXPECT_FALSE(download::slot_busy(diarize::speaker_model_slot()));
  // This address delivers the first 4096 bytes and then holds the answer open, which keeps the
  // task running for the checks below.
  specs->models[1].urls = {large.url("/stall")};
  // A formatter-model download holds its own slot; the speaker models start all the same.
  auto formatter = download::try_begin(*app.try_state<ModelDownloadSlot>());
  ASSERT_TRUE(formatter.has_value());
  ModelEvents events(app);
  ASSERT_EQ(call("download_diarize_models").text, "true");
  const fs::path part = folder / (std::string(diarize::kEmbeddingFile) + ".part");
  // Until the part file exists, file_size sets the error code and the lambda gives false, so
  // polling goes on without an exception.
  ASSERT_TRUE(startup_test::eventually([&] {
    std::error_code ec;
    return fs::file_size(part, ec) == 4096 && !ec;
  })) << "the first chunk of the second file";

  // A second request while it runs: false, and no event of its own.
  const size_t seen = events.all().size();
  EXPECT_EQ(call("download_diarize_models").text, "false");
  EXPECT_FALSE(formatter.value()->load()) << "the formatter's download is not cancelled";
  EXPECT_EQ(call("cancel_diarize_download").text, "null");
  // Two "cancelled" events come: the downloader's own (with the part's bytes) and then the task's.
  const json task_cancelled = event("cancelled", kSegmentation, kTotal);
  const auto got = events.wait_for([&](const json& e) { return e == task_cancelled; });
  EXPECT_EQ(got.back(), task_cancelled);
  EXPECT_GE(got.size(), seen + 2) << "the downloader's own cancel and the task's";
  EXPECT_EQ(got[got.size() - 2]["phase"], "cancelled");
  // The slot is checked after the task has ended, as the event alone does not show that it is
  // free.
  EXPECT_TRUE(diarize::wait_for_model_downloads(std::chrono::minutes(2)));
  EXPECT_FALSE(download::slot_busy(diarize::speaker_model_slot()));
  EXPECT_EQ(fs::file_size(part), 4096u);
  EXPECT_EQ(read_file(folder / diarize::kSegmentationFile), segmentation);
  EXPECT_EQ(status()["installed"], false);
  // The test took the formatter's slot by hand, so it also gives it back by hand.
  download::release_slot(*app.try_state<ModelDownloadSlot>());

  // Resumed later from the part file.
  large.release();
  specs->models[1].urls = {large.url("/range")};
  EXPECT_EQ(download_until("done").back(), event("done", kTotal, kTotal));
  // The range starts at offset 4096, the first byte the part file lacks; the comparison below
  // shows that both pieces join without a gap or overlap.
  EXPECT_EQ(large.requests().back(), (std::pair<std::string, std::string>{"/range", "bytes=4096-"}));
  EXPECT_EQ(read_file(folder / diarize::kEmbeddingFile), embedding);
}

TEST_F(SpeakerModelCommands, AFailureEndsWithOneErrorAtTheFilesDoneSoFar) {
  struct Case {
    const char* name;
    std::function<void(download::ModelSpec&)> spoil;
    // A null pointer means that only the beginning of the message is fixed and is compared as a
    // prefix.
    const char* error;
    bool part_kept;
  };
  const Case cases[] = {
      {"refused", [&](download::ModelSpec& s) { s.urls = {large.url("/404")}; }, "server answered HTTP 404 Not Found",
       false},
      {"corrupted", [](download::ModelSpec& s) { s.sha256 = std::string(64, 'a'); },
       "checksum mismatch: the download was corrupted, please try again", false},
      {"no address", [](download::ModelSpec& s) { s.urls.clear(); }, "no download URL configured", false},
      {"connection lost", [&](download::ModelSpec& s) { s.urls = {large.url("/cut")}; }, nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty folder makes every case fetch the segmentation file again and keeps a part file of
    // one case out of the next.
    fs::remove_all(folder);
    // The spoiling changes the managed spec in place, so a copy is put back after the run. That is
    // possible because download_until returns only when the task has ended.
    auto spec = specs->models[1];
    c.spoil(specs->models[1]);
    const auto got = download_until("error");
    specs->models[1] = spec;
    ASSERT_FALSE(got.empty());
    const json& last = got.back();
    EXPECT_EQ(last["phase"], "error");
    EXPECT_EQ(last["downloaded"], kSegmentation) << "the segmentation file was finished";
    EXPECT_EQ(last["total"], kTotal);
    if (c.error)
      EXPECT_EQ(last["error"], c.error);
    else
      EXPECT_TRUE(last["error"].get<std::string>().starts_with("connection lost: ")) << last;
    EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const json& e) { return e["phase"] == "error"; }), 1);
    // Only a lost connection leaves a part worth resuming. After a checksum mismatch the part is
    // gone, so a retry does not build on the bad bytes.
    EXPECT_EQ(fs::exists(folder / (std::string(diarize::kEmbeddingFile) + ".part")), c.part_kept);
    EXPECT_TRUE(fs::exists(folder / diarize::kSegmentationFile));
    EXPECT_FALSE(fs::exists(folder / diarize::kEmbeddingFile));
    EXPECT_FALSE(download::slot_busy(diarize::speaker_model_slot()));
  }
}

}  // namespace
}  // namespace tivok
