#pragma once
// Reliable paste: the transcript is published as a clipboard item whose data is produced only
// when the target asks for it; the previous clipboard comes back once the target's reads go quiet.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "clipboard_snapshot.h"
#include "input/paste_route.h"
#include "platform/key_synth.h"
#include "settings/enums.h"

namespace fw {
class App;
}

namespace tivok {

using PasteClock = std::chrono::steady_clock;

// When the target read the item; shared by the provider, the settling thread and the completion.
struct PasteReadLog {
  std::mutex mu;
  PasteClock::time_point created_at;
  std::optional<PasteClock::time_point> chord_sent_at;
  std::vector<PasteClock::time_point> read_times;
  bool chord_failed = false;
  bool owner_changed = false;
  bool first_read_logged = false;
  // The latest read is not earlier than the chord. Call with `mu` held.
  bool read_after_chord() const;
};

struct PasteTransaction {
  std::mutex mu;
  std::string text;
  ClipboardSnapshot snapshot;
  std::shared_ptr<PasteReadLog> read_log;
  int64_t change_count = 0;
  bool provider = false;  // the published item is still ours to serve
  bool auto_submit = false;
  bool copy_to_clipboard = false;
  bool completed = false;
  AutoSubmitKey auto_submit_key = AutoSubmitKey::Enter;
  // PRIMARY, when the item is offered there too, with what it held before.
  platform::Pasteboard* primary = nullptr;
  ClipboardSnapshot primary_snapshot;
  int64_t primary_change_count = 0;
};

// Whether the target read the text after the chord: it did, another client took the clipboard
// first (so it cannot be told), or nothing reached the pasteboard within the settle time.
enum class PasteLanding { Read, Unknown, Unread };

// The HTML rendering for the next reliable paste; the pipeline sets it right before each paste.
void set_pending_paste_html(std::optional<std::string> html);
// The transaction still settling, if any.
std::shared_ptr<PasteTransaction> pending_paste();

// Publishes, sends the chord of `route`, waits for the target's first read and starts the
// settling; on the main thread. An error (no key synthesis, the clipboard not taken, the chord
// not sent, no settling thread) leaves the clipboard as it was, and the caller falls back to the
// classic paste. A target that read nothing within the settle time gets the clipboard back at
// once and the answer Unread.
fw::Result<PasteLanding> reliable_paste(fw::App& app, const std::string& text, const PasteRoute& route,
                                        bool auto_submit, AutoSubmitKey auto_submit_key, ClipboardHandling handling);

// Completes a transaction once: the submit key when the target read the text, then the clipboard
// restore (or the transcript left as plain text). `engine` is the locked engine when the caller
// holds it.
void restore_clipboard_after_paste(const std::shared_ptr<PasteTransaction>& tx, fw::App& app,
                                   platform::KeySynth* engine);

// Settling rules.
inline constexpr auto kSettlePoll = std::chrono::milliseconds(15);
inline constexpr auto kReadsQuiet = std::chrono::milliseconds(200);
// How long after its chord a paste may take to read the text before it counts as not landed.
inline constexpr auto kPasteReadSettle = std::chrono::milliseconds(2000);

}  // namespace tivok
