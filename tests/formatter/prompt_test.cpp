// The formatter's prompt configuration: the embedded document, the strict parse, the system
// prompt per mode and tone, and the chat messages.
#include <gtest/gtest.h>

#include "formatter/prompt.h"

namespace tivok::formatter {
namespace {

// Follows the prompt settings from the embedded JSON to the chat messages. load_prompt_config
// supplies the parsed document, system_prompt joins its parts for a mode and a tone, and
// build_messages puts the examples and the user's text after that prompt. Expected prompts are
// mostly built from the loaded document, so rewording a part there does not break them, whereas
// the counts and a few quoted entries are fixed here.
TEST(FormatterPrompt, EmbeddedDocumentHoldsEveryPart) {
  const FormatterPrompt& p = load_prompt_config();
  // The size is asserted first because the next line indexes into the list.
  ASSERT_EQ(p.base.size(), 11u);
  EXPECT_EQ(p.base[1], "Rules:");
  EXPECT_EQ(p.modes.size(), 3u);
  // Light mode has no text of its own; system_prompt gives it the "clean" text, as a later test
  // checks.
  EXPECT_EQ(p.modes.count("light"), 0u);
  EXPECT_EQ(p.tones.size(), 3u);
  EXPECT_EQ(p.output, "Output only the formatted text, with no preamble, quotes or tags.");
  ASSERT_EQ(p.examples.size(), 11u);
  EXPECT_EQ(p.examples[1].out, "Send it to Lucas instead.");
  EXPECT_EQ(p.examples[7].out, "For the party we need:\n- Chips\n- Salsa\n- Ice\n- 20 cups");
  EXPECT_EQ(p.examples[10].in, "este, son veinticinco euros por persona, o sea, no incluye bebidas");
}

TEST(FormatterPrompt, StrictParse) {
  // Unknown keys are accepted, both at the top level and inside an example. The strictness
  // concerns repeated keys, missing keys and wrong types.
  const std::string good =
      R"({"base":["b"],"modes":{"clean":"c"},"tones":{},"output":"o","examples":[{"in":"i","out":"x","extra":1}],)"
      R"("compact":"k","unknown":true})";
  ASSERT_TRUE(parse_prompt_config(good).ok());
  struct Case {
    std::string text;
    // A fragment that the error message must contain, often the name of the offending key.
    const char* reason;
  } bad[] = {
      {"{", "malformed"},
      {R"({"base":["b"],"base":["c"],"modes":{},"tones":{},"output":"o","examples":[],"compact":"k"})", "twice"},
      {R"({"base":["b"],"modes":{"a":"x","a":"y"},"tones":{},"output":"o","examples":[],"compact":"k"})", "twice"},
      {R"({"base":["b"],"modes":{},"tones":{},"output":"o","examples":[{"in":"i"}],"compact":"k"})", "out"},
      {R"({"base":["b"],"modes":{},"tones":{},"output":"o","examples":[]})", "compact"},
      {R"({"base":"b","modes":{},"tones":{},"output":"o","examples":[],"compact":"k"})", "base"},
  };
  for (const auto& c : bad) {
    auto r = parse_prompt_config(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_NE(r.error().find(c.reason), std::string::npos) << r.error();
  }
}

TEST(FormatterPrompt, SystemPromptByModeAndTone) {
  const FormatterPrompt& p = load_prompt_config();
  std::string full = system_prompt(FormatMode::Light, FormatTone::Formal, false);
  std::string expected;
  // Every base line ends in a newline, but the output line closes the prompt without one.
  for (const auto& line : p.base) expected += line + "\n";
  expected += p.modes.at("clean") + "\n" + p.tones.at("formal") + "\n" + p.output;
  EXPECT_EQ(full, expected);
  EXPECT_EQ(system_prompt(FormatMode::Light, FormatTone::None, false),
            system_prompt(FormatMode::Clean, FormatTone::None, false));
  // The last argument swaps the base lines for the compact text. With no tone the line is left out
  // altogether, so no blank line appears.
  EXPECT_EQ(system_prompt(FormatMode::Polished, FormatTone::None, true),
            p.compact + "\n" + p.modes.at("polished") + "\n" + p.output);
  EXPECT_EQ(system_prompt(FormatMode::Verbatim, FormatTone::Casual, true),
            p.compact + "\n" + p.modes.at("verbatim") + "\n" + p.tones.at("casual") + "\n" + p.output);
}

TEST(FormatterPrompt, MessagesAndFewshotChoice) {
  auto many = build_messages(FormatMode::Clean, FormatTone::None, "hello there", true);
  // One system message, eleven examples of two messages each and the final user message make 24.
  ASSERT_EQ(many.size(), 24u);
  EXPECT_EQ(many[0]["role"], "system");
  EXPECT_EQ(many[0]["content"], system_prompt(FormatMode::Clean, FormatTone::None, false));
  EXPECT_EQ(many[1]["role"], "user");
  EXPECT_EQ(many[1]["content"], "<transcript>\n" + load_prompt_config().examples[0].in + "\n</transcript>");
  EXPECT_EQ(many[2]["role"], "assistant");
  EXPECT_EQ(many[23]["content"], "<transcript>\nhello there\n</transcript>");
  auto two = build_messages(FormatMode::Clean, FormatTone::None, "hello there", false);
  ASSERT_EQ(two.size(), 2u);
  // Without examples the compact prompt is used, so the flag given to build_messages is the
  // reverse of the one system_prompt gets.
  EXPECT_EQ(two[0]["content"], system_prompt(FormatMode::Clean, FormatTone::None, true));
  EXPECT_EQ(two[1]["role"], "user");

  const std::vector<CatalogFewshot> catalog = {{"Tivok-Format-0.8B-v1-Q4_K_M.gguf", false}, {"Tivok-Format-big.gguf", true}};
  EXPECT_FALSE(model_uses_fewshot("Tivok-Format-0.8B-v1-Q4_K_M.gguf", catalog));
  EXPECT_TRUE(model_uses_fewshot("Tivok-Format-big.gguf", catalog));
  // A catalog entry decides first. A name missing there gets no examples if it starts with the
  // known prefix, and gets them otherwise.
  EXPECT_FALSE(model_uses_fewshot("Tivok-Format-custom.gguf", catalog));
  EXPECT_TRUE(model_uses_fewshot("my-own-model.gguf", catalog));
  EXPECT_TRUE(model_uses_fewshot("Tivok-Format", {}) == false);
  // One letter short of the prefix, so the name counts as foreign and examples are used.
  EXPECT_TRUE(model_uses_fewshot("Tivok-Forma", {}));
}

}  // namespace
}  // namespace tivok::formatter
