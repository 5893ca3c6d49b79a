/*
 * Fetches a provider's model list and reduces the JSON answer to plain names. fetch_models finds
 * the provider in the settings, refuses a missing key before going to the network, lets
 * api_key_for_request decide whether the key may go to the URL, and only then builds the client
 * and sends the GET. Text from a failed exchange is redacted with the configured keys before it is
 * returned; a good answer goes to model_names.
 */
#include "llm_client/model_list.h"

#include "base/log.h"
#include "llm_client/provider_rules.h"
#include "llm_client/chat_completion.h"
#include "log_target.h"
#include "logging.h"

namespace tivok::llm_client {
namespace {

constexpr const char* kLog = TIVOK_LOG_TARGET("llm_client");

bool blank(const std::string& s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string::npos; }

}  // namespace

std::vector<std::string> model_names(const nlohmann::json& body) {
  std::vector<std::string> names;
  if (body.is_object()) {
    auto data = body.find("data");
    if (data == body.end() || !data->is_array()) return names;
    for (const auto& m : *data) {
      if (!m.is_object()) continue;
      // An "id" that is not a string falls back to "name": {"id": 7, "name": "a"} yields "a", and
      // an entry with neither is skipped.
      if (auto id = m.find("id"); id != m.end() && id->is_string()) names.push_back(id->get<std::string>());
      else if (auto n = m.find("name"); n != m.end() && n->is_string()) names.push_back(n->get<std::string>());
    }
  } else if (body.is_array()) {
    for (const auto& m : body)
      if (m.is_string()) names.push_back(m.get<std::string>());
  }
  return names;
}

fw::Result<std::vector<std::string>> fetch_models(const AppSettings& settings, const std::string& provider_id) {
  const PostProcessProvider* provider = nullptr;
  // The loop runs on after a match, so with duplicate ids the last entry wins.
  for (const auto& p : settings.post_process_providers)
    if (p.id == provider_id) provider = &p;
  if (provider == nullptr) return fw::err("Provider '{}' not found", provider_id);
  if (provider->id == "apple_intelligence") return std::vector<std::string>{"Apple Intelligence"};
  const auto& keys = settings.post_process_api_keys.keys;
  const auto it = keys.find(provider->id);
  const std::string key = it == keys.end() ? std::string() : it->second;
  if (blank(key) && provider->id != "custom")
    return fw::err("API key is required for {}. Please add an API key to list available models.", provider->label);
  const std::string url = trim_base_url(provider->base_url) + "/models";
  fw::log::debug(kLog, "Fetching models from: {}", redacted_url(url));
  FW_TRY_ASSIGN(auto client, build_http_client(provider->id, llm::api_key_for_request(provider->id, url, key)));
  // Provider answers may echo a key: what they say is logged and returned redacted.
  std::vector<std::string> secrets;
  // Keys of all configured providers are collected, not just this one's, so an answer that echoes
  // another of them is redacted too.
  for (const auto& [id, configured] : keys) secrets.push_back(configured);
  auto answer = client.get(url);
  if (auto* e = std::get_if<HttpError>(&answer)) return fw::err(describe_http_error("Failed to fetch models", *e, secrets));
  const auto& response = std::get<HttpResponse>(answer);
  fw::log::debug(kLog, "Model list response received with status {} over {} from {}", status_text(response.status),
                 response.http_version, redacted_url(response.url));
  // HttpClient does not follow redirects, so a 3xx answer ends here as a failure, as does any
  // other status outside 200-299.
  if (response.status < 200 || response.status > 299)
    return fw::err("Model list request failed ({}): {}", status_text(response.status),
                   redact_secrets(response.body, secrets));
  nlohmann::json body;
  try {
    body = nlohmann::json::parse(response.body);
  } catch (const nlohmann::json::exception& e) {
    return fw::err(describe_http_error("Failed to parse model list response", decode_error(e.what()), secrets));
  }
  return model_names(body);
}

}  // namespace tivok::llm_client
