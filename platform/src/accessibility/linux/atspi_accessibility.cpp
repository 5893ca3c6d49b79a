// The accessibility tree through AT-SPI. The focused element is found by walking from the active
// window of each application to the descendant that holds the focused state.
#include <atspi/atspi.h>

#include <algorithm>
#include <deque>
#include <string>
#include <mutex>

#include "base/log.h"
#include "platform/accessibility.h"

namespace platform {
namespace {

constexpr const char* kLog = "platform::accessibility";
// Bounds of one walk, so a huge tree cannot stall the caller.
constexpr int kMaxVisited = 4000;

// Owns exactly one reference to the accessible and drops it on destruction, so whoever builds one
// must hand over a reference of its own.
struct AtspiElement : AxElement {
  explicit AtspiElement(AtspiAccessible* a) : acc(a) {}
  ~AtspiElement() override { g_object_unref(acc); }
  AtspiAccessible* acc;
};

// Takes over the caller's reference; null stays null, which lets callers pass a failed lookup
// straight through.
std::shared_ptr<AxElement> wrap(AtspiAccessible* a) {
  if (!a) return nullptr;
  return std::make_shared<AtspiElement>(a);
}

// An accessible whose state set cannot be fetched counts as not having the state.
bool has_state(AtspiAccessible* a, AtspiStateType s) {
  AtspiStateSet* set = atspi_accessible_get_state_set(a);
  if (!set) return false;
  const bool yes = atspi_state_set_contains(set, s);
  g_object_unref(set);
  return yes;
}

// Frees both arguments, so the caller must not touch them afterwards. The result depends on the
// string alone: null gives nullopt, an empty string stays an empty value.
std::optional<std::string> take_string(gchar* s, GError* error) {
  if (error) g_error_free(error);
  if (!s) return std::nullopt;
  std::string out(s);
  g_free(s);
  return out;
}

class AtspiAccessibility final : public Accessibility {
 public:
  AtspiAccessibility() {
    // atspi_init returns 0 on success and 1 when the library was already initialised, so both
    // count as ready.
    ready_ = atspi_init() >= 0;
    if (!ready_) fw::log::warn(kLog, "AT-SPI could not be initialised; screen reading is off");
  }

  // Searches breadth first from the active window. Each queued accessible carries a reference that
  // is either released here or passed to the returned element.
  std::shared_ptr<AxElement> focused_element() override {
    std::lock_guard lock(mu_);
    AtspiAccessible* win = active_window();
    if (!win) return nullptr;
    AtspiAccessible* found = nullptr;
    std::deque<AtspiAccessible*> queue{win};
    int visited = 0;
    // The counter is tested last, so it rises only for nodes really taken from the queue; after
    // 4000 of them without a hit the result is null.
    while (!queue.empty() && !found && visited++ < kMaxVisited) {
      AtspiAccessible* a = queue.front();
      queue.pop_front();
      if (has_state(a, ATSPI_STATE_FOCUSED)) {
        // Skips the unref below, because the reference now belongs to the result.
        found = a;
        continue;
      }
      const gint n = atspi_accessible_get_child_count(a, nullptr);
      for (gint i = 0; i < n; ++i)
        if (AtspiAccessible* c = atspi_accessible_get_child_at_index(a, i, nullptr)) queue.push_back(c);
      g_object_unref(a);
    }
    // Nodes still queued after a hit or at the limit hold references that nobody else would
    // release.
    for (AtspiAccessible* a : queue) g_object_unref(a);
    return wrap(found);
  }

  std::shared_ptr<AxElement> focused_window() override {
    std::lock_guard lock(mu_);
    return wrap(active_window());
  }

