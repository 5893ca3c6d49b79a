#include "llm/voice_edit.h"

#include <gtest/gtest.h>

#include <fstream>

#include "apple_intelligence/apple_intelligence.h"
#include "llm/model_catalog.h"
#include "support/temp_dir.h"

namespace tivok::command {
namespace {

namespace fs = std::filesystem;
const fs::path kFakeServer = fs::path(TIVOK_BINARY_DIR) / "tests/fake_llama/llama-server";

std::string repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(VoiceEdit, EmbeddedPrompt) {
  EXPECT_EQ(embedded_command_prompt().size(), 1501u);
  EXPECT_EQ(embedded_command_prompt().back(), '\n');
  const auto& p = load_command_prompt();
  EXPECT_EQ(p.system.rfind("You are a text editor.", 0), 0u);
  ASSERT_EQ(p.examples.size(), 4u);
  EXPECT_EQ(p.examples[1].out, "- Book the venue\n- Send invites\n- Confirm the caterer");
  const auto messages = build_edit_messages("shorten it", "Some text.");
  // One system message, a user and assistant pair for each of the four examples, and the closing
  // user message: 1 + 4 * 2 + 1 = 10.
  ASSERT_EQ(messages.size(), 10u);
  EXPECT_EQ(messages[0]["role"], "system");
  EXPECT_EQ(messages[1]["content"], "INSTRUCTION: fix the grammar\n\nTEXT:\nshe dont like the way them people drives");
  EXPECT_EQ(messages[2]["role"], "assistant");
  EXPECT_EQ(messages[9], nlohmann::json({{"role", "user"}, {"content", "INSTRUCTION: shorten it\n\nTEXT:\nSome text."}}));
}

TEST(VoiceEdit, InstructionTest) {
  // A question word does not settle the matter: "what is this about" is refused, while "what could
  // be translated here" passes. The word limit lies at 40, and text with no words is refused.
  const std::pair<std::string, bool> cases[] = {
      {"make it friendlier", true},
      {"what is this about", false},
      {"What's a shorter way to say it", true},
      {"what could be translated here", true},
      {"hey, fix the typos", true},
      {"HELLO there", false},
      {"  \t ", false},
      {"", false},
      {repeat("word ", 40), true},
      {repeat("word ", 41), false},
      // U+2028 and U+0085 separate words; the Turkish capital dotted I lower-cases in full.
      {"how\u2028rewrite", true},
      {"WHY\u0085not", false},
      {"\u0130s it fine", true},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(is_edit_instruction(text), want) << text;
}

TEST(VoiceEdit, AnswerCleaningAndChecks) {
  // Only a closed think block is removed, and a stray closing tag ends the answer: in the second
  // case "two" is dropped. A bare pair of quotes stays, as nothing would be left inside.
  const std::pair<std::string, std::string> cleaning[] = {
      {"  <think>plan</think>\n\nThe edited text  ", "The edited text"},
      {"<think>plan</think> one </think> two", "one"},
      {"<think>never closed", "<think>never closed"},
      {"```\nfenced text\n```", "fenced text"},
      {"\"quoted\"", "quoted"},
      {"\"\"", "\"\""},
  };
  for (const auto& [in, want] : cleaning) EXPECT_EQ(clean_edit_answer(in, "plain"), want) << in;
  // Outer quotes stay when the selection itself opens with one, leading spaces aside.
  EXPECT_EQ(clean_edit_answer("\"quoted\"", "  \"kept\""), "\"quoted\"");

  struct Check {
    std::string answer, selection, code;
  };
  // Lengths count characters, not bytes: 260 two-byte letters pass for a ten-character selection.
  // The bounds fit 200 plus six per selection character, with an empty selection counted as one:
  // 206 and 260. A chatty opening is accepted when the selection starts the same way, whatever the
  // case; "sure thing" lacks the comma and does not count.
  const Check checks[] = {
      {"", "x", "rejected-empty"},
      {repeat("a", 206), "", ""},
      {repeat("a", 207), "", "rejected-too-long"},
      {repeat("\u00e9", 260), "0123456789", ""},
      {repeat("\u00e9", 261), "0123456789", "rejected-too-long"},
      {"Sure, here you go", "sure thing", "rejected-chatter"},
      {"Sure, here you go", "SURE, i said", ""},
      {"Here's the text", "hello", "rejected-chatter"},
      {"As an AI I cannot", "x", "rejected-chatter"},
      {"Fine text.", "x", ""},
  };
  for (const auto& c : checks) EXPECT_EQ(check_edit_answer(c.answer, c.selection), c.code) << c.answer;
  // Both values fit 128 plus twice the argument, capped at 2048: 100 gives 328, while 1000 would
  // give 2128.
  EXPECT_EQ(edit_token_budget(100), 328u);
  EXPECT_EQ(edit_token_budget(1000), 2048u);
}

// The system model behind the on-device bridge.
class FakeOnDevice : public ondevice::Generator {
 public:
  bool available() override { return true; }
  fw::Result<std::string> respond_structured(const std::string& system_prompt, const std::string& user_text) override {
    last_system = system_prompt;
    last_user = user_text;
    // The quotes around this answer let the run test see that it was cleaned on the way back.
    return std::string("\"Friendlier text.\"");
  }
  fw::Result<std::string> respond_plain(const std::string&, const std::string&) override {
    return fw::err("not asked");
  }
  std::string last_system, last_user;
};

class VoiceEditRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_RUNTIME_DIR", runtime.path.c_str(), 1);
    ::setenv("TIVOK_LLAMA_SERVER", kFakeServer.c_str(), 1);
    on_device = std::make_shared<FakeOnDevice>();
    ondevice::set_generator(on_device);
  }
  void TearDown() override { ondevice::set_generator(nullptr); }
  void install_edit_model(uint64_t size) {
    const fs::path p = folder.path / download::kEditModelFile;
    std::ofstream(p).close();
    fs::resize_file(p, size);  // sparse
  }
  test::TempDir runtime, folder;
  std::shared_ptr<FakeOnDevice> on_device;
  // Declared last and so destroyed first, while both folders still exist.
  llm::EditLlm edit;
};

TEST_F(VoiceEditRun, GuardsAndBackendChoice) {
  AppSettings settings;
  settings.format_backend = FormatBackend::Auto;
  EXPECT_EQ(apply_voice_edit(settings, edit, folder.path, repeat("x", 6001), "what").error(), "selection-too-long");
  EXPECT_EQ(apply_voice_edit(settings, edit, folder.path, "hi", "what is it").error(), "not-an-instruction");
  // No edit model: the on-device model stands in with the instruction as spoken.
  auto r = apply_voice_edit(settings, edit, folder.path, "Send it.", " make it friendlier ");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), "Friendlier text.");
  EXPECT_EQ(on_device->last_system, load_command_prompt().system);
  // The spaces around the spoken words are kept, hence two after the colon.
  EXPECT_EQ(on_device->last_user, "INSTRUCTION:  make it friendlier \n\nTEXT:\nSend it.");
  // Off rules out the on-device model, and with no local model file nothing is left to run.
  settings.format_backend = FormatBackend::Off;
  EXPECT_EQ(apply_voice_edit(settings, edit, folder.path, "Send it.", "make it friendlier").error(), "model-missing");
}

