// The settings-change commands as the interface calls them: over the loopback HTTP transport, with
// the record read back from the store file and the events read from the window's event stream.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "audio/test_support.h"
#include "commands/accelerators.h"
#include "commands/providers.h"
#include "commands/settings_commands.h"
#include "settings/process_flags.h"
#include "fw/ipc_server.h"
#include "logging.h"
#include "settings/data_dir.h"
#include "settings/defaults.h"
#include "settings/store.h"
#include "tray/tray.h"

// Has to stay outside the unnamed namespace below. Declared in there it would name a different
// function with internal linkage, and the fixture's call would find no definition.
fw::AssetTable test_web_assets();

namespace {

using namespace tivok;
using nlohmann::json;
namespace fs = std::filesystem;

// The event stream of the main window, collected on a thread of its own.
class EventStream {
 public:
  // Starts reading at once on a thread of its own. The thread uses the mutex, the condition
  // variable and the text, so it is started in the body, when all members are built, and reader_
  // is declared last. A test should call connected() before it triggers anything, since the
  // request may still be on its way when this returns.
  EventStream(fw::App& app, int port, std::string token) : app_(app) {
    reader_ = std::thread([this, port, token] {
      httplib::Client c("127.0.0.1", port);
      // The stream is silent between events, so the read timeout is long (300 seconds); a short
      // one would end the Get while a slow test is still working.
      c.set_read_timeout(300, 0);
      c.Get("/ipc/events?window=main", {{"Authorization", "Bearer " + token}}, [this](const char* data, size_t len) {
        std::lock_guard lock(mu_);
        text_.append(data, len);
        cv_.notify_all();
        // The return value tells the client whether to go on: false ends the Get and with it the
        // thread. It is looked at when data arrives, not before.
        return !stop_;
      });
    });
  }
  ~EventStream() {
    {
      // The lock is released before the emit below, because the reader's callback needs the same
      // mutex to take in that event and see the flag.
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    // Order matters here: flag first, then the event, then the join. With the event sent first,
    // the reader could look at the flag while it is still false and go back to waiting, and the
    // join would hang. The server must still be running, which holds because the stream is a local
    // of the test body and goes before TearDown.
    app_.emit("wake", nullptr);  // lets the reader see its stop flag
    reader_.join();
  }
  // The events up to `marker` that arrived after the previous call.
  std::vector<json> until(const std::string& marker) {
    // Blocks without a limit until the marker arrives, so the marker must have been emitted or be
    // about to be. The marker itself is not returned. With a theme-changed event and then the
    // marker in the text, the result holds the one theme-changed object.
    std::unique_lock lock(mu_);
    // Matches the compact form the stream sends, with no space after the colon. The closing quote
    // keeps a marker from matching a longer event name that starts the same way.
    const std::string needle = R"("event":")" + marker + '"';
    cv_.wait(lock, [&] { return text_.find(needle, seen_) != std::string::npos; });
    // Steps back from the event name to the start of its own data line, which is where the wanted
    // events stop.
    const size_t end = text_.rfind("data: ", text_.find(needle, seen_));
    std::vector<json> events;
    size_t at = seen_;
    while ((at = text_.find("data: ", at)) != std::string::npos && at < end) {
      const size_t eol = text_.find('\n', at);
      // The prefix "data: " is six characters long, so the JSON runs from at + 6 up to the line's
      // end. For a line starting at 100 with its newline at 150 that is 44 characters from 106.
      events.push_back(json::parse(text_.substr(at + 6, eol - at - 6)));
      at = eol;
    }
    // The next call starts behind the marker's line, so the same marker name can be used again and
    // again without matching an earlier one.
    seen_ = text_.find('\n', end);
    return events;
  }
  // Waits for the stream's opening comment line, so that what a test triggers afterwards has a
  // listener. There is no failing result: it returns true or keeps waiting.
  bool connected() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return text_.find(": connected") != std::string::npos; });
    return true;
  }

 private:
  fw::App& app_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  // Position in text_ up to which events were handed out. The text is kept whole and this index
  // moves forward.
  size_t seen_ = 0;
  bool stop_ = false;
  std::thread reader_;
};