  std::optional<std::string> string_attribute(const AxElement& element, const std::string& name) override {
    std::lock_guard lock(mu_);
    AtspiAccessible* a = static_cast<const AtspiElement&>(element).acc;
    if (name == "AXRole") {
      switch (atspi_accessible_get_role(a, nullptr)) {
        case ATSPI_ROLE_ENTRY:
        case ATSPI_ROLE_PASSWORD_TEXT:
        case ATSPI_ROLE_SPIN_BUTTON: return std::string("AXTextField");
        case ATSPI_ROLE_TEXT:
        case ATSPI_ROLE_PARAGRAPH:
        case ATSPI_ROLE_DOCUMENT_TEXT:
        case ATSPI_ROLE_TERMINAL: return std::string("AXTextArea");
        case ATSPI_ROLE_COMBO_BOX: return std::string("AXComboBox");
        default: return std::string("AXUnknown");
      }
    }
    if (name == "AXSubrole") {
      // AXRole reports a password field as an ordinary AXTextField, so this subrole is the one
      // answer that tells the two apart.
      if (atspi_accessible_get_role(a, nullptr) == ATSPI_ROLE_PASSWORD_TEXT) return std::string("AXSecureTextField");
      return std::nullopt;
    }
    if (name == "AXValue") {
      // The text interface comes with its own reference, which each path below has to release.
      AtspiText* text = atspi_accessible_get_text_iface(a);
      if (!text) return std::nullopt;
      GError* error = nullptr;
      // The count is in characters, not bytes, and serves as the end offset for fetching the whole
      // text.
      const gint n = atspi_text_get_character_count(text, &error);
      if (error) {
        g_error_free(error);
        g_object_unref(text);
        return std::nullopt;
      }
      gchar* s = atspi_text_get_text(text, 0, n, &error);
      g_object_unref(text);
      return take_string(s, error);
    }
    if (name == "AXSelectedTextRange") {
      AtspiText* text = atspi_accessible_get_text_iface(a);
      if (!text) return std::nullopt;
      GError* error = nullptr;
      // With no selection the range is empty at the caret: a caret at 5 gives "5 0".
      gint start = atspi_text_get_caret_offset(text, &error), end = start;
      if (!error && atspi_text_get_n_selections(text, nullptr) > 0) {
        if (AtspiRange* range = atspi_text_get_selection(text, 0, nullptr)) {
          // The offsets are put in order so the length cannot be negative: a range from 9 to 4
          // gives "4 5".
          start = std::min(range->start_offset, range->end_offset);
          end = std::max(range->start_offset, range->end_offset);
          g_free(range);
        }
      }
      g_object_unref(text);
      if (error) {
        g_error_free(error);
        return std::nullopt;
      }
      if (start < 0) return std::nullopt;
      return std::to_string(start) + " " + std::to_string(end - start);
    }
    if (name == "AXTitle") {
      GError* error = nullptr;
      gchar* s = atspi_accessible_get_name(a, &error);
      return take_string(s, error);
    }
    return std::nullopt;
  }

 private:
  // The window with the active state among the applications' top-level children (a new
  // reference), or null.
  AtspiAccessible* active_window() {
    // Takes no lock itself; callers already hold the non-recursive mu_, and locking it again would
    // deadlock.
    if (!ready_) return nullptr;
    AtspiAccessible* desktop = atspi_get_desktop(0);
    if (!desktop) return nullptr;
    AtspiAccessible* result = nullptr;
    const gint apps = atspi_accessible_get_child_count(desktop, nullptr);
    for (gint i = 0; i < apps && !result; ++i) {
      AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
      // A child can be gone between counting and fetching, so a null one is skipped.
      if (!app) continue;
      const gint wins = atspi_accessible_get_child_count(app, nullptr);
      for (gint w = 0; w < wins && !result; ++w) {
        AtspiAccessible* win = atspi_accessible_get_child_at_index(app, w, nullptr);
        if (!win) continue;
        // The matching window keeps its reference for the caller and ends both loops; the others
        // are released at once.
        if (has_state(win, ATSPI_STATE_ACTIVE)) result = win;
        else g_object_unref(win);
      }
      g_object_unref(app);
    }
    g_object_unref(desktop);
    return result;
  }

  std::mutex mu_;
  bool ready_ = false;
};

}  // namespace

std::shared_ptr<Accessibility> make_atspi_accessibility() { return std::make_shared<AtspiAccessibility>(); }

}  // namespace platform
