#pragma once
// The speech library's engine: a model session behind the engine interface, with its live streams.
#include "managers/transcription/engines/engine.h"
#include "vocrin_cpp/vocrin_binding.h"

namespace tivok {

class VocrinEngine final : public Engine {
 public:
  explicit VocrinEngine(vocrin_cpp::VocrinSession session) : session_(std::move(session)) {}
  EngineType type() const override { return EngineType::VocrinCpp; }
  std::optional<std::string> bound_backend() const override;
  fw::Result<EngineRunOutput> run(const std::vector<float>& samples, const AppSettings& settings,
                                  const std::string& language, std::vector<std::string> candidates) override;
  void request_abort() const override { session_.request_abort(); }
  void clear_abort() const override { session_.clear_abort(); }
  EngineCapabilities capabilities() const override;
  // One stream per model at a time, with the default stream parameters.
  fw::Result<std::unique_ptr<EngineStream>> begin_stream(const RunLanguage& run) override;

 private:
  vocrin_cpp::VocrinSession session_;
};

// Loads the model file on the chosen or stored device, opens its session and records the model's
// capabilities with the model manager.
fw::Result<std::unique_ptr<Engine>> build_vocrin_engine(const EngineRequest& request);

}  // namespace tivok
