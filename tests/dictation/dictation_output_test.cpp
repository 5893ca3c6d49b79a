// What a finished dictation does beyond storing its text: the post-processing of its binding and
// the capitalisation at the caret reach the pasted text, the usage statistics and milestones are
// counted with their events and notification, and the edit-by-voice binding rewrites the
// selection or says, by notification, why it did not. Notifications are read from a private
// session bus.
#include <gtest/gtest.h>

#include <cmath>
#include <future>

#include "accessibility.h"
#include "app/dictation_fixture.h"
#include "fw/services.h"
#include "managers/history/entry_apps.h"
#include "notify/translate.h"
#include "llm/voice_edit.h"
#include "support/notification_bus.h"
#include "support/temp_dir.h"
#include "tivok/manager.h"
#include "tivok/stats.h"

namespace tivok {
namespace {

using namespace std::chrono_literals;

// One bus for the whole binary: the process keeps its first session-bus connection.
test::NotificationBus& bus() {
  // The initialiser runs once, on the first call. The bus is allocated and never deleted, so it
  // serves every test of the binary and its notes pile up across tests. A failed start is recorded
  // by the EXPECT, but the object is still returned.
  static test::NotificationBus* b = [] {
    static test::TempDir folder;
    auto* made = new test::NotificationBus();
    EXPECT_TRUE(made->start(folder.path)) << "no private session bus";
    return made;
  }();
  return *b;
}

// Adds the statistics manager, the notifier, a fake focused field and a fake frontmost application
// to the recording fixture. A test calls begin() first, then dictates and checks the events, the
// typed texts and the notes on the bus.
class DictationOutput : public testing::DictationFixture {
 protected:
  void SetUp() override {
    bus();
    setenv("XDG_DATA_HOME", (data_home.path).c_str(), 1);
    AudioFixture::SetUp();
  }
  void TearDown() override {
    // The replacements set by the tests capture locals of the test body by reference, so none may
    // stay installed once the body has returned.
    command::set_voice_edit(nullptr);
    DictationFixture::TearDown();
  }
  // `more` adjusts the settings of the start; the default changes nothing. The test shares the
  // statistics manager and the fake accessibility with the application, so it can read the one and
  // change the other between dictations.
  void begin(const std::function<void(AppSettings&)>& more = [](AppSettings&) {}) {
    start_with_tiny_model(more);
    tivok = TivokManager::open(data_dir());
    app.manage(tivok);
    app.manage(std::make_shared<fw::Notifier>("Tivok Derizur"));
    ax = std::make_shared<platform::FakeAccessibility>();
    app.manage(std::make_shared<AccessibilityService>(AccessibilityService{ax}));
    frontmost->set(platform::FrontmostApp{"XTerm", "xterm", 4242});
  }
  // One dictation whose paste (or its absence) has happened.
  void dictate_to_the_end(const std::string& binding, const std::string& last_event = "hide-overlay") {
    // Events of earlier dictations stay counted, so the wait is for one more than now; a wait for
    // the first event would return at once in a second round.
    const size_t before = count(last_event);
    dictate(binding, 300ms);
    ASSERT_TRUE(wait_event(last_event, before + 1));
    // The history entry and the statistics are written after the paste.
    ASSERT_TRUE(wait_for_dictation_threads(120s));
    drain_main();
  }
  // The notifications shown since `from`, as their titles.
  std::vector<std::string> titles(size_t from) {
    // The bus is shared by the whole binary, so a test takes the number of notes first and passes
    // it here: with 3 earlier notes, titles(3) leaves out indexes 0 to 2.
    std::vector<std::string> out;
    const auto notes = bus().notes();
    for (size_t i = from; i < notes.size(); ++i) out.push_back(notes[i].summary);
    return out;
  }

