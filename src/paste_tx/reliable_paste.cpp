/*
 * Pastes by lending the clipboard to the transcript: snapshot, publish, send the chord, wait for a
 * read, then give the clipboard back. If the target read the text or ownership was lost, the
 * transaction becomes g_pending and a settling thread finishes it later; otherwise it is completed
 * on the spot. Completion goes through restore_clipboard_after_paste, whose completed flag lets
 * the next paste, the settling thread and the error paths compete without restoring twice. Where
 * both locks are needed, the transaction's mutex is taken before the read log's.
 */
#include "paste_tx/reliable_paste.h"

#include <system_error>
#include <thread>

#include "base/log.h"
#include "clipboard.h"
#include "fw/app.h"
#include "fw/app_threads.h"
#include "input/key_chords.h"
#include "input/key_synth_handle.h"
#include "paste_tx/provider.h"
#include "log_target.h"

namespace tivok {
namespace {

constexpr const char* kLog = TIVOK_LOG_TARGET("paste_tx");

std::mutex g_pending_mu;
std::shared_ptr<PasteTransaction> g_pending;
std::mutex g_html_mu;
std::optional<std::string> g_html;
constexpr auto kFirstReadPoll = std::chrono::milliseconds(5);

std::shared_ptr<PasteTransaction> take_pending() {
  std::lock_guard lock(g_pending_mu);
  return std::exchange(g_pending, nullptr);
}

void complete_paste_transaction(const std::shared_ptr<PasteTransaction>& tx, fw::App& app) {
  restore_clipboard_after_paste(tx, app, nullptr);
  std::lock_guard lock(g_pending_mu);
  // Cleared only if it is still this transaction, since a newer paste may have registered its own
  // by now.
  if (g_pending == tx) g_pending = nullptr;
}

// Runs once the target read the item after the chord or another client took the clipboard.
void settle(std::shared_ptr<PasteTransaction> tx, fw::App& app) {
  for (;;) {
    // At quit the loop that would restore the clipboard is gone already.
    if (fw::app_threads(app).wait_for_stop(kSettlePoll)) return;
    const char* reason = nullptr;
    {
      std::lock_guard tx_lock(tx->mu);
      // A later paste or an error path has already finished this transaction.
      if (tx->completed) return;
      std::lock_guard log_lock(tx->read_log->mu);
      const PasteReadLog& log = *tx->read_log;
      const auto now = PasteClock::now();
      // Loss of ownership settles at once, with no quiet period, as there is no longer an item of
      // ours to serve.
      if (log.owner_changed) {
        reason = "[reliable-paste] settling: clipboard ownership lost";
      } else if (log.read_after_chord() && now - log.read_times.back() >= kReadsQuiet) {
        reason = "[reliable-paste] settling: reads went quiet";
      }
    }
    if (!reason) continue;
    fw::log::info(kLog, "{}", reason);
    // Completed without an engine, so the restore takes the key synthesis lock itself if it has a
    // submit key to send.
    app.run_on_main_thread([tx, &app] { complete_paste_transaction(tx, app); });
    return;
  }
}

// Waits for the target's first read after the chord, or for the clipboard to be taken.
PasteLanding wait_for_first_read(PasteReadLog& log, PasteClock::time_point deadline) {
  // The log is looked at before the deadline, so even an expired deadline gets one look, and a
  // read followed by a loss of ownership counts as Read. The lock is dropped before the sleep so
  // that another thread can record the read meanwhile.
  for (;;) {
    {
      std::lock_guard lock(log.mu);
      if (log.read_after_chord()) return PasteLanding::Read;
      if (log.owner_changed) return PasteLanding::Unknown;
    }
    if (PasteClock::now() >= deadline) return PasteLanding::Unread;
    std::this_thread::sleep_for(kFirstReadPoll);
  }
}

}  // namespace

bool PasteReadLog::read_after_chord() const {
  // Looking at the last read is enough because the times are recorded in order. Reads from before
  // the chord, such as a client fetching the item as soon as it is published, do not count.
  return chord_sent_at && !read_times.empty() && read_times.back() >= *chord_sent_at;
}

void set_pending_paste_html(std::optional<std::string> html) {
  std::lock_guard lock(g_html_mu);
  g_html = std::move(html);
}

std::shared_ptr<PasteTransaction> pending_paste() {
  std::lock_guard lock(g_pending_mu);
  return g_pending;
}

fw::Result<PasteLanding> reliable_paste(fw::App& app, const std::string& text, const PasteRoute& route,
                                        bool auto_submit, AutoSubmitKey auto_submit_key, ClipboardHandling handling) {
  auto engine = lock_key_synth(app);
  if (!engine) return fw::err(engine.error());
  // The previous paste must be finished before the snapshot below; otherwise the snapshot could
  // hold that paste's transcript instead of the user's own content.
  if (auto previous = take_pending()) restore_clipboard_after_paste(previous, app, engine->engine);

  fw::Clipboard& clipboard = clipboard_of(app);
  auto tx = std::make_shared<PasteTransaction>();
  tx->text = text;
  tx->snapshot = take_clipboard_snapshot(clipboard);
  tx->primary = route.primary ? primary_selection(app) : nullptr;
  if (tx->primary) tx->primary_snapshot = take_snapshot(*tx->primary);
  tx->read_log = std::make_shared<PasteReadLog>();
  tx->read_log->created_at = PasteClock::now();
  tx->auto_submit = auto_submit;
  tx->auto_submit_key = auto_submit_key;
  tx->copy_to_clipboard = handling == ClipboardHandling::CopyToClipboard;
  std::optional<std::string> html;
  {
    std::lock_guard lock(g_html_mu);
    // Taken out, not copied, so the rendering cannot end up in a later paste.
    html = std::exchange(g_html, std::nullopt);
  }

  auto published = publish_paste_item(clipboard.board(), text, html, tx->read_log);
  if (!published) return fw::err(published.error());
  // Kept to recognise our own item later: the restore goes ahead only while the board still
  // reports this count.
  tx->change_count = *published;
  tx->provider = true;
  fw::log::info(kLog, "[reliable-paste] published transcript as lazy promise (changeCount {})", tx->change_count);
  if (tx->primary) {
    // The primary selection is the user's to change at any time: losing it ends nothing.
    auto offered = publish_paste_item(*tx->primary, text, html, tx->read_log, false);
    if (offered) {
      tx->primary_change_count = *offered;
    } else {
      // The clipboard offer already stands, so this failure only drops the primary selection from
      // the transaction.
      fw::log::warn(kLog, "[reliable-paste] could not offer the transcript on the primary selection: {}",
                    offered.error());
      tx->primary = nullptr;
    }
  }

  {
    std::lock_guard lock(tx->read_log->mu);
    // Set before the chord is sent, so a target that reads while the send is still in progress
    // counts as reading after it.
    tx->read_log->chord_sent_at = PasteClock::now();
  }
  auto chord = send_paste_chord(**engine, route.method);
  if (!chord) {
    // The target never saw a paste: put the clipboard back now so the fallback starts from it.
    {
      std::lock_guard lock(tx->read_log->mu);
      tx->read_log->chord_failed = true;
    }
    fw::log::error(kLog, "[reliable-paste] failed to send paste chord: {}", chord.error());
    restore_clipboard_after_paste(tx, app, engine->engine);
    return fw::err(chord.error());
  }
  fw::log::info(kLog, "[reliable-paste] paste chord sent ({})", paste_method_display_name(route.method));

  const PasteLanding landing = wait_for_first_read(*tx->read_log, PasteClock::now() + kPasteReadSettle);
  if (landing == PasteLanding::Unread) {
    fw::log::warn(kLog, "[reliable-paste] no read within {}ms of the chord; restoring now",
                  std::chrono::duration_cast<std::chrono::milliseconds>(kPasteReadSettle).count());
    restore_clipboard_after_paste(tx, app, engine->engine);
    return landing;
  }

  {
    // Registered before the thread starts, so a completion by that thread finds the entry and can
    // clear it.
    std::lock_guard lock(g_pending_mu);
    g_pending = tx;
  }
  std::string failure;
  try {
    // A refused start and a thrown system_error both end up in failure, so the clean-up below
    // handles them alike.
    if (!fw::app_threads(app).spawn([tx, &app] { settle(tx, app); })) failure = "the application is quitting";
  } catch (const std::system_error& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    {
      std::lock_guard lock(g_pending_mu);
      if (g_pending == tx) g_pending = nullptr;
    }
    restore_clipboard_after_paste(tx, app, engine->engine);
    return fw::err("[reliable-paste] could not start the settling thread: {}", failure);
  }
  return landing;
}

void restore_clipboard_after_paste(const std::shared_ptr<PasteTransaction>& tx, fw::App& app,
                                   platform::KeySynth* engine) {
  std::lock_guard lock(tx->mu);
  // The mutex is held to the end, so a second caller waits for the first to finish and then leaves
  // here.
  if (tx->completed) return;
  tx->completed = true;
  bool read = false, owner_changed = false;
  {
    // Copied out under a short lock, so the log is free for the provider during the key and
    // clipboard work below.
    std::lock_guard log_lock(tx->read_log->mu);
    read = tx->read_log->read_after_chord();
    owner_changed = tx->read_log->owner_changed;
  }
  // Without a read after the chord no submit key is sent, as the target may not hold the text.
  if (read && tx->auto_submit) {
    // A caller that already holds the engine passes it in, and it is used as it is instead of
    // being locked again.
    if (engine) {
      (void)send_submit_key(*engine, tx->auto_submit_key);
    } else if (auto locked = lock_key_synth(app)) {
      (void)send_submit_key(**locked, tx->auto_submit_key);
    }
  }
  fw::Clipboard& clipboard = clipboard_of(app);
  // If we published as count 41 and another program has since copied something, making it 42, the
  // newer content stays.
  if (!owner_changed && clipboard.board().change_count() == tx->change_count) {
    if (tx->copy_to_clipboard) {
      (void)clipboard.write_text(tx->text);
      fw::log::info(kLog, "[reliable-paste] left transcript on clipboard as plain text");
    } else {
      restore_clipboard_snapshot(clipboard, tx->snapshot);
      fw::log::info(kLog, "[reliable-paste] restored previous clipboard");
    }
  } else {
    fw::log::info(kLog, "[reliable-paste] clipboard changed externally; leaving it untouched");
  }
  // Checked by its own count, apart from the clipboard: either one may have changed while the
  // other still holds our item.
  if (tx->primary && tx->primary->change_count() == tx->primary_change_count)
    restore_snapshot(*tx->primary, tx->primary_snapshot);
  tx->provider = false;
}

}  // namespace tivok
