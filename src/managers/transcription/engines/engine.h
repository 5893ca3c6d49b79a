#pragma once
// The interface every transcription engine offers the transcription manager and the live
// preview: batch runs, what the loaded model can do, and live streams for the engines that have them.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "managers/model/model_info.h"
#include "managers/transcription/language.h"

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

// What the loaded model can do, and its names for the log lines (empty when unknown).
struct EngineCapabilities {
  bool streaming = false;
  bool translate = false;
  std::vector<std::string> languages;
  std::string arch, variant, backend;
};

// A live stream's text: the whole hypothesis, its stable prefix and the rest that may change.
struct EngineStreamText {
  std::string text, committed, tentative;
};

// What one feed or the finalize reports.
struct EngineStreamUpdate {
  bool committed_changed = false, tentative_changed = false;
  uint32_t revision = 0;
  int64_t audio_received_ms = 0, audio_committed_ms = 0, audio_pending_ms = 0;
};

// One live stream of an engine. Destroying it ends the stream (reset when still running); it is
// destroyed before its engine.
class EngineStream {
 public:
  virtual ~EngineStream() = default;
  // One block of 16 kHz samples.
  virtual fw::Result<EngineStreamUpdate> feed(std::span<const float> samples) = 0;
  virtual EngineStreamText text() const = 0;
  // Ends the stream with its final hypothesis; the stream is over whatever the outcome.
  virtual fw::Result<EngineStreamUpdate> finalize() = 0;
  // The language the finalized result names, if any.
  virtual std::optional<std::string> detected_language() const = 0;
  // Abandons the stream.
  virtual void reset() = 0;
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

  // An engine that does not say otherwise cannot stream and names nothing.
  virtual EngineCapabilities capabilities() const { return {}; }
  // Begins a live stream with the run's language and task; refused by engines that cannot stream.
  virtual fw::Result<std::unique_ptr<EngineStream>> begin_stream(const RunLanguage& run);
};

inline fw::Result<std::unique_ptr<EngineStream>> Engine::begin_stream(const RunLanguage&) {
  return fw::err("this engine cannot stream");
}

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
