#pragma once
// The list of models a provider serves, from its OpenAI-compatible "/models" endpoint.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "settings/app_settings.h"

namespace tivok::llm_client {

// Names from {"data": [{"id"|"name": ...}, ...]} or ["name", ...]; any other shape gives none.
std::vector<std::string> model_names(const nlohmann::json& body);

fw::Result<std::vector<std::string>> fetch_models(const AppSettings& settings, const std::string& provider_id);

}  // namespace tivok::llm_client