TEST_F(VoiceEditRun, AnEditModelFileCountsWhateverItsSize) {
  EXPECT_FALSE(edit_model_available(folder.path));
  // A model of the user's own, smaller than the catalog's: present is present.
  install_edit_model(4096);
  EXPECT_TRUE(edit_model_available(folder.path));
  fs::remove(folder.path / download::kEditModelFile);
  EXPECT_FALSE(edit_model_available(folder.path));
}

TEST_F(VoiceEditRun, LocalEditModelGetsTheMessagesAndBudget) {
  install_edit_model(download::load_model_catalog().find(download::kEditModelFile)->size_bytes);
  ASSERT_TRUE(edit_model_available(folder.path));
  AppSettings settings;
  settings.format_backend = FormatBackend::Off;  // the local model is used whatever the setting
  const std::string selection = repeat("Words here. ", 100);
  // The stand-in server answers with the request it received.
  auto r = apply_voice_edit(settings, edit, folder.path, selection, "make it shorter");
  ASSERT_TRUE(r.ok()) << r.error();
  const auto body = nlohmann::json::parse(r.value());
  // The selection has 12 * 100 = 1200 characters, which takes the budget to its cap.
  EXPECT_EQ(body["max_tokens"], 2048);
  EXPECT_EQ(body["messages"], build_edit_messages("make it shorter", selection));
  EXPECT_EQ(body["model"], "local");
}

}  // namespace
}  // namespace tivok::command
