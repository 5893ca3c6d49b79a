#pragma once
// The command line: its definition and the parse of a process's arguments into `CliArgs`.
#include <CLI/CLI.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace tivok {

// The parsed command line; built once at start-up and never changed afterwards.
struct CliArgs {
  bool start_hidden = false;
  bool no_tray = false;
  bool toggle_transcription = false;
  bool toggle_post_process = false;
  bool cancel = false;
  bool debug = false;
  std::optional<std::filesystem::path> transcribe_file;  // bytes as the system gave them
  std::optional<std::string> model;
  std::optional<uint64_t> device_index;
  bool list_devices = false;
  bool list_models = false;
  std::optional<uint64_t> repeat;
  bool json = false;

  // A run without a window: a file transcription or one of the listings.
  bool headless() const { return transcribe_file.has_value() || list_devices || list_models; }
};

// The definition: command name, about text and the thirteen options; no version option.
std::unique_ptr<CLI::App> cli_definition();

// How a parse ends the process instead of starting the application: the help text (status 0,
// standard output) or a command-line error (status 2, standard error).
struct CliExit {
  int code = 2;
  std::string message;
  bool to_stdout() const { return code == 0; }
};

// `argv[0]` is the program path and is not matched as an option.
std::variant<CliArgs, CliExit> parse_cli(int argc, const char* const* argv);

}  // namespace tivok
