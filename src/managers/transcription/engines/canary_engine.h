#pragma once
// The Canary ONNX pipeline behind the engine interface.
#include <optional>

#include "canary/canary.h"
#include "managers/transcription/engines/onnx_engine.h"

namespace tivok {

class CanaryEngine final : public OnnxEngine {
 public:
  explicit CanaryEngine(asr_onnx::canary::CanaryModel model) : model_(std::move(model)) {}
  EngineType type() const override { return EngineType::Canary; }
  fw::Result<EngineRunOutput> run(const std::vector<float>& samples, const AppSettings& settings,
                                  const std::string& language, std::vector<std::string> candidates) override;

 private:
  asr_onnx::canary::CanaryModel model_;
};

// The language a Canary run is given: the resolved code, or none for "auto".
std::optional<std::string> canary_language(const std::string& resolved);

fw::Result<std::unique_ptr<Engine>> build_canary_engine(const EngineRequest& request);

}  // namespace tivok
