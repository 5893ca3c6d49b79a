#include "base/json_depth.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(JsonDepth, CountsNestingOutsideStrings) {
  struct Case {
    std::string text;
    size_t limit;
    bool exceeds;
  };
  const Case cases[] = {
      {"[[1]]", 2, false},
      {"[[[1]]]", 2, true},
      {"{\"a\": {\"b\": [1]}}", 3, false},
      {"{\"a\": {\"b\": [{}]}}", 3, true},
      {"[\"[[[[\", \"{{{{\"]", 1, false},       // brackets inside strings
      {"[\"\\\"[[[\", 1]", 1, false},          // an escaped quote does not end the string
      {"[\"\\\\\", [[1]]]", 2, true},          // an escaped backslash does
      {"]]]][[", 1, true},                     // stray closers do not buy depth
      {std::string(300000, '['), 256, true},   // unterminated: still refused
  };
  for (const auto& c : cases) EXPECT_EQ(fw::json_depth_exceeds(c.text, c.limit), c.exceeds) << c.text.substr(0, 40);
}

}  // namespace
