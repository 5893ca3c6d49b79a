#pragma once
// One ONNX pipeline behind the engine interface. `Traits` names the engine type, the pipeline's
// model and how it loads and runs:
//   static constexpr EngineType kType;
//   using Model = ...;
//   static asr_onnx::OnnxResult<Model> load(const std::filesystem::path& folder);
//   static asr_onnx::OnnxResult<EngineRunOutput> transcribe(const Model&, std::span<const float>,
//                                                           const AppSettings&, const std::string& language);
// The pipelines run on the CPU and cannot stream; an abort asked for before a run starts stops it
// (a model run in progress finishes). Failure texts come from the type's engine-kind row.
#include <atomic>
#include <filesystem>
#include <span>

#include "managers/transcription/engines/engine.h"
#include "managers/transcription/engines/engine_kinds.h"

namespace tivok {

template <class Traits>
class OnnxAdapter final : public Engine {
 public:
  using Model = typename Traits::Model;

  explicit OnnxAdapter(Model model) : model_(std::move(model)) {}

  // The engine-kind row's factory: the pipeline's model from the request's folder.
  static fw::Result<std::unique_ptr<Engine>> build(const EngineRequest& request) {
    auto model = Traits::load(request.path);
    if (!model) return fw::err(load_failure(Traits::kType, request.model_id, model.error().text()));
    return std::unique_ptr<Engine>(new OnnxAdapter(std::move(model).value()));
  }

  EngineType type() const override { return Traits::kType; }
  std::optional<std::string> bound_backend() const override { return std::nullopt; }

  fw::Result<EngineRunOutput> run(const std::vector<float>& samples, const AppSettings& settings,
                                  const std::string& language, std::vector<std::string> candidates) override {
    if (abort_.load()) return fw::err(run_failure(Traits::kType, "aborted"));
    auto out = Traits::transcribe(model_, samples, settings, language);
    if (!out) return fw::err(run_failure(Traits::kType, out.error().text()));
    EngineRunOutput result = std::move(out).value();
    result.candidates = std::move(candidates);
    return result;
  }

  void request_abort() const override { abort_.store(true); }
  void clear_abort() const override { abort_.store(false); }

 private:
  Model model_;
  mutable std::atomic<bool> abort_{false};
};

}  // namespace tivok
