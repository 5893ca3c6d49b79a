#pragma once
// Lower-cases the first word of a dictation pasted into the middle of a sentence.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tivok::smartcap {

// The focused field's text and its selection, the location counted in UTF-16 code units.
struct CaretContext {
  std::string value;
  int64_t location = 0;
  int64_t length = 0;
};

// Reads the focused editable field (nothing without one, or when it cannot be read).
class CaretContextProvider {
 public:
  virtual ~CaretContextProvider() = default;
  virtual std::optional<CaretContext> read() = 0;
};

std::string apply_smart_capitalization(std::string_view text, CaretContextProvider& provider);

// The decision itself, for a field value and the selection's location in UTF-16 code units.
std::string capitalize_for_context(std::string_view text, std::string_view field_value, int64_t location,
                                   int64_t length);

// Accessibility layers that count caret offsets in characters (AT-SPI) convert them with this:
// the UTF-16 offset of the character offset `chars` in `value` (clamped to its end).
int64_t utf16_offset(std::string_view value, int64_t chars);

}  // namespace tivok::smartcap
