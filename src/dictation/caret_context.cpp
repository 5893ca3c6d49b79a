/*
 * Asks the accessibility service for the focused element, its text and its selection, and converts
 * the selection from characters to UTF-16 units. Whatever is missing or malformed on the way gives
 * an empty result.
 */
#include "dictation/caret_context.h"

#include <charconv>
#include <string>

#include "accessibility.h"
#include "fw/app.h"

namespace tivok {
namespace {

// "<location> <length>" in characters.
bool parse_range(const std::string& text, int64_t& location, int64_t& length) {
  const char* end = text.data() + text.size();
  auto first = std::from_chars(text.data(), end, location);
  // "12 0" is a caret at 12 with nothing selected; "12" and "12 0x" are refused, and so are
  // negative numbers.
  if (first.ec != std::errc() || first.ptr == end || *first.ptr != ' ') return false;
  auto second = std::from_chars(first.ptr + 1, end, length);
  return second.ec == std::errc() && second.ptr == end && location >= 0 && length >= 0;
}

}  // namespace

std::optional<smartcap::CaretContext> AccessibilityCaretContext::read() {
  auto service = app_.try_state<AccessibilityService>();
  if (!service || !service->ax) return std::nullopt;
  auto element = focused_element_kind(app_);
  if (!element) return std::nullopt;
  auto value = ax_string_attribute(*service->ax, *element, "AXValue");
  auto range = ax_string_attribute(*service->ax, *element, "AXSelectedTextRange");
  int64_t location = 0, length = 0;
  if (!value || !range || !parse_range(*range, location, length)) return std::nullopt;
  const int64_t start = smartcap::utf16_offset(*value, location);
  // The end is converted separately, because a selected character can take two UTF-16 units.
  const int64_t stop = smartcap::utf16_offset(*value, location + length);
  return smartcap::CaretContext{*value, start, stop - start};
}

}  // namespace tivok
