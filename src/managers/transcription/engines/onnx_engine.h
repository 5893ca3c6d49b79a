#pragma once
// What the ONNX pipelines' engines share: they run on the CPU, and an abort asked for before a
// run starts stops it (a model run in progress finishes).
#include <atomic>

#include "managers/transcription/engines/engine.h"

namespace tivok {

class OnnxEngine : public Engine {
 public:
  std::optional<std::string> bound_backend() const override { return std::nullopt; }
  void request_abort() const override { abort_.store(true); }
  void clear_abort() const override { abort_.store(false); }

 protected:
  bool aborted() const { return abort_.load(); }

 private:
  mutable std::atomic<bool> abort_{false};
};

}  // namespace tivok
