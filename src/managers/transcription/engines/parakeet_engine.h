/*
 * Puts a loaded Parakeet model behind the common engine interface: the constructor takes the model
 * over by move, and the engine then owns it for its whole life, so every run works on the same
 * loaded model.
 */
#pragma once
// The Parakeet ONNX pipeline behind the engine interface.
#include "managers/transcription/engines/onnx_engine.h"
#include "parakeet/parakeet.h"

namespace tivok {

class ParakeetEngine final : public OnnxEngine {
 public:
  explicit ParakeetEngine(asr_onnx::parakeet::ParakeetModel model) : model_(std::move(model)) {}
  EngineType type() const override { return EngineType::Parakeet; }
  fw::Result<EngineRunOutput> run(const std::vector<float>& samples, const AppSettings& settings,
                                  const std::string& language, std::vector<std::string> candidates) override;

 private:
  asr_onnx::parakeet::ParakeetModel model_;
};

fw::Result<std::unique_ptr<Engine>> build_parakeet_engine(const EngineRequest& request);

}  // namespace tivok
