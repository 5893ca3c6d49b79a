#pragma once
// The records of the history: one entry (a row of `transcription_history`), a page of entries and
// the "history-update-payload" event.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tivok {

namespace sql {
class Statement;
}

struct HistoryEntry {
  int64_t id = 0;
  std::string file_name;
  int64_t timestamp = 0;
  bool saved = false;
  std::string title;
  std::string transcription_text;
  std::optional<std::string> post_processed_text;
  std::optional<std::string> post_process_prompt;
  bool post_process_requested = false;
};
// Keys in the field order above.
nlohmann::ordered_json to_json(const HistoryEntry& entry);
// The text the entry stands for: the post-processed text when it is there and not blank, else
// the recognised text.
const std::string& final_text(const HistoryEntry& entry);
bool is_blank(const std::string& text);

struct PaginatedHistory {
  std::vector<HistoryEntry> entries;
  bool has_more = false;
};
// {"entries": [...], "has_more": ...}
nlohmann::ordered_json to_json(const PaginatedHistory& page);

// {"action":"added"|"updated","entry":{...}} or {"action":"deleted"|"toggled","id":n}.
struct HistoryUpdatePayload {
  enum class Action { Added, Updated, Deleted, Toggled };
  Action action = Action::Added;
  std::optional<HistoryEntry> entry;  // added, updated
  int64_t id = 0;                     // deleted, toggled

  static HistoryUpdatePayload added(HistoryEntry e) { return {Action::Added, std::move(e), 0}; }
  static HistoryUpdatePayload updated(HistoryEntry e) { return {Action::Updated, std::move(e), 0}; }
  static HistoryUpdatePayload deleted(int64_t id) { return {Action::Deleted, std::nullopt, id}; }
  static HistoryUpdatePayload toggled(int64_t id) { return {Action::Toggled, std::nullopt, id}; }
};
nlohmann::ordered_json to_json(const HistoryUpdatePayload& payload);

inline constexpr const char* kHistoryUpdateEvent = "history-update-payload";

// "Recording " and the local time as "%B %e, %Y - %l:%M%p".
std::string recording_title(int64_t unix_seconds);

namespace history {

// The nine columns, for "SELECT <kEntryColumns> FROM transcription_history ...".
inline constexpr const char* kEntryColumns =
    "id, file_name, timestamp, saved, title, transcription_text, post_processed_text, post_process_prompt, "
    "post_process_requested";

// The current row of a statement that selected the columns above, read by column name.
HistoryEntry read_entry(const sql::Statement& row);

// A name that stays inside the recordings folder: one plain component (not empty, no '/' or
// '\\', not "." or "..", no NUL). Stored names are checked before any file is touched.
bool is_plain_file_name(std::string_view name);

}  // namespace history
}  // namespace tivok
