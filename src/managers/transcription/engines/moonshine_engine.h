/*
 * Declares an engine that owns one loaded Moonshine model, taken by value and moved into place,
 * and uses it again for each run.
 */
#pragma once
// The Moonshine ONNX pipeline behind the engine interface.
#include "managers/transcription/engines/onnx_engine.h"
#include "moonshine/model.h"

namespace tivok {

class MoonshineEngine final : public OnnxEngine {
 public:
  explicit MoonshineEngine(asr_onnx::moonshine::MoonshineOnnx loaded) : loaded_(std::move(loaded)) {}
  EngineType type() const override { return EngineType::Moonshine; }
  fw::Result<EngineRunOutput> run(const std::vector<float>& samples, const AppSettings& settings,
                                  const std::string& language, std::vector<std::string> candidates) override;

 private:
  // Lives as long as the engine, so destroying the engine releases the model.
  asr_onnx::moonshine::MoonshineOnnx loaded_;
};

fw::Result<std::unique_ptr<Engine>> build_moonshine_engine(const EngineRequest& request);

}  // namespace tivok