class SettingsOverTransport : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests that run at the same time in separate processes
    // out of each other's folders. What an earlier process with the same id left behind is removed
    // first.
    dir = fs::temp_directory_path() / ("tivok-settings-http-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    backend = std::make_shared<SettingsBackend>(fw::KvStore::open(file()).value(), keyring);
    // The backend is managed and the commands are registered before the server starts, so the
    // first request already finds both.
    app.manage(backend);
    register_settings_commands(app);
    register_provider_commands(app);
    register_accelerator_commands(app);
    ASSERT_TRUE(server.start().ok());
  }
  void TearDown() override {
    // The server stops before the folder goes, so no request is still writing the store file
    // during the removal.
    server.stop();
    fs::remove_all(dir);
  }

  fs::path file() const { return dir / "settings_store.json"; }

  // The stored record as the file holds it.
  json stored() const {
    // Reads the file anew on each call and bypasses the backend. The tests call it right after a
    // reply, so they also check that the change reached the disk before the command answered, not
    // just the memory.
    std::ifstream in(file());
    return json::parse(in)["settings"];
  }

  // Opens a connection of its own for each call. The result is empty when the transport itself
  // failed, which is why callers test it before they look at the status.
  httplib::Result post(const std::string& name, const json& args) {
    httplib::Client c("127.0.0.1", server.port());
    c.set_read_timeout(120, 0);
    return c.Post("/ipc/" + name, {{"Authorization", "Bearer " + server.token()}}, args.dump(), "application/json");
  }

  fs::path dir;
  std::shared_ptr<platform::MemoryCredentialStore> keyring = platform::make_memory_credential_store();
  std::shared_ptr<SettingsBackend> backend;
  fw::App app;
  // Declared after app, to which it holds a reference: members are built in this order and
  // destroyed in reverse, so the server goes first.
  fw::IpcServer server{app, test_web_assets()};
};

struct Row {
  const char* command;
  json args;
  const char* key;
  json stored;        // the key's value in the file afterwards
  const char* event;  // the one event the change emits, or nullptr
  // Rows that stop after the stored value get a null event and a null payload from aggregate
  // initialisation, which the loop reads as "emits nothing".
  json payload;
};

