#include "clipboard.h"

#include <atomic>
#include <thread>

#include "utils/dictation_threads.h"
#include "base/log.h"
#include "clipboard_script.h"
#include "clipboard_snapshot.h"
#include "fw/app.h"
#include "input/key_chords.h"
#include "input/paste_route.h"
#include "input/key_synth_handle.h"
#include "paste_tx/reliable_paste.h"
#include "settings/read_without_keys.h"
#include "settings/store.h"
#include "log_target.h"

namespace tivok {
namespace {

constexpr const char* kLog = TIVOK_LOG_TARGET("clipboard");
std::atomic<int64_t> g_script_limit_ms{kExternalScriptTimeLimit.count()};
std::atomic<bool> g_no_display_told{false};
constexpr const char* kNotRead = "the focused application did not read the pasted text";
constexpr auto kLandingPoll = std::chrono::milliseconds(5);

void sleep_ms(uint64_t ms) {
  if (ms) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Step 7 of a clipboard paste that did not land: the text is typed instead; when that fails too
// it is left on the clipboard for the user to paste by hand.
fw::Result<void> type_instead(fw::App& app, const std::string& text, const std::string& failure) {
  fw::log::warn(kLog, "Clipboard paste failed ({}); typing the text instead", failure);
  auto typed = send_text_directly(app, text);
  if (typed) return {};
  (void)write_clipboard_text(app, text);
  return fw::err("{}; typing fallback failed: {}", failure, typed.error());
}

// What a selection looked like right before the chord, to tell afterwards whether the target read it.
struct ReadWatch {
  platform::Pasteboard* board = nullptr;
  int64_t reads = 0;
  int64_t count = 0;
};

ReadWatch watch(platform::Pasteboard* board) {
  if (!board) return {};
  return {board, board->text_reads(), board->change_count()};
}

// Waits until a target read one of the selections and its reads went quiet (a toolkit may still be
// taking in the text it read: a clipboard changed under it can cost it the paste), or until
// another client took one before any read (then whether the target read it is not ours to know);
// at most until `deadline`.
PasteLanding wait_for_landing(const std::vector<ReadWatch>& watches, PasteClock::time_point deadline) {
  for (;;) {
    bool read = false;
    std::optional<PasteClock::time_point> last;
    for (const auto& w : watches) {
      if (!w.board || w.board->text_reads() <= w.reads) continue;
      read = true;
      if (auto t = w.board->last_text_read(); t && (!last || *t > *last)) last = t;
    }
    const auto now = PasteClock::now();
    if (read && (!last || now - *last >= kReadsQuiet || now >= deadline)) return PasteLanding::Read;
    if (!read) {
      for (const auto& w : watches)
        if (w.board && w.board->change_count() != w.count) return PasteLanding::Unknown;
      if (now >= deadline) return PasteLanding::Unread;
    }
    std::this_thread::sleep_for(kLandingPoll);
  }
}

// Snapshot, write, chord, restore; typing takes over when the write or the chord fails, or when
// the target did not read the text.
fw::Result<void> classic_clipboard_paste(fw::App& app, const std::string& text, const AppSettings& s,
                                         const PasteRoute& route) {
  fw::Clipboard& clipboard = clipboard_of(app);
  platform::Pasteboard* primary = route.primary ? primary_selection(app) : nullptr;
  ClipboardSnapshot snapshot = take_clipboard_snapshot(clipboard);
  ClipboardSnapshot primary_snapshot = primary ? take_snapshot(*primary) : ClipboardSnapshot{};
  std::string failure;
  if (auto w = write_clipboard_text(app, text); !w) {
    failure = w.error();
  } else {
    if (primary) {
      if (auto p = primary->write_text(text); !p) {
        fw::log::warn(kLog, "Could not offer the text on the primary selection: {}", p.error());
        primary = nullptr;
      }
    }
    sleep_ms(s.paste_delay_ms);
    const std::vector<ReadWatch> watches = {watch(&clipboard.board()), watch(primary)};
    bool chord_sent = false;
    {
      auto engine = lock_key_synth(app);
      auto chord = engine ? send_paste_chord(**engine, route.method) : fw::Result<void>(fw::err(engine.error()));
      if (!chord) failure = chord.error();
      chord_sent = chord.ok();
    }
    const auto chord_end = PasteClock::now();
    sleep_ms(snapshot.is_image() ? std::max<uint64_t>(s.paste_delay_after_ms, 500) : s.paste_delay_after_ms);
    // The previous content goes back only once the target had its chance to read the text.
    if (chord_sent && wait_for_landing(watches, chord_end + kPasteReadSettle) == PasteLanding::Unread)
      failure = kNotRead;
    restore_clipboard_snapshot(clipboard, snapshot);
    // A selection the user made since is left alone.
    if (primary && primary->change_count() == watches[1].count) restore_snapshot(*primary, primary_snapshot);
  }
  if (failure.empty()) return {};
  return type_instead(app, text, failure);
}

// The steps after a successful paste: the submit key, then the clipboard copy.
fw::Result<void> finish_paste(fw::App& app, const std::string& text, const AppSettings& s) {
  if (s.paste_method != PasteMethod::None && s.auto_submit) {
    sleep_ms(50);
    auto engine = lock_key_synth(app);
    auto r = engine ? send_submit_key(**engine, s.auto_submit_key) : fw::Result<void>(fw::err(engine.error()));
    if (!r) fw::log::warn(kLog, "Paste succeeded, but auto-submit failed: {}", r.error());
  }
  if (s.clipboard_handling == ClipboardHandling::CopyToClipboard) return write_clipboard_text(app, text);
  return {};
}

fw::Result<void> paste_by_script(fw::App& app, const std::string& text, const AppSettings& s, PasteDone done) {
  const std::string path = s.external_script_path.value_or("");
  if (path.empty()) return fw::err("External script path is not configured");
  fw::log::info(kLog, "Pasting via external script: {}", path);
  auto report = [done = std::move(done)](fw::Result<void> r) {
    if (done) done(std::move(r));
    else if (!r) fw::log::error(kLog, "External script paste failed: {}", r.error());
  };
  return start_external_script(
      path, text, std::chrono::milliseconds(g_script_limit_ms.load()),
      // The wait for the script counts as the dictation's, so quitting waits for it.
      [&app, text, s, report, mark = std::make_shared<DictationThreadMark>()](fw::Result<void> outcome) {
        app.run_on_main_thread([&app, text, s, report, outcome = std::move(outcome)]() mutable {
          if (!outcome) return report(std::move(outcome));
          report(finish_paste(app, text, s));
        });
      });
}

}  // namespace

fw::Result<void> write_clipboard_text(fw::App& app, const std::string& text) {
  auto clipboard = app.try_state<fw::Clipboard>();
  if (!clipboard) return fw::err("Failed to write to clipboard: there is no clipboard without a display");
  auto r = clipboard->write_text(text);
  if (!r) return fw::err("Failed to write to clipboard: {}", r.error());
  return {};
}

void set_external_script_time_limit(std::chrono::milliseconds limit) { g_script_limit_ms = limit.count(); }

namespace {

// `deferred` (when given) is set once an external script was started: its outcome goes to
// `script_done` later.
fw::Result<void> paste(std::string text, fw::App& app, PasteDone script_done, bool* deferred) {
  const AppSettings s = load_settings_without_keys(app);
  if (s.append_trailing_space) text += ' ';
  fw::log::info(kLog, "Using paste method: {}, delay before: {}ms, delay after: {}ms",
                paste_method_display_name(s.paste_method), s.paste_delay_ms, s.paste_delay_after_ms);
  // A run without a display has no clipboard and no window to type into; a script may still paste.
  if (s.paste_method != PasteMethod::ExternalScript && !app.try_state<fw::Clipboard>()) {
    if (!g_no_display_told.exchange(true))
      fw::log::warn(kLog, "No display to paste into: dictations are kept in the history but not pasted");
    else
      fw::log::debug(kLog, "No display: the text is not pasted");
    return {};
  }
  switch (s.paste_method) {
    case PasteMethod::Direct: return send_text_directly(app, text);
    case PasteMethod::None:
      fw::log::info(kLog, "PasteMethod::None selected - skipping paste action");
      break;
    case PasteMethod::ExternalScript: {
      auto started = paste_by_script(app, text, s, std::move(script_done));
      if (started && deferred) *deferred = true;
      return started;
    }
    case PasteMethod::CtrlV:
    case PasteMethod::ShiftInsert:
    case PasteMethod::CtrlShiftV: {
      const PasteRoute route = focused_paste_route(app, s.paste_method);
      if (s.reliable_paste) {
        auto r = reliable_paste(app, text, route, s.auto_submit, s.auto_submit_key, s.clipboard_handling);
        if (r && *r != PasteLanding::Unread) return {};
        if (r) {
          // The chord reached a target that did not paste: a second chord would fare no better.
          auto typed = type_instead(app, text, kNotRead);
          if (!typed) return typed;
          break;
        }
        fw::log::warn(kLog, "Reliable paste unavailable ({}); falling back to legacy paste", r.error());
      }
      auto r = classic_clipboard_paste(app, text, s, route);
      if (!r) return r;
      break;
    }
  }
  return finish_paste(app, text, s);
}

}  // namespace

fw::Result<void> paste_text(std::string text, fw::App& app, PasteDone script_done) {
  return paste(std::move(text), app, std::move(script_done), nullptr);
}

void paste_text_then(std::string text, fw::App& app, PasteDone then) {
  bool deferred = false;
  auto r = paste(std::move(text), app, then, &deferred);
  if (!deferred) then(std::move(r));
}

}  // namespace tivok
