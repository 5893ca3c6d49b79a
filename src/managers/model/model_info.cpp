#include "managers/model/model_info.h"

#include <cmath>

namespace tivok {

const char* engine_type_name(EngineType type) {
  switch (type) {
    case EngineType::VocrinCpp: return "VocrinCpp";
    case EngineType::Parakeet: return "Parakeet";
    case EngineType::Moonshine: return "Moonshine";
    case EngineType::MoonshineStreaming: return "MoonshineStreaming";
    case EngineType::SenseVoice: return "SenseVoice";
    case EngineType::GigaAM: return "GigaAM";
    case EngineType::Canary: return "Canary";
    case EngineType::Cohere: return "Cohere";
  }
  return "VocrinCpp";
}

nlohmann::ordered_json to_json(const ModelSource& source) {
  using json = nlohmann::ordered_json;
  if (auto* hf = std::get_if<HuggingFaceSource>(&source)) {
    json inner;
    inner["repo_id"] = hf->repo_id;
    inner["revision"] = hf->revision;
    return json{{"HuggingFace", inner}};
  }
  if (auto* url = std::get_if<UrlSource>(&source)) {
    json inner;
    inner["url"] = url->url;
    inner["sha256"] = url->sha256 ? json(*url->sha256) : json(nullptr);
    return json{{"Url", inner}};
  }
  return json("Local");
}

static nlohmann::ordered_json score(float v) {
  return std::isfinite(v) ? nlohmann::ordered_json(v) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json to_json(const ModelInfo& m) {
  nlohmann::ordered_json j;
  j["id"] = m.id;
  j["name"] = m.name;
  j["description"] = m.description;
  j["filename"] = m.filename;
  j["source"] = to_json(m.source);
  j["size_mb"] = m.size_mb;
  j["is_downloaded"] = m.is_downloaded;
  j["is_downloading"] = m.is_downloading;
  j["partial_size"] = m.partial_size;
  j["is_directory"] = m.is_directory;
  j["engine_type"] = engine_type_name(m.engine_type);
  j["accuracy_score"] = score(m.accuracy_score);
  j["speed_score"] = score(m.speed_score);
  j["supports_translation"] = m.supports_translation;
  j["is_recommended"] = m.is_recommended;
  j["supported_languages"] = m.supported_languages;
  j["supports_language_selection"] = m.supports_language_selection;
  j["is_custom"] = m.is_custom;
  j["supports_streaming"] = m.supports_streaming;
  j["supports_language_detection"] = m.supports_language_detection;
  j["size_is_approximate"] = m.size_is_approximate;
  return j;
}

}  // namespace tivok