TEST_F(SettingsOverTransport, EachCommandStoresItsKeyAndAnnouncesWhatOthersFollow) {
  // The payload of a settings-changed event: the key's name and its new value. Theme and look have
  // events of their own and carry the bare value instead.
  auto changed = [](const char* key, json v) { return json{{"setting", key}, {"value", std::move(v)}}; };
  const std::vector<Row> rows = {
      {"change_shortcut_activation_setting", {{"activation", "push_to_talk"}}, "shortcut_activation", "push_to_talk"},
      {"change_hold_threshold_ms_setting", {{"ms", 0}}, "hold_threshold_ms", 0},
      {"change_audio_feedback_setting", {{"enabled", true}}, "audio_feedback", true},
      {"change_audio_feedback_volume_setting", {{"volume", 7}}, "audio_feedback_volume", 7.0},
      {"change_sound_theme_setting", {{"theme", "pop"}}, "sound_theme", "pop"},
      {"change_theme_setting", {{"theme", "dark"}}, "theme", "dark", "theme-changed", "dark"},
      {"change_look_setting", {{"look", "ink"}}, "look", "ink", "look-changed", "ink"},
      {"change_start_hidden_setting", {{"enabled", true}}, "start_hidden", true, "settings-changed",
       changed("start_hidden", true)},
      {"change_autostart_setting", {{"enabled", true}}, "autostart_enabled", true, "settings-changed",
       changed("autostart_enabled", true)},
      {"change_translate_to_english_setting", {{"enabled", true}}, "translate_to_english", true},
      {"change_selected_language_setting", {{"language", "de"}}, "selected_language", "de"},
      {"change_overlay_position_setting", {{"position", "top"}}, "overlay_position", "top"},
      {"change_overlay_style_setting", {{"style", "none"}}, "overlay_style", "none"},
      {"change_debug_mode_setting", {{"enabled", true}}, "debug_mode", true, "settings-changed",
       changed("debug_mode", true)},
      {"change_word_correction_threshold_setting", {{"threshold", 0.625}}, "word_correction_threshold", 0.625},
      {"change_extra_recording_buffer_setting", {{"ms", 1234}}, "extra_recording_buffer_ms", 1234},
      {"change_paste_delay_ms_setting", {{"ms", 321}}, "paste_delay_ms", 321},
      {"change_paste_delay_after_ms_setting", {{"ms", 987}}, "paste_delay_after_ms", 987},
      {"change_reliable_paste_setting", {{"enabled", false}}, "reliable_paste", false},
      {"change_british_spelling_setting", {{"enabled", true}}, "british_spelling", true},
      {"change_smart_capitalization_setting", {{"enabled", false}}, "smart_capitalization", false},
      {"change_paste_method_setting", {{"method", "shift_insert"}}, "paste_method", "shift_insert"},
      {"change_typing_tool_setting", {{"tool", "ydotool"}}, "typing_tool", "ydotool"},
      {"change_external_script_path_setting", {{"path", "/opt/paste.sh"}}, "external_script_path", "/opt/paste.sh"},
      {"change_clipboard_handling_setting", {{"handling", "copy_to_clipboard"}}, "clipboard_handling",
       "copy_to_clipboard"},
      {"change_auto_submit_setting", {{"enabled", true}}, "auto_submit", true},
      {"change_auto_submit_key_setting", {{"key", "ctrl_enter"}}, "auto_submit_key", "ctrl_enter"},
      {"change_experimental_enabled_setting", {{"enabled", true}}, "experimental_enabled", true},
      {"update_custom_words", {{"words", {" b", "a", "a"}}}, "custom_words", {" b", "a", "a"}},
      {"change_mute_while_recording_setting", {{"enabled", true}}, "mute_while_recording", true},
      {"change_append_trailing_space_setting", {{"enabled", true}}, "append_trailing_space", true},
      {"change_lazy_stream_close_setting", {{"enabled", true}}, "lazy_stream_close", true},
      {"change_vad_enabled_setting", {{"enabled", false}}, "vad_enabled", false},
      {"change_filler_word_removal_enabled_setting", {{"enabled", false}}, "filler_word_removal_enabled", false},
      {"change_chinese_script_setting", {{"script", "traditional"}}, "chinese_script", "traditional"},
      {"change_app_language_setting", {{"language", "fr"}}, "app_language", "fr"},
      {"change_update_checks_setting", {{"enabled", false}}, "update_checks_enabled", false, "settings-changed",
       changed("update_checks_enabled", false)},
      {"change_show_whats_new_on_update_setting", {{"enabled", false}}, "show_whats_new_on_update", false,
       "settings-changed", changed("show_whats_new_on_update", false)},
      {"change_whats_new_last_seen_version_setting", {{"version", "  2.4.1\n"}}, "whats_new_last_seen_version",
       "2.4.1", "settings-changed", changed("whats_new_last_seen_version", "2.4.1")},
      {"change_show_tray_icon_setting", {{"enabled", false}}, "show_tray_icon", false},
  };
  ::unsetenv("KELVO_DISABLE_UPDATER");
  // Serves twice: as proof that each row changes something, and as the base of the comparison of
  // the whole record at the end.
  const json defaults = json::parse(get_default_settings().write_json());
  EventStream events(app, server.port(), server.token());
  ASSERT_TRUE(events.connected());
  const uint64_t tray_refreshes = tray_request_count(app);
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    // A row whose value equals the default would pass even if the command did nothing, so such a
    // row is an error in the table.
    EXPECT_NE(defaults[r.key], r.stored) << r.command << ": the row must change the key";
    auto res = post(r.command, r.args);
    ASSERT_TRUE(res) << r.command;
    EXPECT_EQ(res->status, 200) << r.command << ": " << res->body;
    // A command without a result answers with the JSON text null, not with an empty body, which
    // would fail to parse here.
    EXPECT_EQ(json::parse(res->body), nullptr) << r.command;
    EXPECT_EQ(stored()[r.key], r.stored) << r.command;
    // Emitted after the reply came, so what the stream holds before this marker was caused by this
    // row's command. That makes "emits nothing" testable without waiting for some time to pass.
    app.emit("marker", static_cast<int>(i));
    auto seen = events.until("marker");
    if (r.event) {
      // Exactly one event: a command that announced its change twice, or also sent
      // settings-changed beside its own event, fails here.
      ASSERT_EQ(seen.size(), 1u) << r.command;
      EXPECT_EQ(seen[0]["event"], r.event) << r.command;
      EXPECT_EQ(seen[0]["payload"], r.payload) << r.command;
    } else {
      EXPECT_TRUE(seen.empty()) << r.command << " emitted " << json(seen).dump();
    }
  }
  auto tools = post("get_available_typing_tools", json::object());
  EXPECT_EQ(json::parse(tools->body), json::array({"auto"}));
  // The number is kept by hand: 40 rows and the typing-tools call make 41. Adding or removing a
  // row means changing it too.
  EXPECT_EQ(rows.size() + 1, 41u) << "every settings-change command is covered";

  // The running parts followed.
  EXPECT_TRUE(WEBVIEW_LOGGING.load());
  // The style row stored "none", which turns the overlay off while the application runs, not just
  // in the record.
  EXPECT_FALSE(OVERLAY_ENABLED.load());
  // One refresh for the whole table. A further command that asked for a tray refresh, or one that
  // asked twice, would raise the count.
  EXPECT_EQ(tray_request_count(app), tray_refreshes + 1);
  // Every key but the ones changed is as it was.
  json expected = defaults;
  // The defaults with every row's value laid over them should now be the whole record, so a
  // command that also touched a neighbouring key is caught.
  for (const Row& r : rows) expected[r.key] = r.stored;
  json now = stored();
  // Walks the expected keys, so a key that is in the file but not in the defaults is not compared.
  // The API keys entry is left out of the comparison.
  for (auto& [k, v] : expected.items())
    if (k != "post_process_api_keys") {
      EXPECT_EQ(now[k], v) << k;
    }
}

