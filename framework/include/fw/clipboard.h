#pragma once
// The desktop clipboard as managed state: the clipboard plugin registers it over the platform
// pasteboard. Images travel as PNG bytes.
#include <memory>
#include <string>

#include "base/result.h"
#include "platform/pasteboard.h"

namespace fw {

class Clipboard {
 public:
  explicit Clipboard(std::shared_ptr<platform::Pasteboard> board) : board_(std::move(board)) {}
  Result<void> write_text(const std::string& text) const { return board_->write_text(text); }
  Result<std::string> read_text() const { return board_->read_text(); }
  // The clipboard's PNG image.
  Result<std::string> read_image() const;
  Result<void> write_image(const std::string& png) const;
  Result<void> clear() const { return board_->clear(); }
  platform::Pasteboard& board() const { return *board_; }

 private:
  std::shared_ptr<platform::Pasteboard> board_;
};

}  // namespace fw