  test::TempDir data_home;
  std::shared_ptr<TivokManager> tivok;
  std::shared_ptr<platform::FakeAccessibility> ax;
};

// All rows run in one application, so each sets the capitalisation setting and the focused field
// anew. The raw binding and an expanded snippet must come out untouched by the caret rule, even in
// the middle of a sentence.
TEST_F(DictationOutput, TheBindingsPostProcessingAndTheCaretReachThePastedText) {
  struct Case {
    const char* name;
    const char* binding;
    const char* spoken;
    std::optional<platform::FakeAccessibility::Attributes> field;
    bool smart_capitalization;
    const char* pasted;
  };
  const platform::FakeAccessibility::Attributes mid_sentence = {
      {"AXRole", "AXTextField"}, {"AXValue", "I said "}, {"AXSelectedTextRange", "7 0"}};
  const platform::FakeAccessibility::Attributes sentence_start = {
      {"AXRole", "AXTextField"}, {"AXValue", "Done. "}, {"AXSelectedTextRange", "6 0"}};
  const Case cases[] = {
      {"a snippet trigger expands", "transcribe", "My address.", std::nullopt, false, "1 Main Street"},
      {"raw leaves a trigger as spoken", "paste_raw", "My address.", std::nullopt, false, "My address."},
      {"mid-sentence lowers a small first word", "transcribe", "The answer is here.", mid_sentence, true,
       "the answer is here."},
      {"after a full stop it stays", "transcribe", "The answer is here.", sentence_start, true, "The answer is here."},
      {"without the setting it stays", "transcribe", "The answer is here.", mid_sentence, false,
       "The answer is here."},
      {"raw is never re-capitalised", "paste_raw", "The answer is here.", mid_sentence, true, "The answer is here."},
      {"a snippet is never re-capitalised", "transcribe", "My address.", mid_sentence, true, "1 Main Street"},
  };
  // The trigger is stored in lower case without a full stop, yet the spoken "My address." must
  // match it, and the expansion replaces the full stop too.
  begin([](AppSettings& s) { s.snippets = {Snippet{"my address", "1 Main Street"}}; });
  size_t round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_settings([&](AppSettings& s) { s.smart_capitalization = c.smart_capitalization; });
    ax->focused = c.field;
    vocrin_test::script().run_text = c.spoken;
    dictate_to_the_end(c.binding);
    ++round;
    // typed() gathers the texts of all rows, so exactly one more is due per row; a missing or a
    // second paste stops the test before back() is read.
    ASSERT_EQ(typed().size(), round);
    EXPECT_EQ(typed().back(), c.pasted);
    // The history keeps what was heard.
    EXPECT_EQ(payloads("history-update-payload").back()["entry"]["transcription_text"], c.spoken);
  }
}

TEST_F(DictationOutput, AFinishedDictationIsCountedWithItsMilestoneAndApplication) {
  begin();
  const size_t shown = bus().notes().size();
  dictate_to_the_end("transcribe");
  ASSERT_TRUE(wait_event("tivok-status-changed"));

  const TivokState state = tivok->state();
  // The model's text here is "Hello world.", hence 2 words now and 4 after the second dictation.
  EXPECT_EQ(state.stats.total_words, 2u);
  EXPECT_EQ(state.stats.total_dictations, 1u);
  EXPECT_GE(state.stats.total_speaking_ms, 300u);
  const std::string today = format_day(local_today());
  ASSERT_EQ(state.stats.days.count(today), 1u);
  EXPECT_EQ(state.stats.days.at(today).dictations, 1u);
  EXPECT_EQ(state.stats.days.at(today).words, 2u);
  ASSERT_EQ(state.stats.apps.size(), 1u);
  EXPECT_EQ(state.stats.apps[0].first, "XTerm");
  EXPECT_EQ(state.stats.apps[0].second.name, "xterm");
  EXPECT_EQ(state.stats.apps[0].second.words, 2u);

  // The first milestone, once: its event before the status change, and its notification.
  const auto milestones = payloads("tivok-milestones");
  ASSERT_EQ(milestones.size(), 1u);
  EXPECT_EQ(milestones[0], nlohmann::json::array({"first_entry"}));
  const auto all = names();
  // If the milestone event were missing, the first search would give end(), which is never less,
  // so the check fails in that case too.
  EXPECT_LT(std::find(all.begin(), all.end(), "tivok-milestones"), std::find(all.begin(), all.end(), "tivok-status-changed"));
  ASSERT_TRUE(bus().wait_for(shown + 1));
  EXPECT_EQ(titles(shown), std::vector<std::string>{translate("en", "milestones.items.first_entry.title")});
  const auto sent = tivok->sent();
  EXPECT_TRUE(std::any_of(sent.begin(), sent.end(), [](const SentEvent& e) { return e.key == "first_dictation"; }));

  // The entry knows the application it went into.
  const int64_t id = payloads("history-update-payload").back()["entry"]["id"];
  EXPECT_EQ(get_entry_apps(data_dir(), {id}), (std::vector<std::pair<int64_t, std::string>>{{id, "xterm"}}));

  // A second dictation adds to the totals and reaches nothing new.
  dictate_to_the_end("transcribe");
  // The number is the total since the start, so this waits for the second dictation's event and is
  // not satisfied by the first's.
  ASSERT_TRUE(wait_event("tivok-status-changed", 2));
  EXPECT_EQ(tivok->state().stats.total_words, 4u);
  EXPECT_EQ(tivok->state().stats.days.at(today).dictations, 2u);
  EXPECT_EQ(count("tivok-milestones"), 1u);
  EXPECT_EQ(tivok->state().achievements.unlocked.size(), 1u);
}

// An output language sends the heard text through the same replaceable edit call as the voice
// edit, here with "translate to German" as the instruction. An empty answer is a result and not an
// error: it is stored as an empty string beside the heard text, while the paste and the counting
// are left out.
TEST_F(DictationOutput, ATextThatEndsEmptyIsStoredButNeitherCountedNorPasted) {
  // The translation answers with nothing.
  begin([](AppSettings& s) { s.output_language = "de"; });
  std::vector<std::string> instructions;
  command::set_voice_edit([&](const AppSettings&, EditLlm&, const std::filesystem::path&, const std::string&,
                              const std::string& instruction) -> fw::Result<std::string> {
    instructions.push_back(instruction);
    return std::string();
  });
  dictate_to_the_end("transcribe");
  EXPECT_EQ(instructions, std::vector<std::string>{"translate to German"});
  ASSERT_EQ(count("history-update-payload"), 1u);
  EXPECT_EQ(payloads("history-update-payload")[0]["entry"]["transcription_text"], "Hello world.");
  EXPECT_EQ(payloads("history-update-payload")[0]["entry"]["post_processed_text"], "");
  EXPECT_TRUE(typed().empty());
  EXPECT_EQ(tivok->state().stats.total_dictations, 0u);
  EXPECT_EQ(count("tivok-status-changed"), 0u);
}

class VoiceEdit : public DictationOutput {
 protected:
  // The edit model's file as the catalog sizes it, so the binding may record.
  void install_edit_model() {
    const auto folder = data_home.path / "app.tivok.derizur" / "formatter";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "Qwen3.5-2B-Q4_K_M.gguf").close();
    // resize_file extends the empty file to this length, so no weights have to be supplied; the
    // tests replace the edit call and need no model to run.
    std::filesystem::resize_file(folder / "Qwen3.5-2B-Q4_K_M.gguf", 1280835840);
  }
  // The focused application copies `selection` when the copy chord's key goes down.
  void select(std::optional<std::string> selection) {
    // The handler outlives this call, so it holds its own copy of the selection. Without a
    // selection the clipboard is left alone, which is how the nothing-selected case is played.
    synth->on_event = [this, selection](const platform::FakeKeySynth::Event& e) {
      if (e.direction == platform::KeyDirection::Click && e.key.name == platform::SynthKey::Name::Raw && selection)
        board->external_write(*selection);
    };
  }
};