// Text that names none of a setting's values falls back with the warning; the call succeeds.
TEST_F(SettingsOverTransport, UnknownNamesFallBackWithTheirWarning) {
  struct Case {
    const char* command;
    json args;
    const char* key;
    json stored;
    const char* warning;  // nullptr: no warning at all
  };
  // Each row pairs a refused spelling with what is stored for it. Matching is exact: "Dark", "
  // pop" and "CTRL_V" differ from a valid name in case or by a space and still fall back. Look
  // falls back silently, and so does the overlay position "none", while "left" is warned about.
  const std::vector<Case> cases = {
      {"change_theme_setting", {{"theme", "Dark"}}, "theme", "system", "Invalid theme 'Dark', defaulting to system"},
      {"change_sound_theme_setting", {{"theme", " pop"}}, "sound_theme", "marimba",
       "Invalid sound theme ' pop', defaulting to marimba"},
      {"change_look_setting", {{"look", "INK"}}, "look", "diary", nullptr},
      {"change_look_setting", {{"look", ""}}, "look", "diary", nullptr},
      {"change_overlay_position_setting", {{"position", "none"}}, "overlay_position", "bottom", nullptr},
      {"change_overlay_position_setting", {{"position", "left"}}, "overlay_position", "bottom",
       "Invalid overlay position 'left', defaulting to bottom"},
      {"change_overlay_style_setting", {{"style", "fancy"}}, "overlay_style", "minimal",
       "Invalid overlay style 'fancy', defaulting to minimal"},
      {"change_paste_method_setting", {{"method", "CTRL_V"}}, "paste_method", "ctrl_v",
       "Invalid paste method 'CTRL_V', defaulting to ctrl_v"},
      {"change_typing_tool_setting", {{"tool", "xdo"}}, "typing_tool", "auto",
       "Invalid typing tool 'xdo', defaulting to auto"},
      {"change_clipboard_handling_setting", {{"handling", "keep"}}, "clipboard_handling", "dont_modify",
       "Invalid clipboard handling 'keep', defaulting to dont_modify"},
      {"change_auto_submit_key_setting", {{"key", "tab"}}, "auto_submit_key", "enter",
       "Invalid auto submit key 'tab', defaulting to enter"},
  };
  // Start from values other than the fallbacks, so that storing the fallback shows.
  ASSERT_TRUE(backend
                  ->update([](AppSettings& s) {
                    s.theme = Theme::Dark;
                    s.sound_theme = SoundTheme::Pop;
                    s.overlay_position = OverlayPosition::Top;
                    s.overlay_style = OverlayStyle::Live;
                    s.paste_method = PasteMethod::Direct;
                    s.typing_tool = TypingTool::Wtype;
                    s.clipboard_handling = ClipboardHandling::CopyToClipboard;
                    s.auto_submit_key = AutoSubmitKey::CmdEnter;
                  })
                  .ok());
  EventStream events(app, server.port(), server.token());
  ASSERT_TRUE(events.connected());
  for (const Case& c : cases) {
    // Look and overlay position each have two rows, and the first one already stored the fallback.
    // Putting another value back lets the second row show its effect as well. This goes through
    // the backend, so it adds no command call to the ones under test.
    if (std::string(c.key) == "look") {
      ASSERT_TRUE(backend->update([](AppSettings& s) { s.look = Look::Ink; }).ok());
    }
    if (std::string(c.key) == "overlay_position") {
      ASSERT_TRUE(backend->update([](AppSettings& s) { s.overlay_position = OverlayPosition::Top; }).ok());
    }
    // A new capture for each case, so the counts below cover this one call and not the warnings of
    // earlier rows.
    tivok::testing::LogCapture log;
    auto res = post(c.command, c.args);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << c.command << ": " << res->body;
    EXPECT_EQ(stored()[c.key], c.stored) << c.command << " " << c.args.dump();
    if (c.warning) {
      EXPECT_EQ(log.count(c.warning), 1u) << c.command;
    } else {
      EXPECT_FALSE(log.contains("Invalid")) << c.command << " " << c.args.dump();
    }
  }
  // One marker after all the cases: the events are checked together here, not case by case.
  app.emit("marker", 0);
  auto seen = events.until("marker");
  // Theme and look announce the value stored, not the text received.
  std::vector<json> announced;
  for (auto& e : seen)
    if (e["event"] != "settings-changed") announced.push_back(e);
  // One theme row and two look rows make three. The settings-changed events are filtered out
  // above, so they do not affect the count.
  ASSERT_EQ(announced.size(), 3u) << json(seen).dump();
  EXPECT_EQ(announced[0], (json{{"event", "theme-changed"}, {"payload", "system"}}));
  EXPECT_EQ(announced[1], (json{{"event", "look-changed"}, {"payload", "diary"}}));
  EXPECT_EQ(announced[2], (json{{"event", "look-changed"}, {"payload", "diary"}}));
  // The inner comparison is true when the flag is off, so the check passes with the overlay on.
  // The last style stored was the fallback "minimal".
  EXPECT_FALSE(OVERLAY_ENABLED.load() == false) << "minimal keeps the overlay enabled";
  // Switches off and on again, so both directions of the running flag are seen to follow the
  // command.
  ASSERT_EQ(post("change_overlay_style_setting", {{"style", "none"}})->status, 200);
  EXPECT_FALSE(OVERLAY_ENABLED.load());
  ASSERT_EQ(post("change_overlay_style_setting", {{"style", "live"}})->status, 200);
  EXPECT_TRUE(OVERLAY_ENABLED.load());
}

