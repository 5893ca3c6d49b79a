/*
 * Feeds argument lists to tivok::parse_cli and checks which of its two outcomes comes back: a
 * CliArgs with the options read, or a CliExit with the message and status the process would end
 * with. The lists go through one helper that builds the argc and argv of a real start, so the
 * tests name just the arguments after the program name. They share no state and start no process.
 * Reading the wrong alternative with std::get throws, which also fails a test that did not ask for
 * the alternative first.
 */
#include "cli.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tivok::CliArgs;
using tivok::CliExit;

// The pointers in argv are taken after the program name is inserted, because the insertion moves
// the strings. They point into args, which ends with this call, so what parse_cli returns must own
// its text. There is no null pointer behind the last argument as main would have, so the count
// alone marks the end.
std::variant<CliArgs, CliExit> parse(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/tivok-derizur");
  std::vector<const char*> argv;
  for (auto& a : args) argv.push_back(a.c_str());
  return tivok::parse_cli(static_cast<int>(argv.size()), argv.data());
}

TEST(Cli, NoArgumentsGiveTheDefaults) {
  auto r = parse({});
  ASSERT_TRUE(std::holds_alternative<CliArgs>(r));
  const auto& a = std::get<CliArgs>(r);
  // One flag that is wrongly set makes the whole chain true and fails the check, though the
  // failure does not tell which one.
  EXPECT_FALSE(a.start_hidden || a.no_tray || a.toggle_transcription || a.toggle_post_process || a.cancel ||
               a.debug || a.list_devices || a.list_models || a.json);
  EXPECT_FALSE(a.transcribe_file || a.model || a.device_index || a.repeat);
  EXPECT_FALSE(a.headless());
}

TEST(Cli, ReadsEveryOption) {
  // The values sit at the edges of what is accepted: a path with a space stays one argument, "+2"
  // is read as 2, and 18446744073709551615 is 2^64 - 1, the largest repeat count.
  auto r = parse({"--start-hidden", "--no-tray", "--toggle-transcription", "--toggle-post-process", "--cancel",
                  "--debug", "--transcribe-file", "/tmp/a b.wav", "--model", "parakeet-tdt", "--device-index", "+2",
                  "--list-devices", "--list-models", "--repeat", "18446744073709551615", "--json"});
  // The streamed message is evaluated only when the assertion fails, and then the variant does
  // hold a CliExit.
  ASSERT_TRUE(std::holds_alternative<CliArgs>(r)) << std::get<CliExit>(r).message;
  const auto& a = std::get<CliArgs>(r);
  EXPECT_TRUE(a.start_hidden && a.no_tray && a.toggle_transcription && a.toggle_post_process && a.cancel &&
              a.debug && a.list_devices && a.list_models && a.json);
  EXPECT_EQ(a.transcribe_file, std::filesystem::path("/tmp/a b.wav"));
  EXPECT_EQ(a.model, "parakeet-tdt");
  EXPECT_EQ(a.device_index, 2u);
  EXPECT_EQ(a.repeat, UINT64_MAX);
  EXPECT_TRUE(a.headless());

  // A value may also be joined to its option with an equals sign, and leading zeros do not matter:
  // 007 is 7.
  auto eq = parse({"--model=base", "--repeat=007"});
  ASSERT_TRUE(std::holds_alternative<CliArgs>(eq));
  EXPECT_EQ(std::get<CliArgs>(eq).model, "base");
  EXPECT_EQ(std::get<CliArgs>(eq).repeat, 7u);
  EXPECT_TRUE(std::get<CliArgs>(parse({"--list-models"})).headless());
}

TEST(Cli, ANonUtf8PathPassesThroughUnchanged) {
  // Not valid UTF-8: 0xe9 opens a multi-byte sequence that 0xff cannot continue. A Linux path is
  // just bytes, so such a file can exist.
  std::string raw = "/tmp/caf\xe9\xff.wav";
  auto r = parse({"--transcribe-file", raw});
  ASSERT_TRUE(std::holds_alternative<CliArgs>(r)) << std::get<CliExit>(r).message;
  EXPECT_EQ(std::get<CliArgs>(r).transcribe_file->native(), raw);
  // Every other value must be text.
  EXPECT_EQ(std::get<CliExit>(parse({"--model", "caf\xe9"})).code, 2);
}

TEST(Cli, HelpGoesToStandardOutputWithStatusZero) {
  for (const char* flag : {"-h", "--help"}) {
    auto r = parse({flag});
    ASSERT_TRUE(std::holds_alternative<CliExit>(r)) << flag;
    const auto& e = std::get<CliExit>(r);
    EXPECT_EQ(e.code, 0);
    EXPECT_TRUE(e.to_stdout());
    EXPECT_NE(e.message.find("Tivok Derizur – private dictation"), std::string::npos) << e.message;
    for (const char* opt : {"--start-hidden", "--transcribe-file", "<WAV>", "--device-index", "--repeat", "--json"})
      EXPECT_NE(e.message.find(opt), std::string::npos) << opt;
    EXPECT_EQ(e.message.find("--version"), std::string::npos);
  }
  // A valid option before the help request does not change it; anything after it is not read.
  EXPECT_EQ(std::get<CliExit>(parse({"--debug", "--help"})).code, 0);
  // Reading stops at the help flag, so the unknown option is never reached. The reverse order is
  // an error, as ErrorsEndWithStatusTwo checks.
  EXPECT_EQ(std::get<CliExit>(parse({"--help", "--nope"})).code, 0);
}

