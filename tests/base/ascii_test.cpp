#include "base/ascii.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(AsciiCase, LowerChangesOnlyTheAsciiLetters) {
  const std::pair<std::string, std::string> cases[] = {
      {"Content-Range", "content-range"},
      {"HTTPS://Example.COM:8080/", "https://example.com:8080/"},
      {"@[`{ 09_~", "@[`{ 09_~"},                  // the neighbours of A-Z and a-z stay
      {"\xC3\x84Rger \xC4\xB0", "\xC3\x84rger \xC4\xB0"},  // "ÄRger İ": UTF-8 bytes untouched
      {"\xC4\xD6\xDC", "\xC4\xD6\xDC"},          // Latin-1 capitals are not letters here
      {std::string("A\0B", 3), std::string("a\0b", 3)},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(fw::ascii_lower(in), want) << in;
}

TEST(AsciiCase, EqualityIgnoringCase) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {"Content-Type", "content-type", true},
      {"WEBSOCKET", "websocket", true},
      {"", "", true},
      {"abc", "abcd", false},
      {"abcd", "abc", false},
      {"@", "`", false},   // 0x40 and 0x60 differ only in the case bit
      {"[", "{", false},   // so do 0x5B and 0x7B
      {"\xC4", "\xE4", false},
      {"\xC3\x89", "\xC3\xA9", false},  // É and é differ beyond ASCII
      {"key", "kez", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fw::ascii_iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(fw::ascii_iequals(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

TEST(AsciiHex, DigitValues) {
  const std::pair<char, int> cases[] = {
      {'0', 0}, {'9', 9}, {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},
      {'/', -1}, {':', -1}, {'`', -1}, {'g', -1}, {'@', -1}, {'G', -1},  // the neighbours of each range
      {' ', -1}, {'\0', -1}, {'\xC3', -1},
  };
  for (const auto& [c, want] : cases) EXPECT_EQ(fw::hex_digit(c), want) << static_cast<int>(c);
}

}  // namespace