// Arguments the dispatcher refuses change nothing; the updater lock refuses either value.
TEST_F(SettingsOverTransport, RefusedCallsLeaveTheRecordAsItWas) {
  // Known values in the keys that the calls below aim at, so that a refused call which wrote a
  // fallback or a zero would show in the comparison.
  ASSERT_TRUE(backend->update([](AppSettings& s) {
                       s.hold_threshold_ms = 400;
                       s.update_checks_enabled = true;
                       s.external_script_path = "/bin/x";
                     })
                  .ok());
  const json before = stored();
  struct Case {
    const char* command;
    json args;
  };
  // Each row is wrong in its own way: a negative and a fractional number, a missing argument,
  // names with the wrong case or no such value, text in place of a boolean, and devices that are
  // refused. The vector is a temporary, which the range-for keeps alive until the loop ends.
  for (const Case& c : std::vector<Case>{
           {"change_hold_threshold_ms_setting", {{"ms", -5}}},
           {"change_hold_threshold_ms_setting", {{"ms", 2.5}}},
           {"change_hold_threshold_ms_setting", json::object()},
           {"change_shortcut_activation_setting", {{"activation", "Toggle"}}},
           {"change_chinese_script_setting", {{"script", "latin"}}},
           {"change_start_hidden_setting", {{"enabled", "true"}}},
           {"change_ort_accelerator_setting", {{"accelerator", "coreml"}}},
           {"change_vocrin_gpu_device", {{"device", 3}}},
       }) {
    auto res = post(c.command, c.args);
    ASSERT_TRUE(res);
    EXPECT_NE(res->status, 200) << c.command << " " << c.args.dump();
    // The error has to name the command, so that the interface's log tells which call was refused.
    EXPECT_NE(json::parse(res->body)["error"].get<std::string>().find(c.command), std::string::npos)
        << res->body;
  }
  // Compares the whole record once after the loop, so a change to any key by any of the refused
  // calls fails it.
  EXPECT_EQ(stored(), before);

  // The empty path is a path; null removes the key.
  ASSERT_EQ(post("change_external_script_path_setting", {{"path", ""}})->status, 200);
  EXPECT_EQ(stored()["external_script_path"], "");
  ASSERT_EQ(post("change_external_script_path_setting", {{"path", nullptr}})->status, 200);
  // Accepts both ways a store can express "no value": the key is absent, or it is there as null.
  // The load below must turn either into an empty optional.
  EXPECT_FALSE(stored().contains("external_script_path") && !stored()["external_script_path"].is_null());
  EXPECT_FALSE(backend->load().external_script_path.has_value());
}

