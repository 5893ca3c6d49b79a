// The passes against independent tools: num2words for the European number words, hunspell's
// British dictionary for the spelling map, ICU's Indian number format for the digit grouping
// and Python's HTML parser for the rich-text fragments.
#include <gtest/gtest.h>
#include <unicode/locid.h>
#include <unicode/numfmt.h>
#include <unicode/unistr.h>

#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "formatter/numbers.h"
#include "formatter/numbers_eu.h"
#include "formatter/richtext.h"
#include "formatter/spelling.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace tivok::formatter {
namespace {

// Debian's own interpreter, which has the Debian Python modules.
constexpr const char* kPython = "/usr/bin/python3";

// Compares the passes with results worked out by outside programs and libraries, so the expected
// values do not come from the code under test. Most tests write a script or word list into a
// temporary directory, run a command on it and read what it prints. A missing tool makes a test
// fail, not skip. The helper here states the digit format wanted for the European languages,
// separately from the converter.
std::string written(uint64_t n, const std::string& lang) {
  const bool polish = lang == "pl";
  // Polish groups digits only from 10000 on, so 9999 stays plain there but becomes "9.999" in the
  // other three languages.
  const uint64_t threshold = polish ? 10000 : 1000;
  std::string digits = std::to_string(n);
  // Values from 1900 to 2099 look like years and are never grouped.
  if (n < threshold || (n >= 1900 && n <= 2099)) return digits;
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A separator goes in where the digits left are a multiple of three: in 12000 that is at index
    // 2, with "000" to come. The test on i keeps one from leading a number such as 123456.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += polish ? "\u00A0" : ".";
    out.push_back(digits[i]);
  }
  return out;
}

TEST(ReferenceTools, Num2WordsEuropeanNumbersComeBackAsDigits) {
  test::TempDir dir;
  const auto script = dir.path / "words.py";
  // This num2words writes two words wrongly: Italian 'dicotto' after a hundred (for 'diciotto')
  // and Polish 'dziewięćdzisiąt' (for 'dziewięćdziesiąt'); the script puts them right.
  std::ofstream(script) << "from num2words import num2words\n"
                           "FIX = {'dicotto': 'diciotto', 'dziewięćdzisiąt': 'dziewięćdziesiąt'}\n"
                           "ns = [n for n in range(10, 10000) if n != 1000] + [k * 1000 for k in range(2, 1000)]\n"
                           "for lang in ('it', 'nl', 'pt', 'pl'):\n"
                           "    for n in ns:\n"
                           "        w = num2words(n, lang=lang)\n"
                           "        for bad, good in FIX.items(): w = w.replace(bad, good)\n"
                           "        print(f'{lang}\\t{n}\\t{w}')\n";
  // The stream that wrote the script was a temporary, closed at the end of its statement, so the
  // file is complete before Python reads it.
  auto out = test::run_command(std::string(kPython) + " " + script.string());
  ASSERT_EQ(out.exit_code, 0) << "python3-num2words is needed";
  std::istringstream lines(out.output);
  std::string line;
  size_t checked = 0, wrong = 0;
  while (std::getline(lines, line)) {
    // Fields are split at the first two tabs, because the number words themselves may contain
    // spaces.
    const size_t a = line.find('\t'), b = line.find('\t', a + 1);
    const std::string lang = line.substr(0, a);
    const uint64_t n = std::stoull(line.substr(a + 1, b - a - 1));
    const std::string words = line.substr(b + 1);
    const std::string got = numbers_eu::convert_numbers(words, lang);
    ++checked;
    // The order of the conditions matters: wrong goes up only on a mismatch, and after twenty
    // reports the rest are still counted but not printed.
    if (got != written(n, lang) && ++wrong <= 20) ADD_FAILURE() << lang << " " << n << ": '" << words << "' gave '" << got << "'";
  }
  // 10 to 9999 without 1000 gives 9989 numbers, and the thousands from 2 to 999 give 998, for each
  // of four languages. Without this count, a script that printed too little could pass.
  EXPECT_EQ(checked, 4u * (9989 + 998));
  EXPECT_EQ(wrong, 0u);
  // One thousand alone stays a word.
  for (const char* lang : {"it", "nl", "pt", "pl"}) {
    // The empty end keeps Python from adding a newline, so the output can be compared as it is.
    auto one = test::run_command(std::string(kPython) + " -c \"from num2words import num2words; print(num2words(1000, lang='" +
                                 lang + "'), end='')\"");
    EXPECT_EQ(numbers_eu::convert_numbers(one.output, lang), one.output) << lang;
  }
}

