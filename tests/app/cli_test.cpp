#include "cli.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tivok::CliArgs;
using tivok::CliExit;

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
  EXPECT_FALSE(a.start_hidden || a.no_tray || a.toggle_transcription || a.toggle_post_process || a.cancel ||
               a.debug || a.list_devices || a.list_models || a.json);
  EXPECT_FALSE(a.transcribe_file || a.model || a.device_index || a.repeat);
  EXPECT_FALSE(a.headless());
}

TEST(Cli, ReadsEveryOption) {
  auto r = parse({"--start-hidden", "--no-tray", "--toggle-transcription", "--toggle-post-process", "--cancel",
                  "--debug", "--transcribe-file", "/tmp/a b.wav", "--model", "parakeet-tdt", "--device-index", "+2",
                  "--list-devices", "--list-models", "--repeat", "18446744073709551615", "--json"});
  ASSERT_TRUE(std::holds_alternative<CliArgs>(r)) << std::get<CliExit>(r).message;
  const auto& a = std::get<CliArgs>(r);
  EXPECT_TRUE(a.start_hidden && a.no_tray && a.toggle_transcription && a.toggle_post_process && a.cancel &&
              a.debug && a.list_devices && a.list_models && a.json);
  EXPECT_EQ(a.transcribe_file, std::filesystem::path("/tmp/a b.wav"));
  EXPECT_EQ(a.model, "parakeet-tdt");
  EXPECT_EQ(a.device_index, 2u);
  EXPECT_EQ(a.repeat, UINT64_MAX);
  EXPECT_TRUE(a.headless());

  auto eq = parse({"--model=base", "--repeat=007"});
  ASSERT_TRUE(std::holds_alternative<CliArgs>(eq));
  EXPECT_EQ(std::get<CliArgs>(eq).model, "base");
  EXPECT_EQ(std::get<CliArgs>(eq).repeat, 7u);
  EXPECT_TRUE(std::get<CliArgs>(parse({"--list-models"})).headless());
}

TEST(Cli, ANonUtf8PathPassesThroughUnchanged) {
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
  EXPECT_EQ(std::get<CliExit>(parse({"--help", "--nope"})).code, 0);
}

TEST(Cli, ErrorsEndWithStatusTwo) {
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
    std::string label = args.front() + (args.size() > 1 ? " " + args[1] : "");
    ASSERT_TRUE(std::holds_alternative<CliExit>(r)) << label;
    const auto& e = std::get<CliExit>(r);
    EXPECT_EQ(e.code, 2) << label;
    EXPECT_FALSE(e.to_stdout());
    EXPECT_NE(e.message.find("tivok-derizur"), std::string::npos) << label << ": " << e.message;
  }
}

}  // namespace