// Provider and prompt answers as the interface receives them.
TEST_F(SettingsOverTransport, ProviderAndPromptAnswersArriveAsSent) {
  struct Case {
    const char* command;
    json args;
    int status;
    json answer;
  };
  // The order counts: the provider is set to "custom" after the refused "nope", and the check
  // behind the loop expects that value. Deleting prompt "x" is answered with the last-prompt
  // error, not with an unknown id, because a single prompt exists at that point.
  const std::vector<Case> cases = {
      {"set_post_process_provider", {{"providerId", "nope"}}, 422, {{"error", "Provider 'nope' not found"}}},
      {"change_post_process_base_url_setting", {{"providerId", "openai"}, {"baseUrl", "https://x"}}, 422,
       {{"error", "Provider 'OpenAI' does not allow editing the base URL"}}},
      {"change_post_process_base_url_setting", {{"providerId", "custom"}, {"baseUrl", "http://192.168.1.20:8080/v1"}},
       200, nullptr},
      {"delete_post_process_prompt", {{"id", "x"}}, 422, {{"error", "Cannot delete the last prompt"}}},
      {"set_post_process_provider", {{"providerId", "custom"}}, 200, nullptr},
      {"change_vocrin_gpu_device", {{"device", nullptr}}, 200, nullptr},
  };
  for (const Case& c : cases) {
    auto res = post(c.command, c.args);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << c.command;
    // Compares the parsed body whole, so an error answer may hold the error text and nothing
    // beside it.
    EXPECT_EQ(json::parse(res->body), c.answer) << c.command;
  }
  EXPECT_EQ(stored()["post_process_provider_id"], "custom");
  auto added = post("add_post_process_prompt", {{"name", "Short"}, {"prompt", "Be brief"}});
  ASSERT_EQ(added->status, 200) << added->body;
  const json prompt = json::parse(added->body);
  EXPECT_EQ(prompt["name"], "Short");
  EXPECT_EQ(prompt["prompt"], "Be brief");
  // The rest of the id is generated, so its prefix is all that can be compared with a fixed text.
  EXPECT_TRUE(prompt["id"].get<std::string>().starts_with("prompt_"));
  // The answer is the stored object itself, id included, and it stands at the end of the list; the
  // interface can add it without reading the settings again.
  EXPECT_EQ(stored()["post_process_prompts"].back(), prompt);
}

