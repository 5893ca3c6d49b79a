/*
 * Transcribes audio files, saves transcripts and texts, reads text files and prints the main
 * window on behalf of the interface. Each path from the interface first goes through path_grants,
 * and the work continues with the resolved path or write target that it returns. Segments sent
 * back for export are rebuilt by segment_from_json. A running transcription is stopped through the
 * shared FILE_CANCEL flag.
 */
#include "commands/files.h"

#include <cmath>
#include <string_view>

#include "base/utf8.h"
#include "commands/command_kit.h"
#include "fw/app.h"
#include "fw/commands.h"
#include "fw/gtk.h"
#include "base/log.h"
#include "log_target.h"
#include "tivok/files/export.h"
#include "tivok/files/path_grants.h"
#include "tivok/files/safe_file.h"
#include "tivok/files/transcribe_file.h"

namespace tivok {
namespace {

using namespace cmd;

// In bytes; the limit that read_text_file hands to read_whole_fd.
constexpr uintmax_t kLargestTextFile = 2000000;

// Accepts whole numbers as well as fractions. `key` serves only the error text, so the array form
// can name its elements too.
fw::Result<float> time_from(const nlohmann::json& v, const char* key) {
  if (!v.is_number()) return fw::err("`{}` is not a number", key);
  return static_cast<float>(v.get<double>());
}

// Null means no speaker. 0 and 4294967295 pass; -1, 1.5 and 4294967296 are refused. An unsigned
// value too large for int64_t turns negative in the conversion and fails the first comparison.
fw::Result<std::optional<uint32_t>> speaker_from(const nlohmann::json& v) {
  if (v.is_null()) return std::optional<uint32_t>();
  if (!v.is_number_integer() || v.get<int64_t>() < 0 || v.get<int64_t>() > int64_t{UINT32_MAX})
    return fw::err("`speaker` is not an unsigned 32-bit integer");
  return std::optional<uint32_t>(v.get<uint32_t>());
}

// A write reaches only a path handed out: one the user chose is replaced whole, inside an allowed
// folder only a new file is made.
fw::Result<void> write_granted(const files::WriteTarget& target, std::string_view bytes) {
  return target.chosen ? files::replace_file(target.folder, target.name, bytes)
                       : files::create_new_file(target.folder, target.name, bytes);
}

// Throws ArgError where the handlers otherwise return errors, as a bad list is an argument fault.
// One invalid item rejects the whole list, while an empty list is accepted. The messages name
// `save_transcript`, so another command using this would need its own text.
std::vector<files::Segment> segments_arg(CommandCall& call) {
  const auto& args = call.args();
  auto it = args.find("segments");
  if (it == args.end() || !it->is_array())
    throw fw::ArgError("invalid args `segments` for command `save_transcript`: expected a list of Segment");
  std::vector<files::Segment> out;
  for (const auto& item : *it) {
    auto s = segment_from_json(item);
    if (!s) throw fw::ArgError(fmt::format("invalid args `segments` for command `save_transcript`: {}", s.error()));
    out.push_back(std::move(s).value());
  }
  return out;
}

fw::Result<CommandValue> transcribe_file(CommandCall& call) {
  const auto path = call.arg<std::string>("path");
  const auto speakers = call.opt_arg<uint32_t>("speakers");
  FW_TRY_ASSIGN(auto real, files::path_grants().readable(path));
  // Uses the path that the grant check returned, not the text the interface sent, so the file
  // opened is the one that was checked.
  FW_TRY_ASSIGN(auto segments, files::transcribe_file_command(call.app(), real.string(), speakers));
  return CommandValue(fw::RawJson{files::segments_to_json(segments)});
}

fw::Result<CommandValue> cancel_file_transcription(CommandCall&) {
  // Only raises the flag and answers at once, without waiting for the transcription to stop.
  files::FILE_CANCEL().store(true, std::memory_order_release);
  return CommandValue(nullptr);
}

fw::Result<CommandValue> save_transcript(CommandCall& call) {
  files::ExportRequest r;
  const auto path = call.arg<std::string>("path");
  r.format = call.arg<std::string>("format");
  r.title = call.arg<std::string>("title");
  r.segments = segments_arg(call);
  r.timestamps = call.arg<bool>("timestamps");
  r.speaker_names = call.arg<std::vector<std::string>>("speakerNames");
  FW_TRY_ASSIGN(auto target, files::path_grants().writable(path));
  // Rendered completely before anything is written, so an unknown format or another rendering
  // error leaves an existing file untouched.
  FW_TRY_ASSIGN(auto bytes, files::render_transcript_bytes(r));
  FW_TRY(write_granted(target, bytes));
  return CommandValue(nullptr);
}

fw::Result<CommandValue> save_text_file(CommandCall& call) {
  const auto path = call.arg<std::string>("path");
  const auto body = call.arg<std::string>("body");
  FW_TRY_ASSIGN(auto target, files::path_grants().writable(path));
  FW_TRY(write_granted(target, body));
  return CommandValue(nullptr);
}

fw::Result<CommandValue> read_text_file(CommandCall& call) {
  const auto path = call.arg<std::string>("path");
  FW_TRY_ASSIGN(auto real, files::path_grants().readable(path));
  // Opened by folder and name, then read through the descriptor: the content comes from the very
  // file that was opened, even if the path is replaced meanwhile.
  FW_TRY_ASSIGN(auto fd, files::open_regular_file(real.parent_path(), real.filename().string()));
  FW_TRY_ASSIGN(std::string text, files::read_whole_fd(fd.get(), kLargestTextFile));
  // The answer travels as JSON text, which has to be UTF-8, so other content is refused and not
  // altered.
  if (!fw::is_valid_utf8(text)) return fw::err("stream did not contain valid UTF-8");
  return CommandValue(std::move(text));
}

// The dialog is modal, so it runs on the main thread after the answer.
fw::Result<CommandValue> print_window(CommandCall& call) {
  // Tested before the answer, as this is the last point where the caller can be told. A failure in
  // the queued step below can only be logged.
  if (!fw::gtk::window_exists("main")) return fw::err("no window");
  call.app().run_on_main_thread([] {
    if (auto r = fw::gtk::print_window("main"); !r) fw::log::warn(TIVOK_LOG_TARGET("commands::files"), "Could not print the window: {}", r.error());
  });
  return CommandValue(nullptr);
}

}  // namespace

// Takes two forms: an object such as {"start_secs": 0, "end_secs": 1.5, "text": "hi"}, or the same
// values by position, [0, 1.5, "hi", 2], with the speaker last. In both the speaker may be left
// out or null. Further object keys are ignored, but an array of any other length is an error.
fw::Result<files::Segment> segment_from_json(const nlohmann::json& v) {
  files::Segment s;
  if (v.is_object()) {
    // Has to run before the lookups below: operator[] on a const JSON object requires the key to
    // exist.
    for (const char* key : {"start_secs", "end_secs", "text"})
      if (!v.contains(key)) return fw::err("missing field `{}`", key);
    FW_TRY_ASSIGN(s.start_secs, time_from(v["start_secs"], "start_secs"));
    FW_TRY_ASSIGN(s.end_secs, time_from(v["end_secs"], "end_secs"));
    if (!v["text"].is_string()) return fw::err("`text` is not a string");
    s.text = v["text"].get<std::string>();
    if (v.contains("speaker")) {
      FW_TRY_ASSIGN(s.speaker, speaker_from(v["speaker"]));
    }
    return s;
  }
  if (v.is_array()) {
    if (v.size() < 3 || v.size() > 4) return fw::err("expected a segment of 3 or 4 elements");
    FW_TRY_ASSIGN(s.start_secs, time_from(v[0], "start_secs"));
    FW_TRY_ASSIGN(s.end_secs, time_from(v[1], "end_secs"));
    if (!v[2].is_string()) return fw::err("`text` is not a string");
    s.text = v[2].get<std::string>();
    if (v.size() == 4) {
      FW_TRY_ASSIGN(s.speaker, speaker_from(v[3]));
    }
    return s;
  }
  return fw::err("expected a Segment");
}

void register_file_commands(fw::App& app) {
  auto& c = app.commands();
  // The only one registered as Async; its handler returns only once the segments are there.
  c.add("transcribe_file", Mode::Async, transcribe_file);
  c.add("cancel_file_transcription", Mode::Sync, cancel_file_transcription);
  c.add("save_transcript", Mode::Sync, save_transcript);
  c.add("print_window", Mode::Sync, print_window);
  c.add("save_text_file", Mode::Sync, save_text_file);
  c.add("read_text_file", Mode::Sync, read_text_file);
}

}  // namespace tivok
