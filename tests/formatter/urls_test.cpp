// Spoken and mis-written addresses become written web and e-mail addresses.
#include <gtest/gtest.h>

#include "formatter/urls.h"

namespace tivok::formatter {
namespace {

// Words are joined when they end in a known domain ending, so "dot banana" and "bob at home" stay
// as spoken. The host becomes lower case but the path keeps its capitals: "example.com slash Docs
// slash API" gives "example.com/Docs/API".
TEST(SpokenUrls, AddressPhrasesInsideSentences) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"Send it to anna at example dot org", "Send it to anna@example.org"},
      {"Go to Example. Com", "Go to example.com"},
      {"We went home. It was late.", "We went home. It was late."},
      {"www. Example. It", "www.example.it"},
      {"Pi is 3.14", "Pi is 3.14"},
      {"Example.com", "example.com"},
      {"Notes.txt", "Notes.txt"},
      {"example.com slash Docs slash API", "example.com/Docs/API"},
      {"see example dot com slash pricing today", "see example.com/pricing today"},
      {"the dot com era", "the.com era"},
      {"my site dot banana is down", "my site dot banana is down"},
      {"mail Bob at Mail.Example.DE now", "mail bob@mail.example.de now"},
      {"write to bob at home tonight", "write to bob at home tonight"},
      {"docs.example.net", "docs.example.net"},
      {"see docs.example.notatld slash x", "see docs.example.notatld slash x"},
      {"no address here", "no address here"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(urls::apply_spoken_urls(c.text), c.expected) << c.text;
}

// A final mark after a lone address is taken as added by dictation, and surrounding spaces go with
// it. Within a sentence the mark belongs to the sentence, and "bad@@example.com." is no valid
// address, so both keep it.
TEST(SpokenUrls, TrailingMarkOnlyDroppedWhenTheWholeTextIsAnAddress) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"example.com.", "example.com"},
      {"  example.com!  ", "example.com"},
      {"Visit example.com.", "Visit example.com."},
      {"hello.", "hello."},
      {"anna at example dot org.", "anna@example.org"},
      {"example dot com slash pricing?", "example.com/pricing"},
      {"bad@@example.com.", "bad@@example.com."},
  };
  for (const auto& c : cases) EXPECT_EQ(urls::apply_spoken_urls(c.text), c.expected) << c.text;
}

// The two lists differ: "net" and "it" are known endings without being common ones. Lookups are by
// exact lower case, so "COM" has to be lowered before asking.
TEST(SpokenUrls, DomainLists) {
  for (const char* d : {"com", "org", "edu", "gov", "xyz", "biz", "io", "ly"}) EXPECT_TRUE(urls::is_common_tld(d)) << d;
  for (const char* d : {"net", "it", "world", "tech"}) {
    EXPECT_FALSE(urls::is_common_tld(d)) << d;
    EXPECT_TRUE(urls::is_known_tld(d)) << d;
  }
  EXPECT_FALSE(urls::is_known_tld("txt"));
  EXPECT_FALSE(urls::is_common_tld("COM"));
}

}  // namespace
}  // namespace tivok::formatter
