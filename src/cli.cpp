/*
 * Defines the command line, parses it with CLI11 and returns either the filled-in arguments or an
 * exit code with the text to print. Validators reject bad values during the parse, so the field
 * readers that follow treat an unreadable value as a mistake in the program and abort. Option
 * names appear both in the definition and in read_fields, and the two must match. Help requests
 * are handled before the normal parse, because their position among the other arguments matters.
 */
#include "cli.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/utf8.h"

namespace tivok {
namespace {

constexpr const char* kName = "tivok-derizur";

// Decimal digits with an optional leading "+", within an unsigned 64-bit integer.
std::optional<uint64_t> read_u64(const std::string& text) {
  std::string_view digits = text;
  // One sign is removed at most: "+5" reads as 5, while "+", "++5" and "-5" are refused.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so the value cannot wrap. For 18446744073709551615 the last step
    // has 1844674407370955161 and digit 5, which just fits; with digit 6 the limit drops to
    // 1844674407370955160 and the number is refused.
    if (value > (UINT64_MAX - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

// For CLI11 an empty string means the value is accepted, and other text is the error message.
const CLI::Validator kU64(
    [](std::string& value) -> std::string {
      if (read_u64(value)) return {};
      return fmt::format("invalid value '{}': expected an unsigned 64-bit decimal integer", value);
    },
    "", "u64");

const CLI::Validator kUtf8(
    [](std::string& value) -> std::string {
      return fw::is_valid_utf8(value) ? std::string{} : std::string("invalid UTF-8 was detected");
    },
    "", "utf8");

// Reached when the definition and read_fields disagree, not through bad user input, hence the
// abort instead of an exit code.
[[noreturn]] void unreadable_field(const char* field) {
  std::fprintf(stderr, "command line field `%s` cannot be read with its declared type\n", field);
  std::abort();
}

const CLI::Option& option(const CLI::App& app, const char* name, const char* field) {
  try {
    return *app.get_option(name);
  } catch (const CLI::OptionNotFound&) {
    // Does not return, so no path leaves this function without a reference.
    unreadable_field(field);
  }
}

bool read_switch(const CLI::App& app, const char* name, const char* field) {
  // A repeated flag already fails in the parse, so after a good parse the count is 0 or 1.
  return option(app, name, field).count() > 0;
}

std::optional<std::string> read_text(const CLI::App& app, const char* name, const char* field) {
  const CLI::Option& opt = option(app, name, field);
  if (opt.count() == 0) return std::nullopt;
  if (opt.results().size() != 1) unreadable_field(field);
  return opt.results().front();
}

std::optional<uint64_t> read_number(const CLI::App& app, const char* name, const char* field) {
  auto text = read_text(app, name, field);
  if (!text) return std::nullopt;
  auto value = read_u64(*text);
  // The kU64 check uses the same read_u64, so a number option defined with it cannot fail here. A
  // new number option needs that check too, or a typing mistake would end the program.
  if (!value) unreadable_field(field);
  return value;
}

CliArgs read_fields(const CLI::App& app) {
  CliArgs a;
  a.start_hidden = read_switch(app, "--start-hidden", "start_hidden");
  a.no_tray = read_switch(app, "--no-tray", "no_tray");
  a.toggle_transcription = read_switch(app, "--toggle-transcription", "toggle_transcription");
  a.toggle_post_process = read_switch(app, "--toggle-post-process", "toggle_post_process");
  a.cancel = read_switch(app, "--cancel", "cancel");
  a.debug = read_switch(app, "--debug", "debug");
  // Unlike the other optional values, this field is assigned only when the option was given and
  // otherwise keeps its default.
  if (auto path = read_text(app, "--transcribe-file", "transcribe_file")) a.transcribe_file = std::move(*path);
  a.model = read_text(app, "--model", "model");
  a.device_index = read_number(app, "--device-index", "device_index");
  a.list_devices = read_switch(app, "--list-devices", "list_devices");
  a.list_models = read_switch(app, "--list-models", "list_models");
  a.repeat = read_number(app, "--repeat", "repeat");
  a.json = read_switch(app, "--json", "json");
  return a;
}

std::string format_error(const CLI::App& app, const CLI::Error& e) {
  return fmt::format("error: {}\n\n{}\nFor more information, try '--help'.\n", e.what(),
                     CLI::Formatter().make_usage(&app, kName));
}

// Parses `args` (program path first) against a fresh definition.
std::variant<CliArgs, CliExit> parse_args(std::vector<std::string> args) {
  auto app = cli_definition();
  try {
    // Leaves out the program path, which is last in reverse order: {"app", "--model", "x"} becomes
    // {"x", "--model"}. `args` must not be empty, or rend() - 1 would lie outside the vector.
    std::vector<std::string> rest(args.rbegin(), args.rend() - 1);  // CLI11 takes them reversed
    app->parse(rest);
  } catch (const CLI::CallForHelp&) {
    // This handler must stand before the one for CLI::Error, a base class of CallForHelp, or a
    // help request would be reported as a failure with code 2.
    return CliExit{0, app->help()};
  } catch (const CLI::Error& e) {
    return CliExit{2, format_error(*app, e)};
  }
  return read_fields(*app);
}

}  // namespace

std::unique_ptr<CLI::App> cli_definition() {
  auto app = std::make_unique<CLI::App>("Tivok Derizur – private dictation", kName);
  app->set_help_flag("-h,--help", "Print help");
  // Giving the option twice is an error instead of a silent choice between the two values.
  auto once = [](CLI::Option* o) { o->multi_option_policy(CLI::MultiOptionPolicy::Throw); };
  auto flag = [&](const char* name, const char* help) {
    CLI::Option* o = app->add_flag(name)->description(help);
    o->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    // Refuses forms such as --debug=false. Without this, read_switch would take that as on, since
    // it looks at the count and not the value.
    o->disable_flag_override();
  };
  auto value = [&](const char* name, const char* value_name, const char* help) {
    CLI::Option* o = app->add_option(name)->description(help);
    once(o);
    // Sets the placeholder shown in the help text; checking the value is left to the validators
    // added below.
    o->type_name(value_name);
    return o;
  };
  flag("--start-hidden", "Start with the main window hidden");
  flag("--no-tray", "Disable the system tray icon");
  flag("--toggle-transcription", "Toggle transcription on/off (sent to running instance)");
  flag("--toggle-post-process", "Toggle transcription with post-processing on/off (sent to running instance)");
  flag("--cancel", "Cancel the current operation (sent to running instance)");
  flag("--debug", "Enable debug mode with verbose logging");
  value("--transcribe-file", "<WAV>",
        "Transcribe this WAV (16 kHz mono) headlessly and exit. Runs the same batch transcription path as the "
        "app — no mic, no VAD, no download (the model must already be installed)");
  value("--model", "<MODEL>", "Model id to load for --transcribe-file (default: the selected model)")->check(kUtf8);
  value("--device-index", "<N>",
        "Hard-select the compute device for --transcribe-file by its registry index (see --list-devices). Omit "
        "to use the persisted accelerator setting. vocrin (whisper-family) models only")
      ->check(kU64);
  flag("--list-devices", "List the vocrin compute devices (with indices) and exit");
  flag("--list-models",
       "List the available models (with ids) and exit. Pass an id to --model. Honors --json for machine-readable "
       "output");
  value("--repeat", "<N>", "Repeat the transcription N times (best_ms reports the fastest run)")->check(kU64);
  flag("--json", "Emit --transcribe-file results as JSON");
  return app;
}

std::variant<CliArgs, CliExit> parse_cli(int argc, const char* const* argv) {
  std::vector<std::string> args(argv, argv + argc);
  // With argc 0 there is no program path, yet parse_args needs a first element to skip.
  if (args.empty()) args.emplace_back(kName);
  // Arguments are taken in order: an error before the first help request wins over the help.
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] != "-h" && args[i] != "--help") continue;
    // Parses just what stands before the help request. "--bogus --help" reports the unknown option
    // and "--debug --help" prints the help. "--model --help" is an error too, because --model is
    // then left without its value.
    auto before = parse_args({args.begin(), args.begin() + static_cast<std::ptrdiff_t>(i)});
    if (auto* exit = std::get_if<CliExit>(&before)) return *exit;
    return CliExit{0, cli_definition()->help()};
  }
  return parse_args(std::move(args));
}

}  // namespace tivok
