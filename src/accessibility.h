#pragma once
// Reading the focused text field and window title through the accessibility layer, and the
// screen context: words from them that the next dictation's clean-up treats as custom words.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/accessibility.h"

namespace fw {
class App;
}

namespace tivok {

// The managed accessibility layer; absent (or without a reachable tree) every read gives nothing.
struct AccessibilityService {
  std::shared_ptr<platform::Accessibility> ax;
};

extern std::atomic<uint64_t> FOCUS_CAPTURE_GENERATION;

std::optional<std::string> ax_string_attribute(platform::Accessibility& ax, const platform::AxElement& element,
                                               const std::string& name);
// The focused element when it is an editable text field that is not a password field.
std::shared_ptr<platform::AxElement> focused_element_kind(fw::App& app);
// The focused field's value and the focused window's title.
std::pair<std::optional<std::string>, std::optional<std::string>> focused_window_title(fw::App& app);

// At most 40 terms: capitalised words and identifiers of the field value and window title.
std::vector<std::string> capture_focus_context(const std::optional<std::string>& value,
                                               const std::optional<std::string>& title);
// Reads the focused field and title once and stores their terms.
void capture_focus_context_once(fw::App& app);
// Ends a running poll loop; then captures once when `screen_context` is on.
void refresh_focus_context(fw::App& app);
// Thread body: captures once a second while the generation stays `generation`, for at most 600 s.
void focus_context_poll_loop(fw::App& app, uint64_t generation);

}  // namespace tivok
