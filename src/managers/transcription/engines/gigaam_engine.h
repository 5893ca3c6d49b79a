/*
 * Declares an engine that holds one loaded GigaAM model for its lifetime, moved in by the
 * constructor and reused by each run.
 */
#pragma once
// The GigaAM ONNX pipeline behind the engine interface.
#include "gigaam/gigaam.h"
#include "managers/transcription/engines/onnx_engine.h"

namespace tivok {

class GigaAmEngine final : public OnnxEngine {
 public:
  explicit GigaAmEngine(asr_onnx::gigaam::GigaAmOnnxModel model) : model_(std::move(model)) {}
  EngineType type() const override { return EngineType::GigaAM; }
  // Ignores settings and language; candidates pass through to the output unchanged.
  fw::Result<EngineRunOutput> run(const std::vector<float>& samples, const AppSettings& settings,
                                  const std::string& language, std::vector<std::string> candidates) override;

 private:
  asr_onnx::gigaam::GigaAmOnnxModel model_;
};

fw::Result<std::unique_ptr<Engine>> build_gigaam_engine(const EngineRequest& request);

}  // namespace tivok
