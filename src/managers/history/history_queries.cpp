// The reads and single-entry changes of the history, each on a connection of its own.
#include <algorithm>
#include <system_error>

#include "base/log.h"
#include "base/utf8.h"
#include "managers/history/history_manager.h"
#include "managers/history/sqlite_db.h"
#include "log_target.h"

namespace tivok {
namespace {

constexpr const char* kTarget = TIVOK_LOG_TARGET("managers::history");
namespace fs = std::filesystem;

// Asking for more rows is no error: a larger limit is quietly cut to these caps, 100 for a page
// and 200 for a search.
constexpr uint64_t kPageCap = 100;
constexpr uint64_t kSearchCap = 200;

// `rest` goes into the SQL as it stands, so callers pass fixed text with ?n placeholders and bind
// the values. The shared column list gives history::read_entry the same columns from every query
// here.
std::string select_entries(const std::string& rest) {
  return std::string("SELECT ") + history::kEntryColumns + " FROM transcription_history " + rest;
}

// Runs the statement to its end in query order. A failing step gives up the rows read so far, so a
// caller gets the whole result or an error, never a part.
fw::Result<std::vector<HistoryEntry>> collect(sql::Statement& st) {
  std::vector<HistoryEntry> out;
  for (;;) {
    FW_TRY_ASSIGN(bool row, st.step());
    if (!row) return out;
    out.push_back(history::read_entry(st));
  }
}

// Steps once and ignores further rows. No row is a success holding an empty optional, which keeps
// "not found" apart from a database error.
fw::Result<std::optional<HistoryEntry>> first(sql::Statement& st) {
  FW_TRY_ASSIGN(bool row, st.step());
  if (!row) return std::optional<HistoryEntry>{};
  return std::optional<HistoryEntry>{history::read_entry(st)};
}

}  // namespace

namespace history {

// Backslash first, so that the escapes added for % and _ stay single.
std::string escape_like(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Each input character is looked at once and an added backslash is never looked at again:
  // `50%_a` becomes `50\%\_a`. Bytes of multi-byte UTF-8 characters never equal these three, so
  // they pass unchanged.
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace history

fw::Result<std::optional<HistoryEntry>> HistoryManager::get_latest_entry() const {
  FW_TRY_ASSIGN(auto db, reader());
  // Entries whose recognised text is empty are passed over, even when they are newer. The id
  // settles the order between entries with the same timestamp.
  FW_TRY_ASSIGN(auto st, db.prepare(select_entries("WHERE transcription_text != '' ORDER BY timestamp DESC, id DESC LIMIT 1;")));
  return first(st);
}

fw::Result<std::optional<HistoryEntry>> HistoryManager::get_entry_by_id(int64_t id) const {
  FW_TRY_ASSIGN(auto db, reader());
  FW_TRY_ASSIGN(auto st, db.prepare(select_entries("WHERE id = ?1;")));
  st.bind(1, id);
  return first(st);
}

fw::Result<PaginatedHistory> HistoryManager::get_history_entries(std::optional<int64_t> cursor,
                                                                 std::optional<uint64_t> limit) const {
  FW_TRY_ASSIGN(auto db, reader());
  PaginatedHistory page;
  // Without a limit the cursor is ignored too, and `has_more` keeps its default.
  if (!limit) {
    FW_TRY_ASSIGN(auto st, db.prepare(select_entries("ORDER BY id DESC;")));
    FW_TRY_ASSIGN(page.entries, collect(st));
    return page;
  }
  // One row more than the page is fetched to learn whether older ones exist. Limit 20 asks for 21
  // rows: 21 back means a further page, 20 or fewer means the end. Limit 500 becomes 100 and asks
  // for 101. Limit 0 fetches one row, drops it and gives an empty page whose `has_more` tells
  // whether there was one.
  const uint64_t l = std::min(*limit, kPageCap);
  // The limit is ?2 with a cursor but ?1 without, so the binding below must branch on the same
  // condition.
  auto st = cursor ? db.prepare(select_entries("WHERE id < ?1 ORDER BY id DESC LIMIT ?2;"))
                   : db.prepare(select_entries("ORDER BY id DESC LIMIT ?1;"));
  if (!st) return std::move(st).take_error();
  if (cursor) {
    st->bind(1, *cursor).bind(2, static_cast<int64_t>(l + 1));
  } else {
    st->bind(1, static_cast<int64_t>(l + 1));
  }
  FW_TRY_ASSIGN(page.entries, collect(*st));
  // Ids descend, so the extra row is the last and oldest one. It comes back as the first row of
  // the next page when the caller passes the id of the last entry kept as cursor, because the
  // comparison is strictly below.
  if (page.entries.size() > l) {
    page.entries.pop_back();
    page.has_more = true;
  }
  return page;
}

fw::Result<std::vector<HistoryEntry>> HistoryManager::search_history_entries(const std::string& query,
                                                                             uint64_t limit) const {
  // The outer percent signs are the only wildcards: ` 50% ` is trimmed and becomes `%50\%%`. An
  // empty query gives `%%`, which matches every entry, so the newest ones come back.
  const std::string pattern = "%" + history::escape_like(fw::trim_unicode_space(query)) + "%";
  FW_TRY_ASSIGN(auto db, reader());
  // ?1 stands twice but is bound once. An entry without post-processed text gives NULL for the
  // second LIKE, so it is found through its recognised text alone.
  FW_TRY_ASSIGN(auto st, db.prepare(select_entries("WHERE transcription_text LIKE ?1 ESCAPE '\\' OR "
                                                   "post_processed_text LIKE ?1 ESCAPE '\\' ORDER BY id DESC "
                                                   "LIMIT ?2;")));
  // The cap comes before the cast: a huge unsigned limit could otherwise turn negative, which
  // SQLite reads as no limit at all.
  st.bind(1, pattern).bind(2, static_cast<int64_t>(std::min(limit, kSearchCap)));
  return collect(st);
}

fw::Result<bool> HistoryManager::toggle_saved(int64_t id) const {
  FW_TRY_ASSIGN(auto db, writer());
  // The new value depends on the one read, so the write lock is taken before the SELECT. Otherwise
  // two simultaneous toggles could both read 0 and both write 1, losing one flip.
  FW_TRY_ASSIGN(auto tx, sql::Transaction::begin_immediate(db));
  bool saved = false;
  {
    FW_TRY_ASSIGN(auto st, db.prepare("SELECT saved FROM transcription_history WHERE id = ?1;"));
    st.bind(1, id);
    FW_TRY_ASSIGN(bool row, st.step());
    // Leaving here, or on any failure before the commit, lets the destructor of `tx` roll back and
    // release the lock.
    if (!row) return fw::err("Query returned no rows");
    saved = st.column_int(0) == 0;
  }
  {
    FW_TRY_ASSIGN(auto st, db.prepare("UPDATE transcription_history SET saved = ?1 WHERE id = ?2;"));
    st.bind(1, int64_t{saved ? 1 : 0}).bind(2, id);
    FW_TRY(st.step());
  }
  FW_TRY(tx.commit());
  fw::log::debug(kTarget, "Toggled saved status for entry {}: {}", id, saved);
  return saved;
}

fw::Result<void> HistoryManager::delete_entry(int64_t id) const {
  // The file name is known only from the row, so it is read before the DELETE. For an unknown id
  // `entry` is empty, the DELETE matches nothing and the call still succeeds.
  FW_TRY_ASSIGN(auto entry, get_entry_by_id(id));
  {
    FW_TRY_ASSIGN(auto db, writer());
    FW_TRY_ASSIGN(auto st, db.prepare("DELETE FROM transcription_history WHERE id = ?1;"));
    st.bind(1, id);
    FW_TRY(st.step());
  }
  // The row first: a crash or failure in between leaves a file the next start removes, never an
  // entry without its recording.
  if (entry && !entry->file_name.empty() && !history::is_plain_file_name(entry->file_name)) {
    // The row is already gone and the call still succeeds. Joining such a name to the folder could
    // lead to a path outside it, so the file is left alone.
    fw::log::warn(kTarget, "History entry {} names no file of the recordings folder; no file was deleted", id);
  } else if (entry && !entry->file_name.empty()) {
    const fs::path file = recordings_dir_ / entry->file_name;
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link counts as present and the link
    // itself is removed. A file that is already missing passes silently; a real failure is logged
    // but does not fail the call.
    if (fs::exists(fs::symlink_status(file, ec)) && !fs::remove(file, ec) && ec)
      fw::log::error(kTarget, "Failed to delete audio file {}: {}", entry->file_name, ec.message());
  }
  fw::log::debug(kTarget, "Deleted history entry with id: {}", id);
  return {};
}

fw::Result<HistoryEntry> HistoryManager::update_transcription(int64_t id, const std::string& text,
                                                              const std::optional<std::string>& post_processed_text,
                                                              const std::optional<std::string>& post_process_prompt) const {
  FW_TRY_ASSIGN(auto db, writer());
  {
    FW_TRY_ASSIGN(auto st, db.prepare("UPDATE transcription_history SET transcription_text = ?1, "
                                      "post_processed_text = ?2, post_process_prompt = ?3 WHERE id = ?4;"));
    // An empty optional is bound as NULL, so it clears the stored value rather than keeping the
    // old one.
    st.bind(1, text).bind(2, post_processed_text).bind(3, post_process_prompt).bind(4, id);
    FW_TRY(st.step());
  }
  // An UPDATE that matches no row still succeeds in SQLite, so reading the row back is what
  // detects an unknown id.
  FW_TRY_ASSIGN(auto st, db.prepare(select_entries("WHERE id = ?1;")));
  st.bind(1, id);
  FW_TRY_ASSIGN(auto entry, first(st));
  if (!entry) return fw::err("History entry {} not found", id);
  return *entry;
}

}  // namespace tivok