TEST_F(VoiceEdit, EachOutcomeOfTheEditGivesItsNotificationOrItsPaste) {
  struct Case {
    const char* name;
    std::optional<std::string> selection;
    std::optional<fw::Result<std::string>> edit;  // none: the edit is never asked
    const char* kind;                            // the notification, or null for a paste
  };
  // The answer with blanks and a line break around "Dear Sir" counts as unchanged, so outer white
  // space does not make an edit. "rejected-chatty" shows a refusal that has no notification of its
  // own and ends as "failed".
  const Case cases[] = {
      {"nothing selected", std::nullopt, std::nullopt, "noSelection"},
      {"the same text back", "Dear Sir", fw::Result<std::string>("  Dear Sir \n"), "unchanged"},
      {"too long", "Dear Sir", fw::Result<std::string>(fw::err("selection-too-long")), "tooLong"},
      {"not an instruction", "Dear Sir", fw::Result<std::string>(fw::err("not-an-instruction")), "notInstruction"},
      {"no model", "Dear Sir", fw::Result<std::string>(fw::err("model-missing")), "modelMissing"},
      {"any other refusal", "Dear Sir", fw::Result<std::string>(fw::err("rejected-chatty")), "failed"},
      {"an edit", "Dear Sir", fw::Result<std::string>("Dear Madam"), nullptr},
  };
  begin();
  install_edit_model();
  vocrin_test::script().run_text = "Make it polite.";
  size_t stored = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    select(c.selection);
    std::vector<std::pair<std::string, std::string>> asked;
    std::mutex asked_mu;
    // The lambda refers to this round's locals. That holds because dictate_to_the_end waits for
    // the dictation threads before the round ends, and the next round installs its own lambda.
    // *c.edit needs a value, so the row without one relies on the dictation stopping at the
    // missing selection.
    command::set_voice_edit([&](const AppSettings&, EditLlm&, const std::filesystem::path&,
                                const std::string& selection, const std::string& instruction) {
      std::lock_guard lock(asked_mu);
      asked.emplace_back(selection, instruction);
      return *c.edit;
    });
    const size_t shown = bus().notes().size();
    const size_t pasted = typed().size();
    dictate_to_the_end("command");
    if (c.kind) {
      ASSERT_TRUE(bus().wait_for(shown + 1));
    }
    // The instruction is stored as heard, never post-processed.
    ASSERT_EQ(count("history-update-payload"), ++stored);
    const auto entry = payloads("history-update-payload").back()["entry"];
    EXPECT_EQ(entry["transcription_text"], "Make it polite.");
    EXPECT_EQ(entry["post_process_requested"], false);
    EXPECT_TRUE(entry["post_processed_text"].is_null());
    {
      std::lock_guard lock(asked_mu);
      if (c.edit) {
        EXPECT_EQ(asked, (std::vector<std::pair<std::string, std::string>>{{*c.selection, "Make it polite."}}));
      } else {
        EXPECT_TRUE(asked.empty());
      }
    }
    if (c.kind) {
      // For the kind "tooLong" the key is notify.command.tooLong.title. The whole list is
      // compared, so a second notification would fail the row as well.
      EXPECT_EQ(titles(shown), std::vector<std::string>{translate("en", std::string("notify.command.") + c.kind + ".title")});
      EXPECT_EQ(typed().size(), pasted);
    } else {
      ASSERT_EQ(typed().size(), pasted + 1);
      EXPECT_EQ(typed().back(), "Dear Madam");
      EXPECT_EQ(bus().notes().size(), shown);
    }
    EXPECT_EQ(count("tivok-status-changed"), 0u) << "an edit is no dictation to count";
  }
  const auto sent = tivok->sent();
  EXPECT_TRUE(std::any_of(sent.begin(), sent.end(), [](const SentEvent& e) { return e.key == "first_voice_edit"; }));
}