TEST(ReferenceTools, HunspellAcceptsTheBritishForms) {
  test::TempDir dir;
  const auto list = dir.path / "forms.txt";
  {
    std::ofstream f(list);
    for (const auto& [us, gb] : spelling::british_spellings()) f << gb << "\n";
  }
  // With -l hunspell prints only the words it does not accept, one to a line.
  auto out = test::run_command("hunspell -d en_GB -l < " + list.string());
  ASSERT_EQ(out.exit_code, 0) << "hunspell and hunspell-en-gb are needed";
  std::set<std::string> rejected;
  std::istringstream words(out.output);
  for (std::string w; words >> w;) rejected.insert(w);
  // Generated forms that are no English words.
  const std::set<std::string> expected = {
      "apologisation",      "apologisations",      "criticisation",   "criticisations",  "emphasisation",
      "emphasisations",     "globalisations",      "jeopardisation",  "jeopardisations", "legitimisations",
      "recognisation",      "recognisations",      "revolutionisation", "revolutionisations", "sympathisation",
      "sympathisations",    "vandalisation",       "vandalisations"};
  // Equality works both ways: a newly rejected form fails, and so does a listed one that the
  // dictionary accepts or the map no longer produces.
  EXPECT_EQ(rejected, expected);
}

TEST(ReferenceTools, IcuIndianGrouping) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::NumberFormat> fmt(icu::NumberFormat::createInstance(icu::Locale("en", "IN"), status));
  ASSERT_TRUE(U_SUCCESS(status));
  std::vector<uint64_t> values;
  // Powers of ten and the numbers just below them sit where a digit, and perhaps a separator, is
  // added: 99,999 is followed by 1,00,000. The last round has v at 10 to the 16th, so v * 7 + 123
  // stays far inside a signed 64-bit integer and the cast below loses nothing.
  for (uint64_t v = 1; v < 100000000000000000ULL; v *= 10) {
    values.push_back(v);
    values.push_back(v - 1);
    values.push_back(v * 7 + 123);
  }
  for (uint64_t v = 0; v < 3000000; v += 997) values.push_back(v);
  for (uint64_t v : values) {
    icu::UnicodeString u;
    fmt->format(static_cast<int64_t>(v), u);
    // toUTF8String appends to its argument, so the string must start empty for each value.
    std::string expected;
    u.toUTF8String(expected);
    EXPECT_EQ(numbers::group_indian(v), expected) << v;
  }
}

TEST(ReferenceTools, RichTextHtmlIsWellFormed) {
  const char* snippets[] = {
      "Call [us](https://example.com) **today**",
      "- one\n- two\n1. three\nafter",
      "Intro\n\n* a *b* _c_\n2) **d** [e](http://e.org)\n\nEnd & <done> \"ok\"",
      "a *b **c** d* e",
      "**[x](https://x.org)** and _**y**_",
  };
  nlohmann::json fragments = nlohmann::json::array();
  // JSON carries the fragments to Python with their quotes and line breaks intact.
  for (const char* s : snippets) fragments.push_back(richtext::markdown_to_html(s));
  test::TempDir dir;
  const auto script = dir.path / "check.py";
  const auto input = dir.path / "fragments.json";
  std::ofstream(input) << fragments.dump();
  std::ofstream(script) << "import json, sys\n"
                           "from html.parser import HTMLParser\n"
                           "VOID = {'br'}\n"
                           "class P(HTMLParser):\n"
                           "    def __init__(self):\n"
                           "        super().__init__(convert_charrefs=True); self.stack = []; self.errors = []\n"
                           "    def handle_starttag(self, tag, attrs):\n"
                           "        if tag not in VOID: self.stack.append(tag)\n"
                           "    def handle_endtag(self, tag):\n"
                           "        if not self.stack or self.stack.pop() != tag: self.errors.append('unbalanced ' + tag)\n"
                           "bad = 0\n"
                           "for i, frag in enumerate(json.load(open(sys.argv[1]))):\n"
                           "    p = P(); p.feed(frag); p.close()\n"
                           "    if p.errors or p.stack: bad += 1; print(i, p.errors, p.stack)\n"
                           "print('bad', bad)\n";
  auto out = test::run_command(std::string(kPython) + " " + script.string() + " " + input.string());
  ASSERT_EQ(out.exit_code, 0);
  // The script exits with 0 even when it finds unbalanced tags, so the printed count is the real
  // check. It covers the nesting of tags, not the wording of the HTML.
  EXPECT_EQ(out.output, "bad 0\n");
}

TEST(ReferenceTools, EmojiTableIsTheGeneratorsOutputForThisUnicodeData) {
  const std::string source = TIVOK_SOURCE_DIR;
  auto out = test::run_command(std::string(kPython) + " " + source + "/tools/gen_emoji_names.py");
  ASSERT_EQ(out.exit_code, 0) << "unicode-data is needed";
  std::ifstream committed(source + "/src/formatter/emoji_names.inc");
  std::stringstream text;
  // If the table cannot be opened, text stays empty and the comparison below fails.
  text << committed.rdbuf();
  EXPECT_EQ(out.output, text.str());
  // Pins the totals as well, so regenerating the table from data with other counts also means
  // changing this line.
  EXPECT_NE(out.output.find("// 2803 character names (15 replaced by aliases) and 232 aliases."), std::string::npos);
}

}  // namespace
}  // namespace tivok::formatter
