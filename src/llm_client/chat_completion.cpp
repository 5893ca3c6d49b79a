/*
 * Sends one chat request to a provider's HTTP endpoint and returns the first choice's text, if it
 * has any. The body can carry fields that turn the model's reasoning off, in the form the provider
 * expects. An endpoint that rejects such a request is asked once more without them, and if that
 * works the pair of base address and model is remembered for the life of the process. Later
 * requests to the pair then leave the fields out from the start. That memory is the state shared
 * between calls, and a mutex guards it.
 */
#include "llm_client/chat_completion.h"

#include <mutex>
#include <vector>

#include "base/ascii.h"
#include "base/json_read.h"
#include "base/log.h"
#include "llm_client/provider_rules.h"
#include "llm_client/strict_json.h"
#include "log_target.h"
#include "logging.h"

namespace tivok::llm_client {
namespace {

constexpr const char* kLog = TIVOK_LOG_TARGET("llm_client");

using ojson = nlohmann::ordered_json;

// Function-local statics are built on first use, so the mutex and the set are ready even for a
// call made during static initialisation.
std::mutex& skip_mutex() {
  static std::mutex mu;
  return mu;
}
std::set<std::string>& skip_set() {
  static std::set<std::string> set;
  return set;
}

// `std::get` throws when the variant holds a response, so callers test for the error first.
HttpError http_error_of(const std::variant<HttpResponse, HttpError>& r) { return std::get<HttpError>(r); }

}  // namespace

std::string trim_base_url(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// Fills exactly one of the three fields. The host is tested before the provider id, so an
// "openrouter" provider whose address contains the DeepSeek host gets `thinking`.
ReasoningFields reasoning_style(const PostProcessProvider& provider) {
  ReasoningFields f;
  const std::string lower = fw::ascii_lower(provider.base_url);
  if (lower.find(kDeepSeekHost) != std::string::npos) {
    f.thinking = nlohmann::json{{"type", "disabled"}};
  } else if (provider.id == "openrouter") {
    f.reasoning = ojson{{"effort", "none"}, {"exclude", true}};
  } else {
    f.reasoning_effort = "none";
  }
  return f;
}

fw::Result<HttpClient> build_http_client(const std::string& provider_id, const std::string& api_key) {
  Headers headers = {{"Content-Type", "application/json"},
                     {"Referer", kProductSite},
                     {"User-Agent", fmt::format("TivokDerizur/1.0 (+{})", kProductSite)},
                     {"X-Title", "Tivok Derizur"}};
  // An empty key sends no credentials at all, which suits an endpoint that needs none. Otherwise
  // the full header value is checked before it is added, so a key that cannot stand in a header
  // ends here with an error and no request is made.
  if (!api_key.empty()) {
    if (provider_id == "anthropic") {
      if (auto e = header_value_error(api_key)) return fw::err("Invalid API key header value: {}", *e);
      headers.emplace_back("x-api-key", api_key);
      headers.emplace_back("anthropic-version", "2023-06-01");
    } else {
      const std::string bearer = "Bearer " + api_key;
      if (auto e = header_value_error(bearer)) return fw::err("Invalid authorization header value: {}", *e);
      headers.emplace_back("Authorization", bearer);
    }
  }
  HttpClient client(std::move(headers));
  client.set_total_timeout(kProviderTimeout);
  return client;
}

// Ordered JSON writes the members in the order they are set here. Absent options leave their keys
// out entirely instead of sending null, so a default `ReasoningFields` gives a body with no
// reasoning keys.
std::string chat_request_body(const std::string& model, const std::optional<std::string>& system_prompt,
                              const std::string& user_content, const std::optional<nlohmann::json>& json_schema,
                              const ReasoningFields& reasoning) {
  ojson messages = ojson::array();
  if (system_prompt) messages.push_back(ojson{{"role", "system"}, {"content", *system_prompt}});
  messages.push_back(ojson{{"role", "user"}, {"content", user_content}});
  ojson body;
  body["model"] = model;
  body["messages"] = std::move(messages);
  body["stream"] = false;
  if (json_schema) {
    // Generic values keep their members in ascending order: parse the sorted text back in.
    ojson spec;
    spec["name"] = "transcription_output";
    spec["strict"] = true;
    spec["schema"] = ojson::parse(json_schema->dump());
    body["response_format"] = ojson{{"type", "json_schema"}, {"json_schema", std::move(spec)}};
  }
  if (reasoning.reasoning_effort) body["reasoning_effort"] = *reasoning.reasoning_effort;
  if (reasoning.reasoning) body["reasoning"] = *reasoning.reasoning;
  if (reasoning.thinking) body["thinking"] = ojson::parse(reasoning.thinking->dump());
  return body.dump();
}

// An empty result without an error means that there were no choices, or that the first one's
// content was missing or null. Callers must tell this apart from an empty string, which is
// content.
fw::Result<std::optional<std::string>> parse_chat_response(const std::string& body) {
  FW_TRY_ASSIGN(auto doc, parse_rejecting_duplicates(body, [](const std::string& key) {
                  return key == "choices" || key == "message" || key == "content";
                }));
  namespace jr = fw::json_read;
  if (!doc.is_object()) return jr::invalid_type(doc, "struct ChatCompletionResponse");
  auto choices = doc.find("choices");
  if (choices == doc.end()) return fw::err("missing field `choices`");
  if (!choices->is_array()) return jr::invalid_type(*choices, "a sequence");
  std::optional<std::string> first;
  bool seen = false;
  // Goes through every choice although one is returned, so a malformed later choice still fails
  // the whole answer.
  for (const auto& choice : *choices) {
    if (!choice.is_object()) return jr::invalid_type(choice, "struct ChatChoice");
    auto message = choice.find("message");
    if (message == choice.end()) return fw::err("missing field `message`");
    if (!message->is_object()) return jr::invalid_type(*message, "struct ChatMessageResponse");
    std::optional<std::string> content;
    auto c = message->find("content");
    if (c != message->end() && !c->is_null()) {
      if (!c->is_string()) return jr::invalid_type(*c, "a string");
      content = c->get<std::string>();
    }
    // `seen` is needed because `first` may stay empty after the first choice: with contents null
    // and "b" the result is empty, not "b".
    if (!seen) first = std::move(content);
    seen = true;
  }
  return first;
}

bool reasoning_skipped(const std::string& key) {
  std::lock_guard<std::mutex> lock(skip_mutex());
  return skip_set().count(key) > 0;
}

// Checking and inserting are separate locked steps, so two requests at once may both be rejected
// and both retry. The second insert of the same key changes nothing.
void remember_reasoning_skip(const std::string& key) {
  std::lock_guard<std::mutex> lock(skip_mutex());
  skip_set().insert(key);
}

fw::Result<std::optional<std::string>> send_chat_completion(const PostProcessProvider& provider,
                                                            const std::string& api_key, const std::string& model,
                                                            const std::string& user_content,
                                                            const std::optional<std::string>& system_prompt,
                                                            const std::optional<nlohmann::json>& json_schema,
                                                            bool disable_reasoning) {
  const std::string base = trim_base_url(provider.base_url);
  const std::string url = base + "/chat/completions";
  fw::log::debug(kLog, "Sending chat completion request to: {}", redacted_url(url));
  FW_TRY_ASSIGN(auto client, build_http_client(provider.id, llm::api_key_for_request(provider.id, url, api_key)));
  // Provider answers may echo the key: what they say is logged and returned redacted.
  const std::vector<std::string> secrets{api_key};

  const std::string skip_key = base + "|" + model;
  ReasoningFields reasoning;
  if (disable_reasoning && !reasoning_skipped(skip_key)) reasoning = reasoning_style(provider);

  auto answer = client.post(url, chat_request_body(model, system_prompt, user_content, json_schema, reasoning));
  if (std::holds_alternative<HttpError>(answer))
    return fw::err(describe_http_error("HTTP request failed", http_error_of(answer), secrets));
  HttpResponse response = std::get<HttpResponse>(std::move(answer));
  fw::log::debug(kLog, "Chat completion response received with status {} over {} from {}",
                 status_text(response.status), response.http_version, redacted_url(response.url));

  // 400 and 422 are the statuses by which a server refuses the request's content. Without
  // reasoning fields in the body the retry would repeat the same request, hence `any()`; other
  // statuses go straight to the checks below.
  if ((response.status == 400 || response.status == 422) && reasoning.any()) {
    // The rejection body may echo the dictated text: only at debug level.
    fw::log::info(kLog, "Endpoint rejected request with reasoning disabled (status {}). Retrying without reasoning fields",
                  status_text(response.status));
    fw::log::debug(kLog, "Rejection body: {}", redact_secrets(dictation_text(response.body), secrets));
    auto retry = client.post(url, chat_request_body(model, system_prompt, user_content, json_schema, {}));
    if (std::holds_alternative<HttpError>(retry))
      return fw::err(describe_http_error("HTTP retry failed", http_error_of(retry), secrets));
    // The retry's answer replaces the first, so the status check and the parser below see the
    // retry and an error reports its status. There is no second retry.
    response = std::get<HttpResponse>(std::move(retry));
    fw::log::debug(kLog, "Chat completion retry response received with status {} over {} from {}",
                   status_text(response.status), response.http_version, redacted_url(response.url));
    // A success shows that the fields were the cause. If the retry fails as well, the reason may
    // lie elsewhere, so nothing is remembered and the next call sends the fields again.
    if (response.status >= 200 && response.status <= 299) {
      fw::log::info(kLog, "Retry without reasoning fields succeeded; '{}' (model '{}') will skip them from now on",
                    redacted_url(base), model);
      remember_reasoning_skip(skip_key);
    }
  }

  if (response.status < 200 || response.status > 299)
    return fw::err("API request failed with status {}: {}", status_text(response.status),
                   redact_secrets(response.body, secrets));
  // A 2xx status does not promise a usable body, so a parse failure is reported as an error of its
  // own, with the secrets passed along for redaction.
  auto parsed = parse_chat_response(response.body);
  if (!parsed)
    return fw::err(describe_http_error("Failed to parse API response", decode_error(parsed.error()), secrets));
  return std::move(parsed).value();
}

}  // namespace tivok::llm_client
