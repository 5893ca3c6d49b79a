/*
 * Declares an engine that owns a loaded Cohere model and keeps it for every run, with abort
 * handling inherited from OnnxEngine.
 */
#pragma once
// The Cohere ONNX pipeline behind the engine interface.
#include "cohere/cohere.h"
#include "managers/transcription/engines/onnx_engine.h"

namespace tivok {

class CohereEngine final : public OnnxEngine {
 public:
  // Taken by value and moved, so the caller can hand the model over.
  explicit CohereEngine(asr_onnx::cohere::CohereModel model) : model_(std::move(model)) {}
  EngineType type() const override { return EngineType::Cohere; }
  fw::Result<EngineRunOutput> run(const std::vector<float>& samples, const AppSettings& settings,
                                  const std::string& language, std::vector<std::string> candidates) override;

 private:
  asr_onnx::cohere::CohereModel model_;
};

fw::Result<std::unique_ptr<Engine>> build_cohere_engine(const EngineRequest& request);

}  // namespace tivok
