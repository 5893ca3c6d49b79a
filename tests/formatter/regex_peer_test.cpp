// Our patterns against Python's `regex` module on a generated multilingual text: the same match
// spans for the same pattern, with Unicode classes, marks in words, caseless matching and
// leftmost-first alternation.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include <nlohmann/json.hpp>

#include "formatter/pattern.h"
#include "formatter/text.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace tivok::formatter {
namespace {

// Patterns of the passes (lists, numbers, emoji, code syntax, rich text, the rewrite cue's
// shapes) and the conventions they rely on.
const char* const kPatterns[] = {
    R"(\p{L}+)",
    R"((?i)(\d)\s*(?:per\s*cento|percento|por\s*cento|procent(?:y|ów)?)\b)",
    R"((?i)\b(?:in primo luogo|per prima cosa|primo|prima cosa)\b)",
    R"((?i)\b(?:ten tweede|als tweede|tweede|vervolgens|daarna|dan)\b)",
    R"((?i)\bpo piąte\b)",
    R"((?i)(?:[\s,;]+(?:e|en|i|oraz|and))?[\s,;]*$)",
    R"((?i)\b(?:(?:grocery|shopping|to-?do)\s+list|checklist|lista della spesa|lista zakupów|खरीदारी की सूची|शॉपिंग लिस्ट|चेक ?लिस्ट)\b)",
    R"((?i)^[\s:,\-]*(?:(?:is|are|includes?|ist|è|é|são|jest|są|है|हैं)\b[\s:,]*)?)",
    R"((?i),\s*|\s+(?:and|und|et|y|और|तथा|उसके बाद)\s+)",
    R"((?i)^(?:and|also|then|und|et|y|और|तथा|फिर|उसके बाद)\s+)",
    R"((?i)\b(screaming snake case|constant case|snake case|camel case)\s+)",
    R"((?i)\b(?:double equals|equals equals)\b)",
    R"((\w)\s+([(\[]))",
    R"((^|[^*\w])\*([^*\n]+)\*([^*\w]|$))",
    R"((^|[^_\w])_([^_\n]+)_([^_\w]|$))",
    R"(\[([^\]\n]+)\]\((https?://[^)\s]+)\))",
    R"((?i)\b(first|second|third|nein|plutôt|\p{L}*(?:hundert|zig|ßig)\p{L}*|\p{L}+ième)\b|\b\d(?: \d){2,}\b)",
    R"((?i)(^|[^\p{L}\p{N}])new[\s,.]*\s*york([^\p{L}\p{N}]|$))",
    R"(\b\w+\b)",
    R"(\W+)",
    R"((?i)straße|STRASSE|σ)",
};

const char* const kWords[] = {
    "primo",  "Secondo", "terzo",  "per",    "cento",   "5",      "23",      "percento", "procent", "procentów",
    "ten",    "tweede",  "dan",    "po",     "piąte",   "e",      "en",      "oraz",     "and",     "i",
    "grocery", "list",   "to-do",  "todo",   "is",      "è",      "São",     "są",       "है",      "हैं",
    "खरीदारी", "की",     "सूची",    "दूध",     "और",      "फिर",     "उसके",     "बाद",      "चेक",      "लिस्ट",
    "camel",  "case",    "snake",  "equals", "double",  "x",      "(",       "[",        "*bold*",  "_it_",
    "2*3*4",  "[a](https://b.c)",  "nein", "zwanzig", "dreißig", "Plutôt", "deuxième", "1",      "2",
    "new",    "York",    "newyork", "new,",  "renew",   "Straße", "STRASSE", "Σ",        "ς",       "cafe\u0301",
    "naïve",  "日本",    "😀",      ",",      ";",       ":",      ".",       "-",        "\n",      "\t",
};

// One Python process handles all patterns and texts in a single run, because starting one for each
// pair would mean thousands of starts. Its output is indexed as pattern, then text, then match,
// and the loops below must keep that order.
TEST(RegexPeer, SameSpansAsPythonRegex) {
  // The fixed seed makes a failure repeatable. The standard fixes the output sequence of mt19937
  // but not that of its distributions, so the draws below use % to get the same texts on each
  // platform.
  std::mt19937 rng(20261215);
  std::vector<std::string> texts;
  for (int t = 0; t < 300; ++t) {
    std::string text;
    // Between 3 and 16 words: rng() % 14 gives 0 to 13.
    const int n = 3 + static_cast<int>(rng() % 14);
    for (int k = 0; k < n; ++k) {
      // About one gap in five is a double space, which separates patterns that accept \s+ from
      // those that accept a single space.
      if (k > 0) text += (rng() % 5 == 0) ? "  " : " ";
      text += kWords[rng() % std::size(kWords)];
    }
    texts.push_back(text);
  }
  nlohmann::json input = {{"patterns", nlohmann::json::array()}, {"texts", texts}};
  for (const char* p : kPatterns) input["patterns"].push_back(p);

  test::TempDir dir;
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before Python opens it. A named stream would need an explicit close.
  std::ofstream(dir.path / "in.json") << input.dump();
  std::ofstream(dir.path / "spans.py")
      << "import json, sys, regex\n"
         "data = json.load(open(sys.argv[1]))\n"
         "out = []\n"
         "for p in data['patterns']:\n"
         "    r = regex.compile(p)\n"
         "    out.append([[[m.start(), m.end()] for m in r.finditer(t)] for t in data['texts']])\n"
         "print(json.dumps(out))\n";
  auto run = test::run_command("/usr/bin/python3 " + (dir.path / "spans.py").string() + " " + (dir.path / "in.json").string());
  // Stops here when Python or its module is absent, since the output would then not be the JSON
  // that the next line parses.
  ASSERT_EQ(run.exit_code, 0) << "python3-regex is needed";
  const nlohmann::json peer = nlohmann::json::parse(run.output);

  size_t differences = 0;
  for (size_t pi = 0; pi < std::size(kPatterns); ++pi) {
    const Pattern pattern(kPatterns[pi]);
    for (size_t ti = 0; ti < texts.size(); ++ti) {
      const std::string& text = texts[ti];
      nlohmann::json ours = nlohmann::json::array();
      // Our offsets count UTF-8 bytes, so each is turned into the number of code points before it.
      // In "São 5" the digit starts at byte 5 but at character 4, because ã takes two bytes.
      for (const Captures& m : pattern.find_all(text)) {
        // Python counts characters.
        const size_t b = text::to_u32(std::string_view(text).substr(0, m.begin())).size();
        const size_t e = text::to_u32(std::string_view(text).substr(0, m.end())).size();
        ours.push_back({b, e});
      }
      // The increment sits behind &&, so it counts mismatching pairs alone. The first ten are
      // printed in full, and the total is still checked at the end.
      if (ours != peer[pi][ti] && ++differences <= 10)
        ADD_FAILURE() << kPatterns[pi] << "\non: " << text << "\nours: " << ours.dump() << "\npeer: " << peer[pi][ti].dump();
    }
  }
  EXPECT_EQ(differences, 0u);
}

}  // namespace
}  // namespace tivok::formatter
