#pragma once
// One request to an OpenAI-compatible chat-completion endpoint of a cloud or custom provider.
#include <nlohmann/json.hpp>

#include <optional>
#include <set>
#include <string>

#include "base/result.h"
#include "llm_client/http.h"
#include "settings/records.h"

namespace tivok::llm_client {

// Shown to providers as Referer and inside the User-Agent.
inline constexpr const char* kProductSite = "https://tivok-derizur.app";
// The DeepSeek API host, looked for in a lower-cased base URL.
inline constexpr const char* kDeepSeekHost = "api.deepseek.com";
// Whole-exchange limit of a provider request.
inline constexpr std::chrono::seconds kProviderTimeout{120};

// The three reasoning members; at most one is set.
struct ReasoningFields {
  std::optional<std::string> reasoning_effort;
  std::optional<nlohmann::ordered_json> reasoning;
  std::optional<nlohmann::json> thinking;
  bool any() const { return reasoning_effort || reasoning || thinking; }
};

ReasoningFields reasoning_style(const PostProcessProvider& provider);

// A client with the provider's default headers, or an error text for a key that is no header value.
fw::Result<HttpClient> build_http_client(const std::string& provider_id, const std::string& api_key);

// The compact request body in its member order.
std::string chat_request_body(const std::string& model, const std::optional<std::string>& system_prompt,
                              const std::string& user_content, const std::optional<nlohmann::json>& json_schema,
                              const ReasoningFields& reasoning);

// The first choice's content (absent for no choice or no content), or the parse error text
// ("missing field `choices`", "duplicate field `message`", "invalid type: ..., expected struct ...").
fw::Result<std::optional<std::string>> parse_chat_response(const std::string& body);

// Sends the request; the content of the first choice exactly as received, absent when there is none.
fw::Result<std::optional<std::string>> send_chat_completion(const PostProcessProvider& provider,
                                                            const std::string& api_key, const std::string& model,
                                                            const std::string& user_content,
                                                            const std::optional<std::string>& system_prompt,
                                                            const std::optional<nlohmann::json>& json_schema,
                                                            bool disable_reasoning);

// "{base}|{model}" keys of endpoints that rejected the reasoning fields in this process.
bool reasoning_skipped(const std::string& key);
void remember_reasoning_skip(const std::string& key);

// The base URL with every trailing "/" removed.
std::string trim_base_url(std::string base);

}  // namespace tivok::llm_client
