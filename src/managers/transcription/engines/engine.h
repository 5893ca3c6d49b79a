#pragma once
// The interface every transcription engine offers the transcription manager: the speech
// library's sessions now, each ONNX pipeline later.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "managers/model/model_info.h"

namespace fw {
class App;
}

namespace tivok {

class ModelManager;
struct AppSettings;

// What one engine run gives before the clean-up.
struct EngineRunOutput {
  std::string text;
  std::optional<std::string> evidence;
  std::optional<std::string> detected;
  bool translated = false;
  bool custom_words_in_prompt = false;
  std::vector<std::string> candidates;
};

class Engine {
 public:
  virtual ~Engine() = default;
  virtual EngineType type() const = 0;
  // The compute back end it is bound to, when it knows one.
  virtual std::optional<std::string> bound_backend() const = 0;
  // One transcription of 16 kHz samples with the language intent; `candidates` are the model
  // entry's languages.
  virtual fw::Result<EngineRunOutput> run(const std::vector<float>& samples, const AppSettings& settings,
                                          const std::string& language, std::vector<std::string> candidates) = 0;
  // Stops a run in progress at its next check (any thread); cleared before and after each run.
  virtual void request_abort() const = 0;
  virtual void clear_abort() const = 0;
};

// What building an engine needs.
struct EngineRequest {
  fw::App& app;
  ModelManager& models;
  std::string model_id;
  std::filesystem::path path;
  std::optional<uint32_t> device_index;
};

using EngineFactory = fw::Result<std::unique_ptr<Engine>> (*)(const EngineRequest& request);

}  // namespace tivok
