/*
 * Checks the on-device text bridge with a scripted generator in place of the system model. The
 * Bridge fixture installs the fake through set_generator and removes it after each test; within a
 * test, the fake's flags are changed between calls to walk through the bridge's choices.
 * BridgeAlone and WordCap use no fixture: the first covers the state with no generator installed,
 * the second calls cap_words directly.
 */
#include <gtest/gtest.h>

#include "apple_intelligence/apple_intelligence.h"

namespace tivok::ondevice {
namespace {

class FakeGenerator : public Generator {
 public:
  bool ready = true;
  bool structured_fails = false, plain_fails = false;
  std::string answer = "one two";
  int structured_calls = 0, plain_calls = 0;
  std::string seen_instructions, seen_text;
  bool available() override { return ready; }
  fw::Result<std::string> respond_structured(const std::string& instructions, const std::string& text) override {
    ++structured_calls;
    seen_instructions = instructions;
    seen_text = text;
    if (structured_fails) return fw::err("no structure");
    return answer;
  }
  fw::Result<std::string> respond_plain(const std::string&, const std::string&) override {
    ++plain_calls;
    if (plain_fails) return fw::err("The model refused.");
    return "plain: " + answer;
  }
};

class Bridge : public ::testing::Test {
 protected:
  void SetUp() override { set_generator(fake); }
  // BridgeAlone expects no generator, so the fake must not stay installed past its test.
  void TearDown() override { set_generator(nullptr); }
  std::shared_ptr<FakeGenerator> fake = std::make_shared<FakeGenerator>();
};

TEST(BridgeAlone, NoSystemModelOnThisPlatform) {
  EXPECT_EQ(is_apple_intelligence_available(), 0);
  EXPECT_EQ(process_text_with_apple_llm("s", "t", 0).error(),
            "Apple Intelligence is not currently available on this device.");
  // A failure also comes back as a response object, with response null and the reason in
  // error_message; the caller gives it to free_apple_llm_response, which takes null too.
  AppleLLMResponse* r = process_text_with_system_prompt_apple("s", "t", 0);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->success, 0);
  EXPECT_EQ(r->response, nullptr);
  EXPECT_STREQ(r->error_message, "Apple Intelligence is not currently available on this device.");
  free_apple_llm_response(r);
  free_apple_llm_response(nullptr);
}

TEST_F(Bridge, StructuredFirstThenPlain) {
  EXPECT_EQ(is_apple_intelligence_available(), 1);
  EXPECT_EQ(process_text_with_apple_llm("sys", "text", 0).value(), "one two");
  EXPECT_EQ(fake->seen_instructions, "sys");
  EXPECT_EQ(fake->seen_text, "text");
  EXPECT_EQ(fake->plain_calls, 0);
  // With the structured call failing, the plain one is tried next; when both fail, the plain error
  // is reported, not "no structure".
  fake->structured_fails = true;
  EXPECT_EQ(process_text_with_apple_llm("sys", "text", 0).value(), "plain: one two");
  fake->plain_fails = true;
  EXPECT_EQ(process_text_with_apple_llm("sys", "text", 0).error(), "The model refused.");
  fake->ready = false;
  EXPECT_EQ(process_text_with_apple_llm("sys", "text", 0).error(),
            "Apple Intelligence is not currently available on this device.");
}

TEST_F(Bridge, NulBytesAreRefusedBeforeTheCall) {
  // The explicit length 4 keeps the nul and the byte after it in the string; positions count from
  // zero, so "ab\0c" gives 2.
  EXPECT_EQ(process_text_with_apple_llm(std::string("ab\0c", 4), "t", 0).error(),
            "nul byte found in provided data at position: 2");
  EXPECT_EQ(process_text_with_apple_llm("s", std::string("\0", 1), 0).error(),
            "nul byte found in provided data at position: 0");
  EXPECT_EQ(fake->structured_calls, 0);
}

TEST(WordCap, UnicodeWhiteSpaceAndLimits) {
  struct Case {
    std::string answer;
    int32_t limit;
    std::string want;
  };
  // An answer within the limit returns untouched, line break included, and a limit of 0 or below
  // means no cap. Over the limit, the leading words are joined by single spaces: four letters
  // split by Unicode separators, with limit 2, give "a b".
  const Case cases[] = {
      {"one two  three four", 3, "one two three"},
      {"one two\nthree", 3, "one two\nthree"},
      {"a\u2028b\u2029c\u0085d", 2, "a b"},
      {"a\u00a0b\u3000c d", 3, "a b c"},
      {"keep   all of it", 0, "keep   all of it"},
      {"keep   all of it", -4, "keep   all of it"},
      {"  lead and trail  ", 2, "lead and"},
      {"caf\u00e9 na\u00efve x", 2, "caf\u00e9 na\u00efve"},
  };
  for (const auto& c : cases) EXPECT_EQ(cap_words(c.answer, c.limit), c.want) << c.answer;
}

TEST_F(Bridge, WordLimitAppliesToTheAnswer) {
  fake->answer = "alpha beta gamma delta";
  EXPECT_EQ(process_text_with_apple_llm("s", "t", 2).value(), "alpha beta");
}

}  // namespace
}  // namespace tivok::ondevice
