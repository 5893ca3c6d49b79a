#include "postprocess/llm_stand_in.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "base/log.h"

namespace tivok::llm_client {
namespace {

size_t append_body(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

std::string chat_url(const std::string& base_url) {
  std::string url = base_url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url + "/chat/completions";
}

}  // namespace

fw::Result<std::optional<std::string>> send_chat_completion(const PostProcessProvider& provider,
                                                            const std::string& api_key, const std::string& model,
                                                            const std::string& user_message,
                                                            const std::optional<std::string>& system_prompt,
                                                            const std::optional<nlohmann::json>& json_schema,
                                                            bool reasoning_control) {
  (void)reasoning_control;  // the reasoning fields belong to the real client
  nlohmann::json messages = nlohmann::json::array();
  if (system_prompt) messages.push_back({{"role", "system"}, {"content", *system_prompt}});
  messages.push_back({{"role", "user"}, {"content", user_message}});
  nlohmann::json body = {{"model", model}, {"messages", messages}};
  if (json_schema) {
    body["response_format"] = {
        {"type", "json_schema"},
        {"json_schema", {{"name", "transcription_output"}, {"strict", true}, {"schema", *json_schema}}}};
  }
  const std::string payload = body.dump();

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return fw::err("no HTTP client");
  const std::string url = chat_url(provider.base_url);
  std::string reply;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  if (!api_key.empty()) headers = curl_slist_append(headers, ("Authorization: Bearer " + api_key).c_str());
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 120L);
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, payload.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply);
  const CURLcode rc = curl_easy_perform(curl.get());
  curl_slist_free_all(headers);
  if (rc != CURLE_OK) return fw::err("request failed: {}", curl_easy_strerror(rc));
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status >= 300) return fw::err("API request failed with status {}: {}", status, reply);

  const auto parsed = nlohmann::json::parse(reply, nullptr, false);
  if (parsed.is_discarded()) return fw::err("reply is not JSON");
  const auto& choices = parsed.contains("choices") ? parsed["choices"] : nlohmann::json();
  if (!choices.is_array() || choices.empty() || !choices[0].is_object()) return std::optional<std::string>();
  const auto& message = choices[0].value("message", nlohmann::json::object());
  if (!message.is_object() || !message.contains("content") || !message["content"].is_string())
    return std::optional<std::string>();
  return std::optional<std::string>(message["content"].get<std::string>());
}

}  // namespace tivok::llm_client

namespace tivok::command {
namespace {

std::mutex g_edit_mu;
VoiceEdit g_edit;

}  // namespace

void set_voice_edit(VoiceEdit edit) {
  std::lock_guard<std::mutex> lock(g_edit_mu);
  g_edit = std::move(edit);
}

fw::Result<std::string> apply_voice_edit(const AppSettings& settings, EditLlm& edit_llm,
                                         const std::filesystem::path& formatter_folder, const std::string& selection,
                                         const std::string& instruction) {
  VoiceEdit edit;
  {
    std::lock_guard<std::mutex> lock(g_edit_mu);
    edit = g_edit;
  }
  if (!edit) return fw::err("voice edit is not available");
  return edit(settings, edit_llm, formatter_folder, selection, instruction);
}

}  // namespace tivok::command
