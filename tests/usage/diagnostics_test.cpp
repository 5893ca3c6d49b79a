// The diagnostics report: its nine lines, and the redacted tail of the log.
#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.h"
#include "tivok/diagnostics.h"
#include "tivok/usage_events.h"

namespace tivok {
namespace {

using test::TempDir;

// The expected reports name the architecture this test was built for, so the choice is made at
// compile time here as well; anything other than 64-bit ARM is expected to read x86_64.
std::string arch() {
#if defined(__aarch64__)
  return "aarch64";
#else
  return "x86_64";
#endif
}

// The first report is compared as one string, so a line that is added, moved or reworded fails
// here. The second searches only for the parts that change with empty inputs and with usage events
// on.
TEST(Diagnostics, ReportAsAWhole) {
  AppSettings s;
  s.selected_model = "parakeet-v3";
  s.selected_language = "de";
  s.format_mode = FormatMode::Polished;
  s.format_backend = FormatBackend::Local;
  s.format_local_model = "qwen.gguf";
  s.shortcut_activation = ShortcutActivation::PushToTalk;
  Analytics a;
  // The version stands in the literal, so this expectation has to change together with the
  // reported version. With an empty log the report ends right after the log heading.
  EXPECT_EQ(diagnostics_report(s, a, {"Debian GNU/Linux 12", "AMD Ryzen 7 7840U", ""}),
            "Tivok Derizur 1.0.30\n"
            "Linux Debian GNU/Linux 12 (" + arch() + ")\n"
            "Chip: AMD Ryzen 7 7840U\n"
            "Speech model: parakeet-v3\n"
            "Language setting: de\n"
            "Formatting: Polished / Local / qwen.gguf\n"
            "Shortcut mode: PushToTalk\n"
            "Usage events: off\n"
            "Last panic: none\n"
            "\n"
            "--- recent log ---\n");
  a.opt_in = true;
  a.last_crash = "src/audio/recorder:88";
  const std::string text = diagnostics_report(AppSettings{}, a, {"", "", "one\ntwo\n"});
  // An empty distribution name takes its space with it, giving "Linux (x86_64)" without a double
  // blank, while an empty processor keeps its label and the blank after it.
  EXPECT_NE(text.find("\nLinux (" + arch() + ")\nChip: \n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nFormatting: Clean / "), std::string::npos);
  EXPECT_NE(text.find("\nUsage events: on\nLast panic: src/audio/recorder:88\n\n--- recent log ---\none\ntwo\n"),
            std::string::npos);
}

// An empty "model name" counts as absent, so the third case goes on to "Model". Text without a
// usable field gives an empty string instead of a placeholder.
TEST(Diagnostics, ProcessorFromCpuinfo) {
  const struct {
    const char *text, *want;
  } cases[] = {
      {"processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Core(TM) i7-8650U CPU @ 1.90GHz\n\n"
       "processor\t: 1\nmodel name\t: Intel(R) Core(TM) i7-8650U CPU @ 1.90GHz\n",
       "Intel(R) Core(TM) i7-8650U CPU @ 1.90GHz"},
      {"processor\t: 0\nBogoMIPS\t: 108.00\nCPU implementer\t: 0x41\n\nHardware\t: BCM2835\nModel\t\t: Raspberry Pi 4\n",
       "BCM2835"},
      {"processor\t: 0\nmodel name\t:\nModel\t: Pine64\n", "Pine64"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cpu_model(c.text), c.want) << c.text;
}

// The report of this machine says Linux and its processor, and runs no macOS tool.
TEST(Diagnostics, ThisMachineIsLinux) {
  TempDir bin;
  for (const char* tool : {"sw_vers", "sysctl", "defaults"}) {
    const auto path = bin.path / tool;
    // The temporary stream is closed at the end of this statement, so the script is complete
    // before it is made executable.
    std::ofstream(path) << "#!/bin/sh\necho ran >> '" << (bin.path / "ran").string() << "'\necho macOS-tool\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  // The value is copied because the pointer from getenv may no longer hold the old text once
  // setenv has changed the variable.
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", (bin.path.string() + ":" + old_path).c_str(), 1);
  DiagnosticsInputs in;
  in.os_version = distribution_name();
  const std::string report = diagnostics_report(AppSettings{}, Analytics{}, in);
  const std::string os = os_text();
  // PATH belongs to the whole process, so it is put back before the results are judged and before
  // later tests run.
  setenv("PATH", old_path.c_str(), 1);
  EXPECT_EQ(report.find("macOS"), std::string::npos) << report;
  EXPECT_EQ(os.find("mac"), std::string::npos) << os;
  EXPECT_FALSE(std::filesystem::exists(bin.path / "ran"));
  // A minimal system may lack this file, so a distribution name is demanded only where it exists.
  if (std::filesystem::exists("/etc/os-release")) {
    EXPECT_NE(in.os_version, "");
    EXPECT_EQ(os, os_text_for(in.os_version));
    EXPECT_NE(os.find(in.os_version), std::string::npos) << os;
  }
}

TEST(Diagnostics, CommandOutput) {
  // printf itself expands the escapes and prints two blanks, the words and two newlines, all
  // trimmed at the ends. The argument with a blank must arrive whole: split in two, it would make
  // printf repeat its format.
  EXPECT_EQ(run_command_output("printf", {"  %s\\n\\n", "hello world"}), "hello world");
  EXPECT_EQ(run_command_output("no-such-tool-here", {"x"}), "");
  // Output is kept despite the exit status 3, and the error stream is left out.
  EXPECT_EQ(run_command_output("sh", {"-c", "echo out; echo err >&2; exit 3"}), "out");
}

TEST(Diagnostics, Redaction) {
  // 40 hex digits are long enough to be hidden as an id, 31 are not. A long run is also left alone
  // when it touches other letters, as with the leading "g" or the trailing "9z".
  const std::string hex40(40, 'a'), hex31(31, 'b');
  struct Case {
    std::string line, want;
  } cases[] = {
      {"opened /home/ann/Library/x and /home/ann", "opened ~/Library/x and ~"},
      {"mail to ann.lee+x@mail.example.org now", "mail to <email> now"},
      {"id " + hex40 + " end", "id <id> end"},
      {"id " + hex31 + " end", "id " + hex31 + " end"},
      {"id g" + hex40 + " and " + hex40 + "9z", "id g" + hex40 + " and " + hex40 + "9z"},
      {"key sk-abcDEF123456789 used", "key <key> used"},
      {"Authorization: Bearer abc.def-ghi/jk=", "Authorization: Bearer <key>"},
      {"task-scheduler runs", "task-scheduler runs"},
  };
  // The "sk-" inside "task-scheduler" shows that a key has to start at the beginning of a word.
  for (const auto& c : cases) EXPECT_EQ(redact_log_line(c.line, "/home/ann"), c.want) << c.line;
  // An empty home directory turns the path replacement off.
  EXPECT_EQ(redact_log_line("/home/ann stays", ""), "/home/ann stays");
}

TEST(Diagnostics, LogSectionKeepsTheLastUsefulLines) {
  TempDir dir;
  const auto file = dir.path / "tivok-derizur.log";
  EXPECT_EQ(diagnostics_log_section(file, "/home/ann"), "") << "missing file";
  {
    std::ofstream out(file, std::ios::binary);
    for (int i = 0; i < 1000; ++i) {
      out << "line " << i << "\r\n";
      // Every odd i adds two noise lines, so four raw lines hold only two useful ones. Taking the
      // last 250 raw lines before filtering would leave about 125; the expected 250 show that
      // noise is removed first.
      if (i % 2) out << "ggml_init: noise " << i << "\n[2026-03-05][10:00:00][DEBUG][httplib] noise\n";
    }
  }
  const std::string section = diagnostics_log_section(file, "/home/ann");
  std::string want;
  for (int i = 750; i < 1000; ++i) want += "line " + std::to_string(i) + "\n";
  EXPECT_EQ(section, want);

  // Only the last 400000 bytes count; the cut may split a line but not a character.
  {
    // One byte of the "é", 399993 times "x" and the six bytes of "\nlast\n" make exactly 400000,
    // so the first byte of the "é" falls outside the window.
    std::ofstream out(file, std::ios::binary);
    // The window starts on the second byte of the "\u00e9".
    out << "early line\n" << "\u00e9" << std::string(399993, 'x') << "\nlast\n";
  }
  const std::string tail = diagnostics_log_section(file, "");
  EXPECT_EQ(tail, std::string(399993, 'x') + "\nlast\n");

  std::ofstream(file, std::ios::binary) << "bad \xff byte\n";
  // One invalid byte inside the window empties the whole section, unlike the split character at
  // its edge, which is merely dropped.
  EXPECT_EQ(diagnostics_log_section(file, ""), "");
  std::ofstream(file, std::ios::binary) << "";
  EXPECT_EQ(diagnostics_log_section(file, ""), "");
}

}  // namespace
}  // namespace tivok