TEST_F(VoiceEdit, WithoutAnEditModelNoRecordingStartsAndTheUserIsTold) {
  begin([](AppSettings& s) { s.format_backend = FormatBackend::Off; });
  const size_t shown = bus().notes().size();
  handle_shortcut_event(app, "command", "ctrl+space", true);
  handle_shortcut_event(app, "command", "ctrl+space", false);
  ASSERT_TRUE(bus().wait_for(shown + 1));
  EXPECT_EQ(titles(shown), std::vector<std::string>{translate("en", "notify.command.modelMissing.title")});
  EXPECT_FALSE(manager->recording_active.load());
  // The overlay says why, from the main thread; it never shows a recording.
  ASSERT_TRUE(wait_event("show-overlay"));
  // The wait above ensures at least one payload, so this loop cannot pass merely by having nothing
  // to look at.
  for (const auto& state : payloads("show-overlay")) EXPECT_EQ(state, "notice");
}

TEST_F(VoiceEdit, ACancelWhileTheModelWorksPastesNothingAndSaysNothing) {
  begin();
  install_edit_model();
  select("Dear Sir");
  // The two promises fix the order across threads: `asked` tells the test that the edit has begun,
  // and `release` holds the edit until the cancel is through. A promise can be set only once, so a
  // second call of the edit would throw.
  std::promise<void> asked;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  command::set_voice_edit([&](const AppSettings&, EditLlm&, const std::filesystem::path&, const std::string&,
                              const std::string&) -> fw::Result<std::string> {
    asked.set_value();
    released.wait();
    return std::string("Dear Madam");
  });
  const size_t shown = bus().notes().size();
  // dictate_to_the_end would not do here: it waits for the dictation threads, while the edit stays
  // blocked until `release` is set further down.
  dictate("command", 300ms);
  ASSERT_EQ(asked.get_future().wait_for(120s), std::future_status::ready);
  cancel_current_operation(app, true);
  ASSERT_TRUE(wait_event("hide-overlay", 2));  // the cancel's and the branch's
  ASSERT_TRUE(wait_recording(false));
  release.set_value();
  // The worker has to finish first and the main queue be emptied after it. Checked any earlier,
  // typed() could be empty only because a paste was still on its way.
  fw::runtime().wait_idle();
  drain_main();
  EXPECT_TRUE(typed().empty());
  EXPECT_EQ(bus().notes().size(), shown);
}

}  // namespace
}  // namespace tivok