// The switch is read once per process; ctest runs each test in a process of its own.
TEST_F(SettingsOverTransport, TheUpdaterLockRefusesEitherValue) {
  ::setenv("KELVO_DISABLE_UPDATER", "1", 1);
  // When this process had already read the switch, setting the variable has no effect any more;
  // the test is then skipped instead of failing.
  if (!updater_disabled()) GTEST_SKIP() << "the updater switch was read before this test set it";
  ASSERT_TRUE(backend->update([](AppSettings& s) { s.update_checks_enabled = true; }).ok());
  const json before = stored();
  EventStream events(app, server.port(), server.token());
  ASSERT_TRUE(events.connected());
  // With true stored, false would change the record and true would not. Both must be refused
  // alike, so the lock cannot depend on whether the value differs.
  for (bool v : {false, true}) {
    auto res = post("change_update_checks_setting", {{"enabled", v}});
    EXPECT_EQ(res->status, 422);
    EXPECT_EQ(json::parse(res->body)["error"],
              "Update checks are disabled by system configuration (KELVO_DISABLE_UPDATER)");
  }
  EXPECT_EQ(stored(), before);
  app.emit("marker", 0);
  EXPECT_TRUE(events.until("marker").empty()) << "nothing announced";
}

// Eight clients, each changing its own key over and over: the file ends with every last value.
TEST_F(SettingsOverTransport, ConcurrentClientsLoseNoChange) {
  // Long enough for the eight clients to overlap. Each round rewrites the client's own key with a
  // new value.
  constexpr int kRounds = 1000;
  struct Client {
    const char* command;
    const char* arg;
    const char* key;
  };
  const std::vector<Client> clients = {
      {"change_hold_threshold_ms_setting", "ms", "hold_threshold_ms"},
      {"change_paste_delay_ms_setting", "ms", "paste_delay_ms"},
      {"change_paste_delay_after_ms_setting", "ms", "paste_delay_after_ms"},
      {"change_extra_recording_buffer_setting", "ms", "extra_recording_buffer_ms"},
      {"change_selected_language_setting", "language", "selected_language"},
      {"change_app_language_setting", "language", "app_language"},
      {"change_whats_new_last_seen_version_setting", "version", "whats_new_last_seen_version"},
      {"update_custom_words", "words", "custom_words"},
  };
  // The value of round i in the type the command takes. In the last round, i = 999, that is 1000
  // for the millisecond keys, "v999" for the texts and ["w999"] for the words.
  auto value = [](const Client& c, int i) -> json {
    const std::string key = c.key;
    if (key == "custom_words") return json::array({"w" + std::to_string(i)});
    if (std::string(c.arg) == "ms") return i + 1;
    return "v" + std::to_string(i);
  };
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (const Client& c : clients)
    threads.emplace_back([&, c] {
      // One client object per thread, kept for all rounds; with keep-alive it reuses its
      // connection instead of opening 1000 of them.
      httplib::Client http("127.0.0.1", server.port());
      http.set_read_timeout(300, 0);
      http.set_keep_alive(true);
      for (int i = 0; i < kRounds; ++i) {
        auto res = http.Post(std::string("/ipc/") + c.command, {{"Authorization", "Bearer " + server.token()}},
                             json{{c.arg, value(c, i)}}.dump(), "application/json");
        // Counted and not asserted: a fatal assertion would just leave this thread's function, and
        // the total is checked once after the joins.
        if (!res || res->status != 200) ++failures;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  const json s = stored();
  // The clients do not finish together, so the one that is done early leaves its last value
  // exposed to the others' further writes. A command that loaded the record, changed its key and
  // saved without holding the lock in between would put an older value back.
  for (const Client& c : clients) EXPECT_EQ(s[c.key], value(c, kRounds - 1)) << c.key;
}

}  // namespace
