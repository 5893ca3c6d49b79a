// The ten history commands as the interface calls them, over the loopback HTTP transport, with
// the events read from the main window's event stream; a retry through the dictation's own
// post-processing (the language model on a loopback chat-completion server); and a dictation cut
// short by a crash brought back into the history and transcribed again.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "audio_toolkit/audio/utils.h"
#include "base/log.h"
#include "commands/history.h"
#include "formatter/local_llm.h"
#include "fw/ipc_server.h"
#include "managers/history/entry_apps.h"
#include "managers/history/history_manager.h"
#include "managers/transcription/pipeline_fixture.h"
#include "support/event_stream.h"
#include "support/process.h"
#include "tivok/recovery.h"

// Declared outside the namespaces because it is defined at global scope; inside tivok the same
// line would declare another function and fail to link.
fw::AssetTable test_web_assets();

namespace tivok {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using vocrin_test::script;

// Runs the real commands behind the HTTP server against a history in a temporary folder. Tests act
// through post(), look at the database through sql() and read the announcements from the event
// stream.
class HistoryCommands : public ::testing::Test {
 protected:
  // The order matters: the settings go in before the history, whose retention callback loads them
  // through the app; the commands are registered before the server starts; and the event stream
  // comes last, since it needs the port and the token.
  void SetUp() override {
    app.manage(std::make_shared<SettingsBackend>(fw::KvStore::open(dir.path / "settings_store.json").value(),
                                                 platform::make_memory_credential_store()));
    set([](AppSettings& s) {
      s.selected_model = "tiny";
      s.custom_words.clear();
      // Keeps the clean-up from deleting rows the tests have just added. Tests about the clean-up
      // choose another period themselves.
      s.recording_retention_period = RecordingRetentionPeriod::Never;
    });
    // The manager gets two callbacks: one passes its events to the app, the other reads limit and
    // period afresh from the settings whenever it is asked, so a changed setting counts without a
    // new manager.
    auto m = HistoryManager::create(
        data(), [this](const std::string& name, const nlohmann::ordered_json& payload) { app.emit(name, payload); },
        [this] {
          const AppSettings s = load_settings(app);
          return HistoryRetention{s.history_limit, s.recording_retention_period};
        });
    ASSERT_TRUE(m.ok()) << m.error();
    history = *m;
    app.manage(history);
    app.manage(std::make_shared<LocalLlm>());
    register_history_commands(app);
    ASSERT_TRUE(server.start().ok());
    events = std::make_unique<test::EventStream>(app, server.port(), server.token());
  }
  // The stream is closed while its server still runs, and the stores are flushed while the
  // temporary folder still exists, as the members are destroyed only after this method.
  void TearDown() override {
    events.reset();
    server.stop();
    fw::KvStore::flush_all();
  }
  fs::path data() const { return dir.path / "data"; }
  // The assertion returns from this helper alone: a failed update marks the test as failed, but
  // the test runs on.
  void set(const std::function<void(AppSettings&)>& change) { ASSERT_TRUE(settings_backend(&app).update(change).ok()); }

  struct Reply {
    int status = 0;
    std::string body;
  };
  // Without an HTTP answer the reply has status 0 and an empty body, so a broken connection fails
  // the comparison in the test instead of crashing on an empty result.
  Reply post(const std::string& command, const json& args = json::object()) {
    httplib::Client c("127.0.0.1", server.port());
    // The request stays open until the command has finished, and a retry transcribes and
    // post-processes within it, hence the five minutes.
    c.set_read_timeout(300, 0);
    auto r = c.Post("/ipc/" + command, {{"Authorization", "Bearer " + server.token()}}, args.dump(), "application/json");
    if (!r) return {};
    return {r->status, r->body};
  }
  // An error from a command arrives as status 422 with a single "error" member, so comparing
  // bodies checks the exact message.
  static Reply refused(const std::string& error) { return {422, json{{"error", error}}.dump()}; }

