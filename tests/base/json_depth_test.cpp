/*
 * Checks that json_depth_exceeds tells from raw text whether nesting goes deeper than a limit, on
 * well-formed, unclosed and empty input. A depth equal to the limit passes and one more exceeds
 * it.
 */
#include "base/json_depth.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Gives depth opening characters, then as many closing ones: nested(3) is [[[]]].
std::string nested(size_t depth, char open = '[', char close = ']') {
  return std::string(depth, open) + std::string(depth, close);
}

TEST(JsonDepth, CountsArraysAndObjectsButNotBracketsInStrings) {
  struct Case {
    std::string text;
    size_t max;
    bool exceeds;
  };
  const Case cases[] = {
      {nested(3), 3, false},
      {nested(4), 3, true},
      {R"({"a":{"b":[1]}})", 3, false},
      {R"({"a":{"b":[[1]]}})", 3, true},
      {R"(["[[[[", "{{{{"])", 1, false},
      {R"(["\"[[[[", "\\", [1]])", 1, true},  // escapes end where they should
      {R"([1], [2], [3])", 1, false},           // siblings do not add up
      {std::string(300'000, '['), fw::kMaxJsonDepth, true},  // unclosed, as a hostile body is
      {"", 1, false},
  };
  // The cut to 40 characters keeps the case of 300,000 brackets from flooding the failure message.
  for (const auto& c : cases) EXPECT_EQ(fw::json_depth_exceeds(c.text, c.max), c.exceeds) << c.text.substr(0, 40);
  EXPECT_FALSE(fw::json_depth_exceeds(nested(fw::kMaxJsonDepth)));
  EXPECT_TRUE(fw::json_depth_exceeds(nested(fw::kMaxJsonDepth + 1, '{', '}')));
}

}  // namespace
