/*
 * Converts history records between their forms: a database row becomes an entry, and entries,
 * pages and update events become JSON. The page and event conversions build on the one for a
 * single entry, so an entry looks the same in both. Beside them stand the rules for an entry's
 * text, its title and acceptable file names.
 */
#include "managers/history/history_entry.h"

#include <ctime>

#include "base/utf8.h"
#include "managers/history/sqlite_db.h"

namespace tivok {
namespace {

using nlohmann::ordered_json;

// An absent text becomes null, so the key is present in the object either way.
ordered_json optional_text(const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }

const char* action_name(HistoryUpdatePayload::Action a) {
  switch (a) {
    case HistoryUpdatePayload::Action::Added: return "added";
    case HistoryUpdatePayload::Action::Updated: return "updated";
    case HistoryUpdatePayload::Action::Deleted: return "deleted";
    case HistoryUpdatePayload::Action::Toggled: return "toggled";
  }
  return "added";
}

}  // namespace

ordered_json to_json(const HistoryEntry& e) {
  ordered_json j;
  j["id"] = e.id;
  j["file_name"] = e.file_name;
  j["timestamp"] = e.timestamp;
  j["saved"] = e.saved;
  j["title"] = e.title;
  j["transcription_text"] = e.transcription_text;
  j["post_processed_text"] = optional_text(e.post_processed_text);
  j["post_process_prompt"] = optional_text(e.post_process_prompt);
  j["post_process_requested"] = e.post_process_requested;
  return j;
}

ordered_json to_json(const PaginatedHistory& page) {
  // Made an array up front so that an empty page gives [] and not null.
  ordered_json entries = ordered_json::array();
  for (const auto& e : page.entries) entries.push_back(to_json(e));
  ordered_json j;
  j["entries"] = std::move(entries);
  j["has_more"] = page.has_more;
  return j;
}

ordered_json to_json(const HistoryUpdatePayload& p) {
  ordered_json j;
  j["action"] = action_name(p.action);
  // The presence of the entry decides the shape, not the action; `id` is left out when there is an
  // entry.
  if (p.entry) {
    j["entry"] = to_json(*p.entry);
  } else {
    j["id"] = p.id;
  }
  return j;
}

bool is_blank(const std::string& text) { return fw::trim_unicode_space(text).empty(); }

// The result refers into `entry`: it must not outlive the entry or a change to the chosen text.
const std::string& final_text(const HistoryEntry& entry) {
  if (entry.post_processed_text && !is_blank(*entry.post_processed_text)) return *entry.post_processed_text;
  return entry.transcription_text;
}

std::string recording_title(int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  char buf[128];
  // In UTC and the C locale, 1700000000 gives "Recording November 14, 2023 - 10:13PM". If the time
  // cannot be converted or formatted, the raw seconds stand in, so a title is never empty.
  if (!localtime_r(&t, &local) || std::strftime(buf, sizeof buf, "%B %e, %Y - %l:%M%p", &local) == 0)
    return "Recording " + std::to_string(unix_seconds);
  return std::string("Recording ") + buf;
}

namespace history {

HistoryEntry read_entry(const sql::Statement& row) {
  auto text = [&](const char* name) -> std::optional<std::string> {
    const int i = row.column_index(name);
    return i < 0 ? std::nullopt : row.column_text(i);
  };
  auto integer = [&](const char* name) -> int64_t {
    const int i = row.column_index(name);
    return i < 0 ? 0 : row.column_int(i);
  };
  HistoryEntry e;
  e.id = integer("id");
  e.file_name = text("file_name").value_or("");
  e.timestamp = integer("timestamp");
  e.saved = integer("saved") != 0;
  e.title = text("title").value_or("");
  e.transcription_text = text("transcription_text").value_or("");
  e.post_processed_text = text("post_processed_text");
  e.post_process_prompt = text("post_process_prompt");
  e.post_process_requested = integer("post_process_requested") != 0;
  return e;
}

bool is_plain_file_name(std::string_view name) {
  // The length 3 is given because a view built from the literal alone would end at the NUL and not
  // search for it. ".." needs its own test, having no separator, while "../a.wav" fails on the
  // slash.
  constexpr std::string_view kSeparators("/\\\0", 3);
  return !name.empty() && name != "." && name != ".." && name.find_first_of(kSeparators) == std::string_view::npos;
}

}  // namespace history
}  // namespace tivok
