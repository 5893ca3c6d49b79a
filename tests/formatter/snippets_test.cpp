// Snippet triggers, their Markdown renderings, and the emoji names.
#include <gtest/gtest.h>

#include "formatter/emoji.h"
#include "formatter/richtext.h"
#include "formatter/snippets.h"

namespace tivok {
namespace {

// The whole dictated phrase has to equal a trigger once case and punctuation are removed,
// optionally after one command word such as "insert" or "paste". Other words in front prevent a
// match, as "my sig" shows.
TEST(Snippets, TriggersWithAndWithoutCommandWords) {
  // The entries cover the edge cases: "..." has no words left to match, "empty" has no text to
  // paste, "insert" is also a command word, and the last one repeats the first trigger, where the
  // earlier entry wins.
  const std::vector<Snippet> list = {
      {"Sig", "Best,\nAnna"},
      {"Sam's address", "1 Main St"},
      {"...", "never"},
      {"empty", ""},
      {"insert", "the insert snippet"},
      {"sig", "a later duplicate"},
  };
  // In "insert insert" the first word is taken as the command and the second as the trigger.
  // "insert" alone has to match as a trigger itself, so a command word must not be removed without
  // checking the full phrase. No match gives nullopt, not an empty string.
  struct Case {
    const char* dictated;
    std::optional<std::string> expected;
  } cases[] = {
      {"sig", "Best,\nAnna"},
      {"Sig.", "Best,\nAnna"},
      {"insert sig", "Best,\nAnna"},
      {"Paste, sig!", "Best,\nAnna"},
      {"expand SIG", "Best,\nAnna"},
      {"type sig", "Best,\nAnna"},
      {"my sig", std::nullopt},
      {"sam's address", "1 Main St"},
      {"add Sam's address.", "1 Main St"},
      {"...", std::nullopt},
      {"empty", std::nullopt},
      {"insert", "the insert snippet"},
      {"insert insert", "the insert snippet"},
      {"", std::nullopt},
      {"  ,  ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(snippets::expand_snippet(c.dictated, list), c.expected) << c.dictated;
}

// Runs of punctuation and spaces become one space, and the ends are trimmed. An apostrophe inside
// a word stays, which lets "Sam's address" match. Text made of marks alone becomes the empty
// string, so callers have to expect that.
TEST(Snippets, PhraseNormalisation) {
  EXPECT_EQ(snippets::normalize_phrase("  Hello,   WORLD!! It's "), "hello world it's");
  EXPECT_EQ(snippets::normalize_phrase("Grüße—Straße"), "grüße straße");
  EXPECT_EQ(snippets::normalize_phrase("?!"), "");
}

// Both renderings start from the same Markdown. The plain one writes a link as its label with the
// address in brackets and leaves list marks and line ends alone, while the HTML one also escapes
// special characters and builds lists.
TEST(RichText, PlainAndHtmlRenderings) {
  // Stars and underscores inside a word are left alone, so "2*3*4" and "snake_case_name" survive.
  // A change from dashes to numbers closes one list and opens another. No <br> is written before a
  // list, but one follows it when more text comes.
  struct Case {
    const char* md;
    const char* plain;
    const char* html;
  } cases[] = {
      {"Call [us](https://example.com) **today**", "Call us (https://example.com) today",
       "Call <a href=\"https://example.com\">us</a> <b>today</b>"},
      {"see [us](ftp://x.org) or [a\nb](https://x.org)", "see [us](ftp://x.org) or [a\nb](https://x.org)",
       "see [us](ftp://x.org) or [a<br>b](https://x.org)"},
      {"2*3*4 and a *b* c", "2*3*4 and a b c", "2*3*4 and a <i>b</i> c"},
      {"_under_ snake_case_name", "under snake_case_name", "<i>under</i> snake_case_name"},
      {"- one\n- two\n1. three", "- one\n- two\n1. three", "<ul><li>one</li><li>two</li></ul><ol><li>three</li></ol>"},
      {"first\nsecond", "first\nsecond", "first<br>second"},
      {"first\n\nsecond", "first\n\nsecond", "first<br><br>second"},
      {"first\r\nsecond", "first\r\nsecond", "first<br>second"},
      {"a < b & \"c\"", "a < b & \"c\"", "a &lt; b &amp; &quot;c&quot;"},
      {"Intro\n* a\n* b\nOutro", "Intro\n* a\n* b\nOutro", "Intro<ul><li>a</li><li>b</li></ul><br>Outro"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(richtext::markdown_to_plain(c.md), c.plain) << c.md;
    EXPECT_EQ(richtext::markdown_to_html(c.md), c.html) << c.md;
  }
}

// Dash and numbered items count as Markdown, but star bullets by themselves do not, although
// markdown_to_html would turn them into a list.
TEST(RichText, WhatCountsAsMarkdown) {
  struct Case {
    const char* text;
    bool markdown;
  } cases[] = {
      {"**bold**", true},          {"[a](https://b.c)", true}, {"an *it* word", true}, {"_it_", true},
      {"1) first", true},          {"- one", true},           {"* one\n* two", false}, {"plain text", false},
      {"2*3*4", false},            {"[a](ftp://b)", false},   {"-not a list", false},
  };
  for (const auto& c : cases) EXPECT_EQ(richtext::has_markdown(c.text), c.markdown) << c.text;
  // This count does include star bullets, and indented dashes too, so it can be above zero for
  // text that has_markdown rejects.
  EXPECT_EQ(richtext::count_bullet_items("* a\n - b\nc"), 2u);
  EXPECT_TRUE(richtext::has_dash_item("x\n   - b"));
}

// The HTML part is present when has_markdown accepts the text. Otherwise it is nullopt and the
// text passes through untouched, which is why the star bullets come back as they were.
TEST(Snippets, PasteRendering) {
  auto md = snippets::render_for_paste("**Hi** there");
  EXPECT_EQ(md.text, "Hi there");
  EXPECT_EQ(md.html, "<b>Hi</b> there");
  auto plain = snippets::render_for_paste("* a\n* b");
  EXPECT_EQ(plain.text, "* a\n* b");
  EXPECT_EQ(plain.html, std::nullopt);
}

// The longest name directly before the trigger word is replaced, and the words before that stay:
// "face with tears of joy emoji" keeps "face with". A comma inside the name breaks it, and so does
// a word that belongs to no name, as in "banana split".
TEST(EmojiNames, TriggerWordAfterAName) {
  // Spaces are collapsed once the text contains "emoji" at all, even inside "emojipedia" where
  // nothing is replaced. Without it the text is returned exactly as it came.
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"I love pizza emoji!", "I love \U0001F355!"},
      {"Great, thumbs up emoji", "Great, \U0001F44D"},
      {"Emoji", "Emoji"},
      {"emoji first", "emoji first"},
      {"red heart emoji", "\u2764\uFE0F"},
      {"dog emoji", "\U0001F436"},
      {"Two Dog Emojis.", "Two \U0001F436."},
      {"face with tears of joy emoji", "face with \U0001F602"},
      {"grinning face emoji", "\U0001F600"},
      {"airplane emoji", "\u2708\uFE0F"},
      {"thumbs, up emoji", "thumbs, up emoji"},
      {"banana split emoji", "banana split emoji"},
      {"  see   emojipedia  now ", "see emojipedia now"},
      {"no trigger  here ", "no trigger  here "},
      {"\"Pizza\" emoji", "\U0001F355"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatter::emoji::replace_emoji_names(c.text), c.expected) << c.text;
}

TEST(EmojiNames, Table) {
  const auto& names = formatter::emoji::emoji_names();
  EXPECT_EQ(names.size(), 3020u);
  // Counts the values that end in U+FE0F, the selector that asks for the coloured form of a
  // character that can also be shown as plain text, such as the red heart.
  size_t with_selector = 0;
  for (const auto& [name, value] : names) {
    EXPECT_FALSE(name.empty());
    for (char c : name) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ') << name;
    if (value.ends_with("\uFE0F")) ++with_selector;
  }
  EXPECT_EQ(with_selector, 11u);
  EXPECT_EQ(names.at("check mark"), "\u2705");
  EXPECT_EQ(names.count("black right pointing triangle"), 0u) << "outside the ranges";
  EXPECT_EQ(names.count("emoji modifier fitzpatrick type 4"), 0u);
  EXPECT_EQ(names.count("keycap ten"), 0u);
  EXPECT_EQ(names.at("house"), "\U0001F3E0");
}

// The last step changes the text alone: it joins the address and then the emoji name is replaced.
// The label, the rewrite and the notes are handed through as given.
TEST(EmojiNames, OutcomeOfTheLastStep) {
  const auto started = std::chrono::steady_clock::now();
  auto out = formatter::emoji::apply_emoji(started, "local", std::string("x"), "mail anna at example dot org wave emoji",
                                {"note"});
  EXPECT_EQ(out.final_text, "mail anna@example.org \U0001F44B");
  EXPECT_STREQ(out.backend_label, "local");
  EXPECT_EQ(out.rewrite, "x");
  EXPECT_EQ(out.notes, std::vector<std::string>{"note"});
  // A start time in the future gives a negative duration, which has to end as 0 and not wrap round
  // to a huge unsigned number.
  auto future = formatter::emoji::apply_emoji(started + std::chrono::hours(1), "rules", std::nullopt, "hi", {});
  EXPECT_EQ(future.elapsed_ms, 0u);
}

}  // namespace
}  // namespace tivok
