/*
 * Serves the history page from the managed HistoryManager and turns its results into replies.
 * Commands that change an entry write to the store first and emit the update afterwards, so
 * listeners do not hear of a change that failed. Transcribing again sends the recording through
 * the engine and the post-processing pipeline and stores the result, while restyling formats the
 * stored text and just returns it. The limit and retention commands save the setting and then run
 * the cleanup.
 */
#include "commands/history.h"

#include <future>

#include "audio_toolkit/audio/utils.h"
#include "base/log.h"
#include "base/utf8.h"
#include "commands/command_kit.h"
#include "formatter/format.h"
#include "formatter/local_llm.h"
#include "fw/app.h"
#include "managers/history/entry_apps.h"
#include "managers/history/history_manager.h"
#include "managers/transcription/transcription_manager.h"
#include "postprocess/post_process.h"
#include "settings/store.h"
#include "log_target.h"

namespace tivok {
namespace {

constexpr const char* kTarget = TIVOK_LOG_TARGET("commands::history");
using namespace cmd;
namespace fs = std::filesystem;

constexpr uint64_t kSearchLimit = 100;

// Both arguments are optional and are handed on as they came, so the manager decides what a
// missing cursor or limit means.
fw::Result<CommandValue> get_history_entries(CommandCall& call) {
  auto history = call.state<HistoryManager>();
  const auto cursor = call.opt_arg<int64_t>("cursor");
  const auto limit = call.opt_arg<uint64_t>("limit");
  FW_TRY_ASSIGN(auto page, history->get_history_entries(cursor, limit));
  return raw_json(to_json(page));
}

fw::Result<CommandValue> search_history_entries(CommandCall& call) {
  auto history = call.state<HistoryManager>();
  FW_TRY_ASSIGN(auto entries, history->search_history_entries(call.arg<std::string>("query"), kSearchLimit));
  // Wrapped as a page so that search and paging answer with the same JSON shape.
  return raw_json(to_json(PaginatedHistory{std::move(entries), false}));
}

fw::Result<CommandValue> toggle_history_entry_saved(CommandCall& call) {
  auto history = call.state<HistoryManager>();
  const auto id = call.arg<int64_t>("id");
  FW_TRY(history->toggle_saved(id));
  history->emit_update(HistoryUpdatePayload::toggled(id));
  return CommandValue(nullptr);
}

fw::Result<CommandValue> get_audio_file_path(CommandCall& call) {
  auto history = call.state<HistoryManager>();
  const auto name = call.arg<std::string>("fileName");
  // The name comes from the interface and has to stay inside the recordings folder. Joining would
  // not ensure that: with std::filesystem an absolute right-hand path such as "/tmp/a.wav"
  // replaces the folder altogether.
  if (!history::is_plain_file_name(name)) return fw::err("Invalid file path");
  const std::string path = (history->recordings_dir() / name).string();
  // The path travels as a JSON string, which must be UTF-8, while a file system path may hold
  // other bytes.
  if (!fw::is_valid_utf8(path)) return fw::err("Invalid file path");
  return CommandValue(path);
}

fw::Result<CommandValue> delete_history_entry(CommandCall& call) {
  auto history = call.state<HistoryManager>();
  const auto id = call.arg<int64_t>("id");
  FW_TRY(history->delete_entry(id));
  history->emit_update(HistoryUpdatePayload::deleted(id));
  return CommandValue(nullptr);
}

// Checks everything that can be checked cheaply, then transcribes, post-processes and stores. Each
// failure on the way returns before update_transcription, so the entry keeps its earlier text.
fw::Result<CommandValue> retry_history_entry_transcription(CommandCall& call) {
  auto history = call.state<HistoryManager>();
  const auto id = call.arg<int64_t>("id");
  FW_TRY_ASSIGN(auto entry, history->get_entry_by_id(id));
  if (!entry) return fw::err("History entry {} not found", id);
  // The stored name is held to the same rule as one sent by the interface before it is joined to
  // the folder.
  if (!history::is_plain_file_name(entry->file_name)) return fw::err("Invalid file path");
  auto samples = read_wav_file((history->recordings_dir() / entry->file_name).string());
  if (!samples) return fw::err("Failed to load audio: {}", samples.error());
  // Refused before the model load is requested, so an empty recording does not cost a load.
  if (samples->empty()) return fw::err("Recording has no audio samples");

  auto transcription = call.state<TranscriptionManager>();
  transcription->initiate_model_load();
  // The engine blocks: it runs on a worker of its own.
  auto job = std::async(std::launch::async, [transcription, audio = std::move(samples).value()]() mutable {
    // The job owns the samples and a shared pointer to the manager. Moving the audio on avoids
    // copying a whole recording, and is what makes the lambda `mutable`.
    return transcription->transcribe(std::move(audio));
  });
  // A placeholder, because the variable must exist before the try block. It is not seen by the
  // caller: get() either replaces it or throws into the catch below.
  fw::Result<std::string> text = fw::err("");
  try {
    // Waits for the worker. An exception thrown in the job is rethrown here and becomes an error
    // reply.
    text = job.get();
  } catch (const std::exception& e) {
    return fw::err("Transcription task panicked: {}", e.what());
  }
  if (!text) return std::move(text).take_error();
  if (text->empty()) return fw::err("Recording contains no speech");

  // The dictation's own pipeline: not raw, no target application.
  const PostProcessOutput processed =
      post_process_transcript(call.app(), *text, std::nullopt, entry->post_process_requested, false).get();
  // The raw text and the processed text are stored together with the prompt used. Whether
  // processing was asked for comes from the entry itself, not from the present settings.
  FW_TRY_ASSIGN(auto updated, history->update_transcription(id, *text, processed.post_processed_text,
                                                            processed.post_process_prompt));
  fw::log::debug(kTarget, "Updated transcription for history entry {}", id);
  history->emit_update(HistoryUpdatePayload::updated(std::move(updated)));
  return CommandValue(nullptr);
}

fw::Result<CommandValue> update_history_limit(CommandCall& call) {
  const auto limit = call.arg<uint64_t>("limit");
  auto history = call.state<HistoryManager>();
  // Saved before the cleanup. When the cleanup fails the command reports an error, but the new
  // limit stays stored.
  FW_TRY(settings_backend(&call.app()).update([&](AppSettings& s) { s.history_limit = limit; }));
  FW_TRY(history->cleanup_old_entries());
  return CommandValue(nullptr);
}

fw::Result<CommandValue> update_recording_retention_period(CommandCall& call) {
  const auto text = call.arg<std::string>("period");
  auto history = call.state<HistoryManager>();
  auto period = parse_enum<RecordingRetentionPeriod>(text);
  // The text is parsed before anything is written, so an unknown period changes no setting and
  // removes no recording.
  if (!period) return fw::err("Invalid retention period: {}", text);
  FW_TRY(settings_backend(&call.app()).update([&](AppSettings& s) { s.recording_retention_period = *period; }));
  FW_TRY(history->cleanup_old_entries());
  return CommandValue(nullptr);
}

// Always starts from the transcription text and not from an earlier formatted version, so trying
// several styles in turn does not pile one on another.
fw::Result<CommandValue> restyle_history_entry(CommandCall& call) {
  auto history = call.state<HistoryManager>();
  const auto id = call.arg<int64_t>("id");
  const auto mode = call.arg<FormatMode>("mode");
  const auto tone = call.arg<FormatTone>("tone");
  FW_TRY_ASSIGN(auto entry, history->get_entry_by_id(id));
  if (!entry) return fw::err("History entry {} not found", id);
  // A local copy: the mode and tone set on it apply to this call and are not saved.
  AppSettings settings = load_settings(call.app());
  settings.format_mode = mode;
  settings.format_tone = tone;
  // Already on a worker thread: the formatter runs here rather than as a task of its own.
  const auto outcome = formatter::format_blocking(entry->transcription_text, settings,
                                                  *formatter::local_llm_state(call.app()),
                                                  formatter::formatter_dir(call.app()));
  return CommandValue(outcome.final_text);
}

// Replies with pairs of id and application name, such as [[7, "Editor"]]. Without a history, or
// with a read-only one, the reply is an empty array and not an error.
fw::Result<CommandValue> entry_apps(CommandCall& call) {
  const auto ids = call.arg<std::vector<int64_t>>("ids");
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  // The side table is made on first use: never in a read-only history.
  if (auto history = call.app().try_state<HistoryManager>(); history && !history->read_only()) {
    // The lookup gets the folder that holds the history database, not the database path itself.
    for (auto& [id, name] : get_entry_apps(history->db_path().parent_path(), ids))
      out.push_back(nlohmann::ordered_json::array({id, name}));
  }
  return raw_json(out);
}

}  // namespace

// Retry and restyle block until their work is done, and restyle counts on the Async mode for its
// worker thread. The interface calls the last command get_entry_apps; in this code that name
// belongs to the function its handler entry_apps calls.
void register_history_commands(fw::App& app) {
  auto& c = app.commands();
  c.add("get_history_entries", Mode::Async, get_history_entries);
  c.add("search_history_entries", Mode::Async, search_history_entries);
  c.add("toggle_history_entry_saved", Mode::Async, toggle_history_entry_saved);
  c.add("get_audio_file_path", Mode::Async, get_audio_file_path);
  c.add("delete_history_entry", Mode::Async, delete_history_entry);
  c.add("retry_history_entry_transcription", Mode::Async, retry_history_entry_transcription);
  c.add("update_history_limit", Mode::Async, update_history_limit);
  c.add("update_recording_retention_period", Mode::Async, update_recording_retention_period);
  c.add("restyle_history_entry", Mode::Async, restyle_history_entry);
  c.add("get_entry_apps", Mode::Sync, entry_apps);
}

}  // namespace tivok
