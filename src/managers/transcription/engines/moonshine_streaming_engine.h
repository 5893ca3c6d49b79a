#pragma once
// The Moonshine streaming ONNX pipeline behind the engine interface; each recording is run
// whole, its chunk state living inside one call.
#include "managers/transcription/engines/onnx_engine.h"
#include "moonshine/streaming.h"

namespace tivok {

class MoonshineStreamingEngine final : public OnnxEngine {
 public:
  explicit MoonshineStreamingEngine(asr_onnx::moonshine::streaming::MoonshineStreamingOnnxModel model)
      : model_(std::move(model)) {}
  EngineType type() const override { return EngineType::MoonshineStreaming; }
  fw::Result<EngineRunOutput> run(const std::vector<float>& samples, const AppSettings& settings,
                                  const std::string& language, std::vector<std::string> candidates) override;

 private:
  asr_onnx::moonshine::streaming::MoonshineStreamingOnnxModel model_;
};

fw::Result<std::unique_ptr<Engine>> build_moonshine_streaming_engine(const EngineRequest& request);

}  // namespace tivok