// Each option's value name and help text, and the help option's own line.
TEST(Cli, HelpShowsTheValueNamesAndTexts) {
  const std::string help = std::get<CliExit>(parse({"--help"})).message;
  const struct {
    const char *option, *text;
  } lines[] = {
      {"--start-hidden", "Start with the main window hidden"},
      {"--no-tray", "Disable the system tray icon"},
      {"--toggle-transcription", "Toggle transcription on/off (sent to running instance)"},
      {"--toggle-post-process", "Toggle transcription with post-processing on/off (sent to running instance)"},
      {"--cancel", "Cancel the current operation (sent to running instance)"},
      {"--debug", "Enable debug mode with verbose logging"},
      {"--transcribe-file <WAV>",
       "Transcribe this WAV (16 kHz mono) headlessly and exit. Runs the same batch transcription path as the "
       "app — no mic, no VAD, no download (the model must already be installed)"},
      {"--model <MODEL>", "Model id to load for --transcribe-file (default: the selected model)"},
      {"--device-index <N>",
       "Hard-select the compute device for --transcribe-file by its registry index (see --list-devices). Omit to "
       "use the persisted accelerator setting. vocrin (whisper-family) models only"},
      {"--list-devices", "List the vocrin compute devices (with indices) and exit"},
      {"--list-models",
       "List the available models (with ids) and exit. Pass an id to --model. Honors --json for machine-readable "
       "output"},
      {"--repeat <N>", "Repeat the transcription N times (best_ms reports the fastest run)"},
      {"--json", "Emit --transcribe-file results as JSON"},
      {"--help", "Print help"},
  };
  // Start of the previous option's line. Each option must be found further on, which fixes the
  // order of the table as the order of the help.
  size_t last = 0;
  for (const auto& l : lines) {
    // At the start of its own line: other help texts name options too.
    const size_t line = help.find(std::string("\n  ") + (std::string_view(l.option) == "--help" ? "-h," : "") + l.option);
    ASSERT_NE(line, std::string::npos) << l.option << "\n" << help;
    // Steps over the line break that the search pattern begins with, to the first character of the
    // option's line.
    const size_t at = line + 1;
    if (std::string_view(l.option) != "--help") {  // the help option's place is the layout's
      EXPECT_GT(at, last) << l.option << " out of order";
      last = at;
    }
    // The text follows on the option's own line (the layout may wrap it only at its end).
    const size_t text_at = help.find(l.text, at);
    EXPECT_NE(text_at, std::string::npos) << l.option << "\n" << help;
    // Both searches must meet the same next line break. If the text began on a later line, the
    // second one would end further on.
    EXPECT_EQ(help.find('\n', at), help.find('\n', text_at)) << l.option;
  }
  // Both number options show <N>, so a placeholder spelled after the option itself must not
  // appear.
  EXPECT_EQ(help.find("<DEVICE_INDEX>"), std::string::npos);
  EXPECT_EQ(help.find("<REPEAT>"), std::string::npos);
}

TEST(Cli, ErrorsEndWithStatusTwo) {
  // Numbers are plain decimal with an optional plus sign: a minus, a lone plus, a hex prefix or a
  // leading space is refused, and so is 2^64, one above the largest count accepted in
  // ReadsEveryOption. An option given twice is an error even for a flag, and a flag takes no
  // value.
  const std::vector<std::vector<std::string>> cases = {
      {"--version"},
      {"--nope"},
      {"--nope", "--help"},         // the earlier error wins
      {"--model", "-h"},            // the help flag is no value
      {"--model"},                  // value missing
      {"--device-index", "-1"},
      {"--device-index", "+"},
      {"--device-index", "0x10"},
      {"--device-index", " 1"},
      {"--repeat", "abc"},
      {"--repeat", "18446744073709551616"},  // 2^64
      {"--model", "a", "--model", "b"},
      {"--debug", "--debug"},
      {"--debug=false"},
      {"stray"},
  };
  for (const auto& args : cases) {
    auto r = parse(args);
    // Names the row in a failure by its first two arguments, so the repeated model shows as
    // "--model a".
    std::string label = args.front() + (args.size() > 1 ? " " + args[1] : "");
    ASSERT_TRUE(std::holds_alternative<CliExit>(r)) << label;
    const auto& e = std::get<CliExit>(r);
    EXPECT_EQ(e.code, 2) << label;
    EXPECT_FALSE(e.to_stdout());
    EXPECT_NE(e.message.find("tivok-derizur"), std::string::npos) << label << ": " << e.message;
  }
}

}  // namespace
