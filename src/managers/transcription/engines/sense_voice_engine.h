#pragma once
// The SenseVoice ONNX pipeline behind the engine interface.
#include "managers/transcription/engines/onnx_engine.h"
#include "sense_voice/sense_voice.h"

namespace tivok {

class SenseVoiceEngine final : public OnnxEngine {
 public:
  explicit SenseVoiceEngine(asr_onnx::sense_voice::SenseVoiceOnnxModel model) : model_(std::move(model)) {}
  EngineType type() const override { return EngineType::SenseVoice; }
  fw::Result<EngineRunOutput> run(const std::vector<float>& samples, const AppSettings& settings,
                                  const std::string& language, std::vector<std::string> candidates) override;

 private:
  asr_onnx::sense_voice::SenseVoiceOnnxModel model_;
};

// The language a SenseVoice run is given: one of its five codes, else "auto".
std::string sense_voice_language(const std::string& resolved);

fw::Result<std::unique_ptr<Engine>> build_sense_voice_engine(const EngineRequest& request);

}  // namespace tivok
