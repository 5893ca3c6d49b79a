#pragma once
// The one key synthesiser of the process (managed as KeySynthesisState once the interface has
// armed it). On X11 it needs a display with the XTest extension.
#include <memory>
#include <mutex>
#include <string>

#include "base/result.h"

namespace tivok {

class KeySynthesizer {
 public:
  // Opens the display named by DISPLAY and checks for XTest.
  static fw::Result<std::unique_ptr<KeySynthesizer>> create();
  ~KeySynthesizer();
  KeySynthesizer(const KeySynthesizer&) = delete;
  KeySynthesizer& operator=(const KeySynthesizer&) = delete;
  void* display() const { return display_; }

 private:
  explicit KeySynthesizer(void* display) : display_(display) {}
  void* display_;
};

struct KeySynthesisState {
  std::mutex mu;
  std::unique_ptr<KeySynthesizer> synthesizer;
};

}  // namespace tivok
