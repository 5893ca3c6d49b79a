#pragma once
// The focused text field and its caret, read through the accessibility layer for the
// capitalisation of a dictation pasted into it.
#include "formatter/smartcap.h"

namespace fw {
class App;
}

namespace tivok {

class AccessibilityCaretContext : public smartcap::CaretContextProvider {
 public:
  explicit AccessibilityCaretContext(fw::App& app) : app_(app) {}
  // Nothing without an editable, non-password focused field whose value and caret can be read.
  std::optional<smartcap::CaretContext> read() override;

 private:
  fw::App& app_;
};

}  // namespace tivok
