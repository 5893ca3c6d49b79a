// Outside text in a log line: it cannot end the line, start a forged one or reach a terminal as
// an escape sequence, and ordinary text (accents, other scripts) reads as it is.
#include <gtest/gtest.h>

#include "base/quoted.h"

namespace fw {
namespace {

TEST(Quoted, ControlCharactersAreWrittenAsEscapes) {
  struct Case {
    std::string text, quoted;
  } cases[] = {
      {"model.gguf", R"("model.gguf")"},
      {"evil\nname.gguf", R"("evil\nname.gguf")"},
      {"x\n[2026-01-01][00:00:00][kelvo_app_lib][ERROR] FAKE", R"("x\n[2026-01-01][00:00:00][kelvo_app_lib][ERROR] FAKE")"},
      {"a\rb\tc", R"("a\rb\tc")"},
      {"\x1b[31mred\x1b[0m", R"("\x1b[31mred\x1b[0m")"},
      {std::string("nul\0here", 8), R"("nul\x00here")"},
      {"del\x7f", R"("del\x7f")"},
      {"say \"hi\" \\ there", R"("say \"hi\" \\ there")"},
      {"Mod\xc3\xa8le \xe6\xa8\xa1\xe5\x9e\x8b", "\"Mod\xc3\xa8le \xe6\xa8\xa1\xe5\x9e\x8b\""},  // stays
      {"c1\xc2\x9b" "31m", R"("c1\u009b31m")"},                                                 // C1 CSI
      {"line\xe2\x80\xa8sep", R"("line\u2028sep")"},
      {"abc\xe2\x80\xaegpj.exe", R"("abc\u202egpj.exe")"},                                      // direction override
      {"bad\xff\xc3", R"("bad\xff\xc3")"},                                                      // not UTF-8
      {"", R"("")"},
  };
  for (const auto& c : cases) EXPECT_EQ(fw::quoted(c.text), c.quoted) << c.quoted;
}

}  // namespace
}  // namespace fw