  // Reads and writes through the sqlite3 program, independently of the manager under test. The
  // statements sit inside double quotes on a shell command line, so they must not contain double
  // quotes, backticks or dollar signs. Several rows come back separated by line breaks.
  std::string sql(const std::string& statements) {
    auto r = test::run_command("sqlite3 '" + (data() / "history.db").string() + "' \"" + statements + "\" 2>&1");
    EXPECT_EQ(r.exit_code, 0) << statements << ": " << r.output;
    while (!r.output.empty() && r.output.back() == '\n') r.output.pop_back();
    return r.output;
  }
  // Rows with these texts, ids from 1, each with a recording "kelvo-<id>.wav" of one second.
  void add_rows(const std::vector<std::pair<std::string, std::string>>& texts) {
    for (const auto& [text, processed] : texts) {
      // The file name contains the id, which is known only once the row exists. The row is
      // therefore saved without a name and given one by the update below. An empty processed text
      // is stored as null.
      auto e = history->save_transcription("", text, false,
                                           processed.empty() ? std::nullopt : std::optional<std::string>(processed),
                                           std::nullopt);
      ASSERT_TRUE(e.ok());
      const std::string name = fmt::format("kelvo-{}.wav", e->id);
      sql(fmt::format("UPDATE transcription_history SET file_name = '{}' WHERE id = {};", name, e->id));
      ASSERT_TRUE(save_wav_file((history->recordings_dir() / name).string(), std::vector<float>(16000, 0.25f)).ok());
    }
    (void)events->drain();
  }
  // Keeps the order of the answer, so that comparing the ids also checks the sorting.
  std::vector<int64_t> ids(const Reply& r) {
    std::vector<int64_t> out;
    const json page = json::parse(r.body);
    for (const auto& e : page["entries"]) out.push_back(e["id"]);
    return out;
  }
  // The history events since the previous drain.
  std::vector<std::string> history_events() {
    std::vector<std::string> out;
    // Draining empties the stream, so events of other kinds are discarded here as well and cannot
    // be looked at afterwards.
    for (auto& line : events->drain())
      if (line.find(R"("event":"history-update-payload")") != std::string::npos) out.push_back(line);
    return out;
  }
  bool has_more(const Reply& r) { return json::parse(r.body)["has_more"]; }
  // The output of sha256sum includes the path, so two results can be compared only for the same
  // file.
  std::string sha256(const fs::path& file) { return test::run_command("sha256sum '" + file.string() + "'").output; }

