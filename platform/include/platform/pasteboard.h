#pragma once
// The desktop clipboard (CLIPBOARD on X11, the selection on Wayland, or the primary selection that
// middle-click and some terminals paste): reading and writing text, raw targets and whole contents,
// and publishing an item whose data is produced only when a client asks for it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace platform {

// One flavour of the clipboard: the target name ("UTF8_STRING", "image/png", ...), the property
// type and format it is delivered with, and its bytes.
struct ClipItem {
  std::string target;
  std::string type;
  int format = 8;
  std::string data;
  bool operator==(const ClipItem&) const = default;
};

// Whole clipboard content; empty means an empty clipboard.
using ClipContent = std::vector<ClipItem>;

// The targets under which plain text and HTML are offered and recognised.
const std::vector<std::string>& text_targets();
bool is_text_target(const std::string& target);
bool is_html_target(const std::string& target);
bool is_image_target(const std::string& target);

// Answers a client's request for `target` of a lazily published item; nothing refuses it.
using LazyProvider = std::function<std::optional<std::string>(const std::string& target)>;

class Pasteboard {
 public:
  virtual ~Pasteboard() = default;
  // The plain text; an empty text when the clipboard holds none.
  virtual fw::Result<std::string> read_text() = 0;
  // The targets the owner offers (without the protocol targets TARGETS, TIMESTAMP, MULTIPLE ...).
  virtual fw::Result<std::vector<std::string>> read_targets() = 0;
  virtual fw::Result<ClipItem> read_target(const std::string& target) = 0;
  // Every target the owner offers, as long as all of them together stay within `max_bytes`; a
  // target that cannot be read is left out.
  virtual fw::Result<ClipContent> read_all(size_t max_bytes) = 0;
  virtual fw::Result<void> write_text(const std::string& text) = 0;
  // Takes the clipboard with exactly these items (an empty list clears it).
  virtual fw::Result<void> write_items(const ClipContent& items) = 0;
  virtual fw::Result<void> clear() = 0;
  // Takes the clipboard offering `targets`; `provide` runs for each request (on the pasteboard's
  // own thread) and `lost` once when another client takes the clipboard. Returns the change count
  // of the publication.
  virtual fw::Result<int64_t> publish_lazy(std::vector<std::string> targets, LazyProvider provide,
                                           std::function<void()> lost) = 0;
  // Grows with every change of the clipboard this pasteboard sees: its own writes and the
  // clipboard being taken by another client.
  virtual int64_t change_count() = 0;
  // How many requests for a text or HTML target of the content this pasteboard holds other
  // clients made: a target application reading what it pastes.
  int64_t text_reads() const { return text_reads_.load(std::memory_order_acquire); }
  // When the latest of those reads was done (the target had the bytes), or none yet.
  std::optional<std::chrono::steady_clock::time_point> last_text_read() const {
    const int64_t at = last_text_read_.load(std::memory_order_acquire);
    if (at == 0) return std::nullopt;
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(at));
  }

 protected:
  void count_text_read() {
    last_text_read_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_release);
    text_reads_.fetch_add(1, std::memory_order_acq_rel);
  }

 private:
  std::atomic<int64_t> text_reads_{0};
  std::atomic<int64_t> last_text_read_{0};
};

enum class Selection { Clipboard, Primary };

// The X11 selection `selection` on display `display` (nullptr: $DISPLAY), served from a thread of
// its own with its own connection.
fw::Result<std::shared_ptr<Pasteboard>> make_x11_pasteboard(const char* display = nullptr,
                                                            Selection selection = Selection::Clipboard);

// The Wayland clipboard (or primary selection) of `display` (nullptr: $WAYLAND_DISPLAY) through the
// compositor's data-control protocol, served from a thread of its own with its own connection.
fw::Result<std::shared_ptr<Pasteboard>> make_wayland_pasteboard(const char* display = nullptr,
                                                                Selection selection = Selection::Clipboard);

// The clipboard of the desktop session this process runs in: Wayland's data-control when
// WAYLAND_DISPLAY is set, X11 otherwise (and on a Wayland desktop without data-control that runs
// XWayland, whose clipboard the compositor keeps in step with its own).
fw::Result<std::shared_ptr<Pasteboard>> make_session_pasteboard(Selection selection = Selection::Clipboard);

// An in-process clipboard for tests: `client_read` plays the target application, `external_write`
// another application taking the clipboard.
class FakePasteboard : public Pasteboard {
 public:
  fw::Result<std::string> read_text() override;
  fw::Result<std::vector<std::string>> read_targets() override;
  fw::Result<ClipItem> read_target(const std::string& target) override;
  fw::Result<ClipContent> read_all(size_t max_bytes) override;
  fw::Result<void> write_text(const std::string& text) override;
  fw::Result<void> write_items(const ClipContent& items) override;
  fw::Result<void> clear() override;
  fw::Result<int64_t> publish_lazy(std::vector<std::string> targets, LazyProvider provide,
                                   std::function<void()> lost) override;
  int64_t change_count() override;

  // What a client pasting `target` receives now (a text or HTML answer counts as a read).
  std::optional<std::string> client_read(const std::string& target);
  void external_write(const std::string& text);
  // The items now held (a lazy item's targets have empty data).
  ClipContent content();
  bool lazy() const;

  bool fail_writes = false;
  bool fail_reads = false;
  bool fail_publish = false;
  int writes = 0;

 private:
  std::recursive_mutex mu_;
  ClipContent items_;
  std::vector<std::string> lazy_targets_;
  LazyProvider provide_;
  std::function<void()> lost_;
  int64_t count_ = 1;
  fw::Result<void> take(ClipContent items);
  std::optional<std::string> answer(const std::string& target);
};

}  // namespace platform
