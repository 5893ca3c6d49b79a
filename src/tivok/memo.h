#pragma once
// Voice memos: a long recording under the binding "memo", transcribed piece by piece while it runs
// and as a whole when it ends. The start, stop, watchdog, cancel, retry, dismiss and status of the
// one memo, and its safety copy in the "memos" folder.
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "tivok/files/segment.h"

namespace fw {
class App;
}

namespace tivok::memo {

inline constexpr uint32_t kLimitSecs = 10800;
inline constexpr const char* kBindingId = "memo";
inline constexpr const char* kFolder = "memos";

// Nothing, or the refusal: "no-speaker-models", "busy-dictating", "busy", "no-model", "mic-denied",
// "mic-failed". Absent or 0 speakers: no speaker labels.
fw::Result<void> start_memo(fw::App& app, std::optional<uint32_t> speakers);
// Ends a recording memo and starts the worker; nothing in any other phase.
void stop_memo(fw::App& app);
// Throws a recording memo away; a transcribing one carries on.
void cancel_memo(fw::App& app);
// Transcribes the safety copy of a failed memo again: "nothing-to-retry", "busy" or a read error.
fw::Result<void> retry_memo(fw::App& app);
// {"phase", "secs", "limit_secs", "hit_limit", "live_count", "error"}, after repairing a recording
// that the recorder no longer runs.
nlohmann::ordered_json memo_status(fw::App& app);
// The live texts from index `from` on.
std::vector<std::string> memo_text(uint32_t from);
// The finished transcript, once; an empty list in any phase but done.
std::vector<files::Segment> take_memo_result();
// Forgets a done or failed memo and its safety copy.
void dismiss_memo();

// The shortcut's and the tray's action: stop a recording memo or start one, then show the files
// section of the main window.
void toggle_memo(fw::App& app);

// Fails the memo with `text`; unless `keep`, the safety copy goes. Releases the busy flag.
void set_failed(const std::string& text, bool keep);
// Stops the memo of start `count` once `limit` whole seconds have passed; ends when another memo
// started or the recording ended.
void watchdog(fw::App& app, uint64_t count, uint32_t limit);

// The safety copy's file name for a local time: "memo-%Y%m%d-%H%M%S.wav".
std::string safety_copy_name(std::time_t when);

}  // namespace tivok::memo
