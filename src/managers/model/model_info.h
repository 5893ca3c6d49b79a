#pragma once
// The record of one selectable speech model, where it comes from and which engine runs it.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tivok {

enum class EngineType { VocrinCpp, Parakeet, Moonshine, MoonshineStreaming, SenseVoice, GigaAM, Canary, Cohere };

const char* engine_type_name(EngineType type);

// A file inside a model-hub repository.
struct HuggingFaceSource {
  std::string repo_id;
  std::string revision;
  bool operator==(const HuggingFaceSource&) const = default;
};

// A direct download; `sha256` is the expected digest in hexadecimal, none skips the check.
struct UrlSource {
  std::string url;
  std::optional<std::string> sha256;
  bool operator==(const UrlSource&) const = default;
};

// Already on disk; nothing to download.
struct LocalSource {
  bool operator==(const LocalSource&) const = default;
};

using ModelSource = std::variant<HuggingFaceSource, UrlSource, LocalSource>;

struct ModelInfo {
  std::string id;
  std::string name;
  std::string description;
  std::string filename;
  ModelSource source = LocalSource{};
  uint64_t size_mb = 0;
  bool is_downloaded = false;
  bool is_downloading = false;
  uint64_t partial_size = 0;
  bool is_directory = false;
  EngineType engine_type = EngineType::VocrinCpp;
  float accuracy_score = 0;
  float speed_score = 0;
  bool supports_translation = false;
  bool is_recommended = false;
  std::vector<std::string> supported_languages;
  bool supports_language_selection = false;
  bool is_custom = false;
  bool supports_streaming = false;
  bool supports_language_detection = false;
  // `size_mb` is an estimate: the file's exact size is not known.
  bool size_is_approximate = false;
};

nlohmann::ordered_json to_json(const ModelSource& source);
nlohmann::ordered_json to_json(const ModelInfo& info);

inline const HuggingFaceSource* hub_source(const ModelInfo& m) { return std::get_if<HuggingFaceSource>(&m.source); }

}  // namespace tivok
