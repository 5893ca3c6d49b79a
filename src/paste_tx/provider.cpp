/*
 * Offers the transcript as a clipboard item whose data is made on request, and notes when it is
 * requested. publish_paste_item hands the board two callbacks: one serves a target through
 * provide_paste_data, the other records that ownership was lost. Both write to the PasteReadLog,
 * under its mutex, and the paste code watches that log to decide when to restore the clipboard.
 */
#include "paste_tx/provider.h"

#include "base/log.h"
#include "paste_tx/reliable_paste.h"
#include "log_target.h"

namespace tivok {
namespace {
constexpr const char* kLog = TIVOK_LOG_TARGET("paste_tx");
}

std::vector<std::string> paste_item_targets(bool html) {
  std::vector<std::string> t = platform::text_targets();
  if (html) t.push_back("text/html");
  for (const char* m : kMarkerTargets) t.push_back(m);
  return t;
}

std::optional<std::string> provide_paste_data(const std::string& target, const std::string& text,
                                              const std::optional<std::string>& html, PasteReadLog& log) {
  const bool is_text = platform::is_text_target(target);
  const bool is_html = html && platform::is_html_target(target);
  if (is_text || is_html) {
    std::lock_guard lock(log.mu);
    // Taken under the lock, so read_times stays in order and its last entry is the latest read.
    const auto now = PasteClock::now();
    log.read_times.push_back(now);
    if (!log.first_read_logged && log.chord_sent_at && now >= *log.chord_sent_at) {
      log.first_read_logged = true;
      fw::log::info(kLog, "[reliable-paste] clipboard read {}ms after chord",
                    std::chrono::duration_cast<std::chrono::milliseconds>(now - *log.chord_sent_at).count());
    }
  }
  if (is_html) return *html;
  if (is_text) return text;
  // Marker targets, and HTML when there is none, get an empty answer and are not logged, so a
  // client that only asks for those does not count as having read the text.
  return std::string();
}

fw::Result<int64_t> publish_paste_item(platform::Pasteboard& board, const std::string& text,
                                       const std::optional<std::string>& html, std::shared_ptr<PasteReadLog> log,
                                       bool note_loss) {
  std::weak_ptr<PasteReadLog> weak;
  // Left empty when losing the board should not matter; the loss callback then finds nothing to
  // lock and does nothing.
  if (note_loss) weak = log;
  auto r = board.publish_lazy(
      paste_item_targets(html.has_value()),
      [text, html, log](const std::string& target) { return provide_paste_data(target, text, html, *log); },
      [weak] {
        if (auto l = weak.lock()) {
          std::lock_guard lock(l->mu);
          l->owner_changed = true;
        }
      });
  if (!r) return fw::err("publishing the transcript failed: {}", r.error());
  return r;
}

}  // namespace tivok