  // Members are destroyed from the bottom up: the event stream, history, server and app go first,
  // and the folder they use goes last.
  test::TempDir dir;
  fw::App app;
  fw::IpcServer server{app, test_web_assets()};
  std::shared_ptr<HistoryManager> history;
  std::unique_ptr<test::EventStream> events;
};

TEST_F(HistoryCommands, PagesAreNewestFirstWithACursor) {
  add_rows({{"one", ""}, {"two", ""}, {"three", ""}});
  struct Case {
    json args;
    std::vector<int64_t> ids;
    bool has_more;
  };
  // The cursor is an id that is itself left out: cursor 3 with limit 1 gives entry 2, and entry 1
  // is still to come. A cursor without a limit is ignored and gives all three. Limit 0 gives an
  // empty page that still reports more.
  const std::vector<Case> cases{
      {{{"limit", 2}}, {3, 2}, true},
      {{{"cursor", 2}, {"limit", 2}}, {1}, false},
      {{{"cursor", 3}, {"limit", 1}}, {2}, true},
      {{{"limit", 0}}, {}, true},
      {{{"cursor", 2}}, {3, 2, 1}, false},
      {json::object(), {3, 2, 1}, false},
      {{{"cursor", 1}, {"limit", 5}}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto r = post("get_history_entries", c.args);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(ids(r), c.ids);
    EXPECT_EQ(has_more(r), c.has_more);
  }
  // The exact answer: members in their order, absent texts as null.
  const std::string ts = sql("SELECT timestamp FROM transcription_history WHERE id = 1;");
  const std::string title = sql("SELECT title FROM transcription_history WHERE id = 1;");
  // Compared as text because parsing would hide the order of the members. The doubled braces are
  // fmt's way of writing a single one.
  EXPECT_EQ(post("get_history_entries", {{"cursor", 2}, {"limit", 2}}).body,
            fmt::format(R"({{"entries":[{{"id":1,"file_name":"kelvo-1.wav","timestamp":{},"saved":false,"title":"{}",)"
                        R"("transcription_text":"one","post_processed_text":null,"post_process_prompt":null,)"
                        R"("post_process_requested":false}}],"has_more":false}})",
                        ts, title));
  // A negative limit is refused outright, while one that is too large is lowered.
  EXPECT_EQ(post("get_history_entries", {{"limit", -1}}).status, 422);
}

TEST_F(HistoryCommands, ALimitAbove100IsServedAs100) {
  // One recursive statement writes the 105 rows directly, without 105 saves and their events. The
  // time equals the id, so newest first means the highest id first either way.
  sql("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 105) INSERT INTO "
      "transcription_history (file_name, timestamp, title, transcription_text) SELECT 'kelvo-' || x || '.wav', x, "
      "'Recording', 'text ' || x FROM c;");
  auto r = post("get_history_entries", {{"limit", 500}});
  ASSERT_EQ(r.status, 200);
  const auto got = ids(r);
  ASSERT_EQ(got.size(), 100u);
  EXPECT_EQ(got.front(), 105);
  // The hundred newest of 105 rows run from 105 down to 6; the five left over are why more is
  // reported.
  EXPECT_EQ(got.back(), 6);
  EXPECT_TRUE(has_more(r));
  // A blank query counts as no filter, and the cap of 100 holds for the search too.
  EXPECT_EQ(ids(post("search_history_entries", {{"query", " "}})).size(), 100u);
}

TEST_F(HistoryCommands, SearchMatchesTheQueryLiterally) {
  // Several rows are decoys for SQL wildcards: a percent sign taken as one would also find row 2,
  // and an underscore would also find row 4. Row 6 can be found by "hello" only through its
  // processed text.
  add_rows({{"100% sure", ""},            // 1
            {"100 percent sure", ""},     // 2
            {"snake_case", ""},           // 3
            {"snakeXcase", ""},           // 4
            {"back\\slash", ""},          // 5
            {"raw", "Hello World"},       // 6
            {"say hello there", ""},      // 7
            {"", ""}});                   // 8
  struct Case {
    const char* query;
    std::vector<int64_t> ids;
  };
  // "0% s" is the sharper percent case: as a pattern it would match "100 percent sure" too, with a
  // 0 and later a space and an s. Blanks around a query are dropped and letter case does not
  // count, so "  hello " and "HELLO" both give 7 and 6.
  const std::vector<Case> cases{
      {"100%", {1}},
      {"0% s", {1}},
      {"e_c", {3}},
      {"\\", {5}},
      {"k\\s", {5}},
      {"  hello ", {7, 6}},
      {"HELLO", {7, 6}},
      {"", {8, 7, 6, 5, 4, 3, 2, 1}},
      {" \t ", {8, 7, 6, 5, 4, 3, 2, 1}},
      {"Recording", {}},  // the title is not searched
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = post("search_history_entries", {{"query", c.query}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(ids(r), c.ids);
    EXPECT_FALSE(has_more(r));
  }
}

TEST_F(HistoryCommands, ToggleFlipsSavedAndAnnouncesIt) {
  add_rows({{"one", ""}});
  EXPECT_EQ(post("toggle_history_entry_saved", {{"id", 1}}).body, "null");
  EXPECT_EQ(sql("SELECT saved FROM transcription_history;"), "1");
  EXPECT_EQ(post("toggle_history_entry_saved", {{"id", 1}}).body, "null");
  EXPECT_EQ(sql("SELECT saved FROM transcription_history;"), "0");
  // An unknown id is an error here, and it sends no event: the list below holds just the two
  // successful toggles.
  auto r = post("toggle_history_entry_saved", {{"id", 9}});
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body, refused("Query returned no rows").body);
  EXPECT_EQ(events->drain(), (std::vector<std::string>{
                                 R"({"event":"history-update-payload","payload":{"action":"toggled","id":1}})",
                                 R"({"event":"history-update-payload","payload":{"action":"toggled","id":1}})"}));
}

TEST_F(HistoryCommands, AudioPathsStayInsideTheRecordingsFolder) {
  // A separator is refused even where the path would stay inside the folder, as with "a/b.wav".
  // The backslash is refused too, although Linux allows it in a file name.
  for (const char* name : {"../history.db", "/etc/passwd", "", ".", "..", "a/b.wav", "..\\x.wav"}) {
    SCOPED_TRACE(name);
    auto r = post("get_audio_file_path", {{"fileName", name}});
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(r.body, refused("Invalid file path").body);
  }
  auto r = post("get_audio_file_path", {{"fileName", "kelvo-1.wav"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body), (history->recordings_dir() / "kelvo-1.wav").string()) << "the file need not exist";
}

TEST_F(HistoryCommands, DeleteRemovesRowAndRecordingAndAnnouncesIt) {
  add_rows({{"one", ""}, {"two", ""}});
  record_entry_app(data(), 1, "Mail");
  EXPECT_EQ(post("delete_history_entry", {{"id", 1}}).body, "null");
  // Deleting an id that does not exist succeeds and is announced like any other, so a repeated
  // delete does no harm. Toggling such an id is an error instead.
  EXPECT_EQ(post("delete_history_entry", {{"id", 77}}).body, "null");
  EXPECT_EQ(sql("SELECT group_concat(id) FROM transcription_history;"), "2");
  EXPECT_FALSE(fs::exists(history->recordings_dir() / "kelvo-1.wav"));
  EXPECT_TRUE(fs::exists(history->recordings_dir() / "kelvo-2.wav"));
  // The app name lives in a table of its own and outlasts the entry.
  EXPECT_EQ(sql("SELECT app_name FROM tivok_entry_app WHERE entry_id = 1;"), "Mail");
  EXPECT_EQ(events->drain(), (std::vector<std::string>{
                                 R"({"event":"history-update-payload","payload":{"action":"deleted","id":1}})",
                                 R"({"event":"history-update-payload","payload":{"action":"deleted","id":77}})"}));
  // A row that cannot be deleted keeps its recording.
  sql("CREATE TRIGGER keep BEFORE DELETE ON transcription_history BEGIN SELECT RAISE(ABORT, 'kept'); END;");
  // The trigger's message comes back as the command's error. That the recording is still there
  // shows the order of the delete: the row first, the file only once the row is gone.
  EXPECT_EQ(post("delete_history_entry", {{"id", 2}}).body, refused("kept").body);
  EXPECT_TRUE(fs::exists(history->recordings_dir() / "kelvo-2.wav"));
}

TEST_F(HistoryCommands, LimitAndRetentionAreStoredThenApplied) {
  add_rows({{"one", ""}, {"two", ""}, {"three", ""}});
  // A saved entry is exempt from the clean-up, which is why entry 1 outlives the limit of 0 below.
  sql("UPDATE transcription_history SET saved = 1 WHERE id = 1;");
  auto r = post("update_recording_retention_period", {{"period", "days_3"}});
  EXPECT_EQ(r.body, refused("Invalid retention period: days_3").body);
  // The refused value has not touched the stored period.
  EXPECT_EQ(load_settings(app).recording_retention_period, RecordingRetentionPeriod::Never);
  EXPECT_EQ(post("update_recording_retention_period", {{"period", "Days3"}}).body,
            refused("Invalid retention period: Days3").body);

  // The limit is stored but has no effect as long as the period is Never.
  EXPECT_EQ(post("update_history_limit", {{"limit", 0}}).body, "null");
  EXPECT_EQ(load_settings(app).history_limit, 0u);
  EXPECT_EQ(sql("SELECT count(*) FROM transcription_history;"), "3") << "never deletes nothing";
  // The new period is applied at once, together with the limit of 0 stored before: entries 2 and 3
  // go with their recordings, and the saved entry 1 stays.
  EXPECT_EQ(post("update_recording_retention_period", {{"period", "preserve_limit"}}).body, "null");
  EXPECT_EQ(load_settings(app).recording_retention_period, RecordingRetentionPeriod::PreserveLimit);
  EXPECT_EQ(sql("SELECT group_concat(id) FROM transcription_history;"), "1");
  EXPECT_FALSE(fs::exists(history->recordings_dir() / "kelvo-3.wav"));
  EXPECT_TRUE(fs::exists(history->recordings_dir() / "kelvo-1.wav"));
  EXPECT_TRUE(events->drain().empty()) << "the clean-up sends no event";

  // The setting is stored even when the clean-up then fails.
  set([](AppSettings& s) { s.history_limit = 10; });
  add_rows({{"four", ""}});
  sql("CREATE TRIGGER keep BEFORE DELETE ON transcription_history BEGIN SELECT RAISE(ABORT, 'kept'); END;");
  set([](AppSettings& s) { s.recording_retention_period = RecordingRetentionPeriod::PreserveLimit; });
  // One unsaved row is within a limit of 5, so nothing is deleted and the trigger stays quiet.
  // Only the limit of 0 calls for a delete, which then fails.
  EXPECT_EQ(post("update_history_limit", {{"limit", 5}}).body, "null");
  EXPECT_EQ(post("update_history_limit", {{"limit", 0}}).body, refused("kept").body);
  EXPECT_EQ(load_settings(app).history_limit, 0u);
}

TEST_F(HistoryCommands, RestyleAnswersTheFormatterTextAndChangesNothing) {
  add_rows({{"my grocery list is twenty five eggs", ""}});
  set([](AppSettings& s) {
    s.format_backend = FormatBackend::Off;
    s.format_mode = FormatMode::Verbatim;
  });
  // Both states are taken before the requests and compared at the end, since a restyle only shows
  // a text and must store neither that text nor the mode it was asked for.
  const std::string db_before = sha256(data() / "history.db");
  const std::string settings_before = settings_backend(&app).load().write_json();

  auto verbatim = post("restyle_history_entry", {{"id", 1}, {"mode", "verbatim"}, {"tone", "none"}});
  auto clean = post("restyle_history_entry", {{"id", 1}, {"mode", "clean"}, {"tone", "formal"}});
  ASSERT_EQ(verbatim.status, 200) << verbatim.body;
  ASSERT_EQ(clean.status, 200) << clean.body;
  // The formatter's own text in the mode asked for, not the stored mode.
  EXPECT_EQ(verbatim.body, R"("My grocery list is twenty five eggs")");
  EXPECT_NE(clean.body, verbatim.body);
  // The number tells the modes apart: clean writes "twenty five" as 25, while verbatim keeps the
  // words and only starts with a capital.
  EXPECT_NE(clean.body.find("25"), std::string::npos) << clean.body;
  EXPECT_EQ(post("restyle_history_entry", {{"id", 4}, {"mode", "clean"}, {"tone", "none"}}).body,
            refused("History entry 4 not found").body);
  auto bad = post("restyle_history_entry", {{"id", 1}, {"mode", "loud"}, {"tone", "none"}});
  EXPECT_EQ(bad.status, 422);
  // An unknown mode is refused with a message that names the argument.
  EXPECT_NE(json::parse(bad.body)["error"].get<std::string>().find("`mode`"), std::string::npos) << bad.body;

  EXPECT_EQ(sha256(data() / "history.db"), db_before);
  EXPECT_EQ(settings_backend(&app).load().write_json(), settings_before);
  EXPECT_TRUE(events->drain().empty());
}

TEST_F(HistoryCommands, EntryAppsAnswerPairsInTheGivenOrder) {
  // The app names need no history rows: neither 12 nor 9 exists as an entry here.
  record_entry_app(data(), 12, "Mail");
  record_entry_app(data(), 9, "Notes");
  auto r = post("get_entry_apps", {{"ids", {12, 3, 9, 12}}});
  ASSERT_EQ(r.status, 200);
  // Id 3 has no app and is left out instead of answered with null, the repeated 12 is answered
  // twice, and nothing is sorted. A caller must therefore match by id and not by position.
  EXPECT_EQ(r.body, R"([[12,"Mail"],[9,"Notes"],[12,"Mail"]])");
  EXPECT_EQ(post("get_entry_apps", {{"ids", json::array()}}).body, "[]");
}

// An OpenAI-style chat-completion server on the loopback interface; answers every request with
// `reply` and keeps the user messages it was sent.
class ChatServer {
 public:
  // The port is bound before the thread starts, so it is known at once. The constructor then waits
  // for the server to run, so that the destructor's stop() reaches a running server and the join
  // can return.
  explicit ChatServer(std::string reply) : reply_(std::move(reply)) {
    server_.Post("/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
      {
        // Requests are handled on the server's own threads while the test reads the messages on
        // another, so both sides take the lock.
        std::lock_guard lock(mu_);
        const json body = json::parse(req.body);
        for (const auto& m : body["messages"])
          if (m["role"] == "user") seen_.push_back(m["content"]);
      }
      res.set_content(json({{"choices", {{{"message", {{"role", "assistant"}, {"content", reply_}}}}}}}).dump(),
                      "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  // The thread sits in the listening loop until stop() ends it; joining first would wait forever.
  ~ChatServer() {
    server_.stop();
    thread_.join();
  }
  // Ends in "/v1" because the client adds "/chat/completions" itself, which together gives the
  // route registered above.
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  // Returns a copy, so the caller can compare it after the lock has been released.
  std::vector<std::string> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::string reply_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<std::string> seen_;
};

// Adds the dictation's pipeline to the fixture, with a scripted engine that "hears" whatever
// script().run_text holds.
class RetryCommand : public HistoryCommands {
 protected:
  // The base set-up comes first because the pipeline works on its app and settings. The model
  // written here has the name that the base class selects, "tiny".
  void SetUp() override {
    HistoryCommands::SetUp();
    pipeline = std::make_unique<testing::Pipeline>(app);
    pipeline->write_model("tiny");
  }
  std::unique_ptr<testing::Pipeline> pipeline;
};

TEST_F(RetryCommand, FillsTheTextOfAnEmptyEntry) {
  add_rows({{"", ""}});
  // Sets a saved flag and an old processed text, to show that a retry keeps the first and replaces
  // the second.
  sql("UPDATE transcription_history SET saved = 1, post_processed_text = 'old' WHERE id = 1;");
  const std::string before = sql("SELECT file_name || '|' || timestamp || '|' || title FROM transcription_history;");
  script().run_text = "hello world";
  auto r = post("retry_history_entry_transcription", {{"id", 1}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "null");
  // The ifnull calls are needed because joining a null with || makes the whole result null. The
  // raw text and the formatter's version, with its capital, land in separate columns.
  EXPECT_EQ(sql("SELECT transcription_text || '|' || ifnull(post_processed_text, 'null') || '|' || saved || '|' || "
                "ifnull(post_process_prompt, 'null') FROM transcription_history;"),
            "hello world|Hello world|1|null");
  EXPECT_EQ(sql("SELECT file_name || '|' || timestamp || '|' || title FROM transcription_history;"), before);
  const auto updates = history_events();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_NE(updates[0].find(R"("payload":{"action":"updated","entry":{"id":1,"file_name":"kelvo-1.wav",)"),
            std::string::npos)
      << updates[0];
  EXPECT_NE(updates[0].find(R"("saved":true,)"), std::string::npos);
  EXPECT_NE(updates[0].find(R"("transcription_text":"hello world","post_processed_text":"Hello world",)"),
            std::string::npos);
}

TEST_F(RetryCommand, AnEntryThatAskedForPostProcessingGoesToTheLanguageModel) {
  // Differs from the "Hello world" of the formatter, so the stored text shows which of the two
  // produced it.
  ChatServer chat("Hello, world: rewritten.");
  set([&](AppSettings& s) {
    s.post_process_provider_id = "custom";
    for (auto& p : s.post_process_providers)
      if (p.id == "custom") {
        p.base_url = chat.base_url();
        // The fake server answers with plain text and not with a structured object.
        p.supports_structured_output = false;
      }
    s.post_process_models["custom"] = "local-test";
    // The transcription takes the place of ${output} in the message sent, while the entry stores
    // the prompt with the placeholder still in it.
    s.post_process_prompts = {{"p1", "Rewrite", "Rewrite this:\n${output}"}};
    s.post_process_selected_prompt_id = "p1";
  });
  // Two equal entries that differ only in the flag set below, so a difference in the outcome comes
  // from that flag.
  add_rows({{"", ""}, {"", ""}});
  sql("UPDATE transcription_history SET post_process_requested = 1 WHERE id = 1;");
  script().run_text = "hello world";
  ASSERT_EQ(post("retry_history_entry_transcription", {{"id", 1}}).body, "null");
  ASSERT_EQ(post("retry_history_entry_transcription", {{"id", 2}}).body, "null");

  EXPECT_EQ(chat.seen(), std::vector<std::string>{"Rewrite this:\nhello world"}) << "only the entry that asked";
  // The stored prompt of entry 1 contains a line break, so its row takes up two lines of the
  // expected output.
  EXPECT_EQ(sql("SELECT id || '|' || transcription_text || '|' || ifnull(post_processed_text, 'null') || '|' || "
                "ifnull(post_process_prompt, 'null') || '|' || post_process_requested FROM transcription_history;"),
            "1|hello world|Hello, world: rewritten.|Rewrite this:\n${output}|1\n"
            "2|hello world|Hello world|null|0");
  const auto updates = history_events();
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_NE(updates[0].find(R"("post_processed_text":"Hello, world: rewritten.")"), std::string::npos) << updates[0];
}

TEST_F(RetryCommand, RefusalsLeaveTheEntryAsItWas) {
  add_rows({{"kept", ""}, {"kept too", ""}, {"kept three", ""}});
  fs::remove(history->recordings_dir() / "kelvo-1.wav");
  // Takes the error from the reader itself, so the expected message follows its wording and the
  // system's.
  const auto missing = read_wav_file((history->recordings_dir() / "kelvo-1.wav").string());
  ASSERT_FALSE(missing.ok());
  // Replaces the second recording with a valid file that has no samples, a different refusal from
  // a file that cannot be read.
  ASSERT_TRUE(save_wav_file((history->recordings_dir() / "kelvo-2.wav").string(), std::vector<float>{}).ok());
  struct Case {
    int64_t id;
    const char* run_text;
    std::string error;
  };
  // The "x" would show up in the entry if a refusal came too late. The last case has a proper
  // one-second recording, but the engine hears nothing in it.
  const std::vector<Case> cases{
      {42, "x", "History entry 42 not found"},
      {1, "x", "Failed to load audio: " + missing.error()},
      {2, "x", "Recording has no audio samples"},
      {3, "", "Recording contains no speech"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    script().run_text = c.run_text;
    EXPECT_EQ(post("retry_history_entry_transcription", {{"id", c.id}}).body, refused(c.error).body);
  }
  // A failed retry keeps the earlier text instead of emptying it, and announces no update.
  EXPECT_EQ(sql("SELECT group_concat(transcription_text, ',') FROM transcription_history;"), "kept,kept too,kept three");
  EXPECT_TRUE(history_events().empty());
}

TEST_F(RetryCommand, AnInterruptedDictationComesBackAndCanBeTranscribed) {
  // 64,045 bytes: a header whose sizes the killed writer never filled in, 64,000 bytes of samples
  // and one odd byte.
  const fs::path journal = recovery::inflight_path(data());
  fs::create_directories(journal.parent_path());
  {
    // 4 + 32 + 4 + 4 bytes make up the 44 of a WAV header, with the two chunk names in place and
    // everything else zero.
    std::string bytes = "RIFF";
    bytes.append(32, '\0');
    bytes += "data";
    bytes.append(4, '\0');
    // 32,000 samples of two bytes are 64,000 bytes, or 2.0 seconds at 16,000 a second. The values
    // climb from -8,192 to 7,936 and start again, which fits 16 bits and is not silence.
    for (int i = 0; i < 32000; ++i) {
      const int16_t v = static_cast<int16_t>((i % 64) * 256 - 8192);
      bytes.append(reinterpret_cast<const char*>(&v), 2);
    }
    bytes.push_back('\x7f');
    ASSERT_EQ(bytes.size(), 64045u);
    // The stream is a temporary that closes at the end of the statement, so the whole file is
    // written before the recovery reads it.
    std::ofstream(journal, std::ios::binary) << bytes;
  }
  std::vector<std::string> log;
  // The callback writes into the local vector, so it has to be removed again before that vector
  // goes out of scope.
  const int sink = fw::log::add_output([&](const fw::log::Record& r, const std::string&) { log.emplace_back(r.message); });
  recovery::recover_interrupted_dictation(data(), *history,
                                          [this](const std::string& name, const nlohmann::json& payload) {
                                            app.emit(name, payload);
                                          });
  fw::log::remove_output(sink);
  EXPECT_FALSE(fs::exists(journal));
  EXPECT_NE(std::find(log.begin(), log.end(), "Recovered an unfinished dictation (2.0s) into History"), log.end());

  const std::string name = sql("SELECT file_name FROM transcription_history;");
  ASSERT_EQ(name.rfind("recovered-", 0), 0u) << name;
  const fs::path recording = history->recordings_dir() / name;
  // The size is that of the journal, odd byte included: the recovery repairs the header and does
  // not shorten the file.
  EXPECT_EQ(fs::file_size(recording), 64045u);
  std::ifstream in(recording, std::ios::binary);
  std::string header(44, '\0');
  in.read(header.data(), 44);
  // The header counts only whole samples: 64,000 bytes of data, and 64,036 for the outer chunk,
  // which adds the 36 header bytes after its own size field. The odd byte is in neither number.
  const auto expected = wav_header(64000, 64036);
  EXPECT_EQ(header, std::string(expected.begin(), expected.end()));
  // Lets a separate program read the length from the repaired header; with the sizes still zero it
  // could not be relied on to report two seconds.
  EXPECT_EQ(test::run_command("soxi -D '" + recording.string() + "'").output, "2.000000\n");

  // The order counts: the entry is announced before the message that a dictation came back, so it
  // is already known when that message arrives.
  const auto lines = events->drain();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(R"("payload":{"action":"added","entry":{"id":1,"file_name":")" + name + "\""),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find(R"("transcription_text":"","post_processed_text":null,)"), std::string::npos);
  EXPECT_EQ(lines[1], R"({"event":"dictation-recovered","payload":2.0})");
  EXPECT_FALSE(history->get_latest_entry()->has_value()) << "paste-last passes over the empty entry";

  script().run_text = "hello world";
  // From here on the recovered recording is an ordinary entry, and the retry reads it despite the
  // odd byte at its end.
  EXPECT_EQ(post("retry_history_entry_transcription", {{"id", 1}}).body, "null");
  EXPECT_EQ(sql("SELECT transcription_text FROM transcription_history;"), "hello world");
  const auto updates = history_events();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_NE(updates[0].find(R"({"action":"updated","entry":{"id":1,)"), std::string::npos) << updates[0];
  // Now that it has a text, the entry that was passed over before counts as the latest.
  EXPECT_EQ((*history->get_latest_entry())->id, 1);
}

}  // namespace
}  // namespace tivok
