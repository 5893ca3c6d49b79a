// Chinese script conversion against the opencc command with the same four configurations.
#include <gtest/gtest.h>

#include <fstream>

#include "managers/transcription/language.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace tivok {
namespace {

std::string opencc_command(const std::string& config, const std::string& text) {
  test::TempDir dir;
  // The stream is a temporary that closes at the end of this statement, so the text is fully on
  // disk before the command reads it.
  std::ofstream(dir.path / "in.txt") << text;
  auto out = test::run_command("opencc -c " + config + " -i " + (dir.path / "in.txt").string());
  // This does not stop the test: without the program the comparison in the caller fails as well.
  EXPECT_EQ(out.exit_code, 0) << "the opencc command is needed";
  return out.output;
}

TEST(ChineseScript, SameAsTheOpenccCommand) {
  const std::vector<std::string> simplified = {"头发很长", "我用计算机写软件", "鼠标和信息", "这个面包很好吃", "我们去看电影吧"};
  const std::vector<std::string> traditional = {"頭髮很長", "我用電腦寫軟體", "滑鼠和資訊", "這個麵包很好吃", "我們去看電影吧"};
  struct Pair {
    const char* config;
    ChineseVariant variant;
    ChineseScript target;
    // Each configuration gets the sentences in the script it converts from, hence the pointer to
    // one of the two lists above.
    const std::vector<std::string>* inputs;
  } pairs[] = {
      {"tw2sp.json", ChineseVariant::Mandarin, ChineseScript::Simplified, &traditional},
      {"hk2s.json", ChineseVariant::Cantonese, ChineseScript::Simplified, &traditional},
      {"s2tw.json", ChineseVariant::Mandarin, ChineseScript::Traditional, &simplified},
      {"s2hk.json", ChineseVariant::Cantonese, ChineseScript::Traditional, &simplified},
  };
  for (const auto& p : pairs) {
    for (const std::string& text : *p.inputs) {
      const std::string ours = convert_chinese_script(text, p.variant, p.target);
      EXPECT_EQ(ours, opencc_command(p.config, text)) << p.config << ": " << text;
      // The overload with a bool takes true for Cantonese and must agree with the one that takes
      // the variant.
      EXPECT_EQ(convert_chinese_script(text, p.variant == ChineseVariant::Cantonese, p.target), ours);
    }
  }
  // Phrase conversion for Taiwan Mandarin: 電腦 becomes 电脑, not a character-by-character copy.
  EXPECT_EQ(convert_chinese_script("電腦", ChineseVariant::Mandarin, ChineseScript::Simplified), "电脑");
  // With AsTranscribed the text comes back unchanged, whatever the variant.
  EXPECT_EQ(convert_chinese_script("頭髮", ChineseVariant::Mandarin, ChineseScript::AsTranscribed), "頭髮");
}

TEST(ChineseScript, VariantOfALanguageCode) {
  struct Case {
    const char* code;
    int variant;  // 0 Mandarin, 1 Cantonese, 2 not converted
  } cases[] = {{"zh", 0}, {"zh-CN", 0}, {"zh_TW", 0}, {"ZH", 0}, {"yue", 1}, {"YUE-HK", 1},
               {"cmn", 2}, {"wuu", 2}, {"en", 2}, {"", 2}, {"zhx", 2}};
  // Case and the region after "-" or "_" do not matter, but the language part must match as a
  // whole: "zh_TW" gives 0, while "zhx" only begins with "zh" and gives 2, as the empty code does.
  for (const auto& c : cases) EXPECT_EQ(normalize_language_tag(c.code), c.variant) << c.code;
}

}  // namespace
}  // namespace tivok
