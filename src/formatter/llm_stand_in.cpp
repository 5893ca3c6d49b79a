/*
 * Talks to the two language-model back ends: a server on the loopback interface, reached through
 * libcurl, and an on-device model held in a global slot behind a mutex. A completion first checks
 * the server's health, then posts the messages and picks the text out of the JSON reply, with both
 * HTTP calls going through one request helper. Transport failures, statuses other than 200 and
 * malformed replies come back as error results. Until a model is installed in the slot, the
 * on-device path reports itself unavailable and returns an error.
 */
#include "formatter/llm_stand_in.h"

#include <curl/curl.h>

#include <mutex>
#include <sstream>

#include "base/log.h"
#include "formatter/model_catalog.h"
#include "log_target.h"

namespace tivok {
namespace {

constexpr const char* kLog = TIVOK_LOG_TARGET("formatter::llm");

// Guards g_on_device, which one thread may replace while another reads it.
std::mutex g_on_device_mu;
std::shared_ptr<OnDeviceModel> g_on_device;

// Returns a copy of the pointer, so the caller keeps the model alive if it is replaced meanwhile,
// and the lock is not held during a slow answer.
std::shared_ptr<OnDeviceModel> on_device() {
  std::lock_guard<std::mutex> lock(g_on_device_mu);
  return g_on_device;
}

struct HttpReply {
  long status = 0;
  std::string body;
};

// libcurl may deliver a body in several pieces, each without a terminating NUL, so the length
// comes from the arguments. Returning fewer bytes than were handed over would make libcurl abort
// the transfer.
size_t append_body(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// One request to the server on the loopback interface; an error text when nothing came back.
fw::Result<HttpReply> request(const LocalLlm::Endpoint& e, const std::string& path, const std::string* post_body,
                              long timeout_seconds) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return fw::err("no HTTP client");
  const std::string url = "http://127.0.0.1:" + std::to_string(e.port) + path;
  HttpReply reply;
  curl_slist* headers = nullptr;
  const std::string auth = "Authorization: Bearer " + e.api_key;
  headers = curl_slist_append(headers, auth.c_str());
  headers = curl_slist_append(headers, "Content-Type: application/json");
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http");
  // Bypasses any proxy set in the environment, which could not reach this machine's loopback
  // address.
  curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
  // Keeps libcurl from using signals for timeouts, which matters in a process with several
  // threads.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, 5L);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, timeout_seconds);
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply.body);
  if (post_body != nullptr) {
    // Setting a body turns the request from GET into POST. libcurl does not copy it, so the
    // caller's string must live until the transfer is done.
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, post_body->c_str());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(post_body->size()));
  }
  const CURLcode rc = curl_easy_perform(curl.get());
  // libcurl reads the header list during the transfer, so it is freed only afterwards, and before
  // the result check so that both outcomes release it.
  curl_slist_free_all(headers);
  // An HTTP error status is not a failure here: a 500 reply returns normally with status 500, and
  // callers must check it.
  if (rc != CURLE_OK) return fw::err("{}", curl_easy_strerror(rc));
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

bool healthy(const LocalLlm::Endpoint& e) {
  auto reply = request(e, "/health", nullptr, 10);
  return reply && reply.value().status == 200;
}

}  // namespace

fw::Result<std::string> local_llm_complete(LocalLlm& llm, const std::vector<nlohmann::json>& messages,
                                           const std::filesystem::path& model_path, uint32_t max_tokens) {
  (void)model_path;  // the server for this model is started elsewhere
  auto endpoint = llm.endpoint();
  // The check gives up after at most 10 seconds, so a dead server is noticed without waiting out
  // the 300 seconds allowed for the completion.
  if (!endpoint || !healthy(*endpoint)) return fw::err("local formatter not healthy");
  nlohmann::json body = {{"model", "local"},
                         {"messages", messages},
                         {"temperature", 0},
                         {"max_tokens", max_tokens},
                         {"chat_template_kwargs", {{"enable_thinking", false}}}};
  const std::string payload = body.dump();
  auto res = request(*endpoint, "/v1/chat/completions", &payload, 300);
  if (!res) return fw::err("local formatter request failed: {}", res.error());
  if (res.value().status != 200) return fw::err("local formatter request failed: status {}", res.value().status);
  // With exceptions turned off, a body that is not JSON yields a discarded value instead of a
  // throw.
  nlohmann::json answer = nlohmann::json::parse(res.value().body, nullptr, false);
  if (answer.is_discarded()) return fw::err("local formatter bad response: not JSON");
  const nlohmann::json* content = nullptr;
  // Each level is tested for type and key before it is indexed, because operator[] on a mutable
  // JSON value inserts missing keys and throws on a wrong type.
  if (answer.is_object() && answer.contains("choices") && answer["choices"].is_array() &&
      !answer["choices"].empty() && answer["choices"][0].is_object() && answer["choices"][0].contains("message") &&
      answer["choices"][0]["message"].is_object() && answer["choices"][0]["message"].contains("content"))
    content = &answer["choices"][0]["message"]["content"];
  else
    return fw::err("local formatter bad response: no choices[0].message");
  if (!content->is_string() || content->get_ref<const std::string&>().empty())
    return fw::err("local formatter returned no content");
  return content->get<std::string>();
}

// Sends one health request without repeating it. The model path serves only the log text.
void local_llm_start_and_wait_healthy(LocalLlm& llm, const std::filesystem::path& model_path) {
  auto endpoint = llm.endpoint();
  if (!endpoint) {
    fw::log::warn(kLog, "Local formatter not started: no server for {}", model_path.string());
    return;
  }
  if (!healthy(*endpoint)) fw::log::warn(kLog, "Local formatter did not become healthy");
}

// A null pointer empties the slot again. If the slot was the last owner of the former model, that
// model is destroyed while the lock is held.
void set_on_device_model(std::shared_ptr<OnDeviceModel> model) {
  std::lock_guard<std::mutex> lock(g_on_device_mu);
  g_on_device = std::move(model);
}

int is_apple_intelligence_available() {
  auto m = on_device();
  return m && m->available() ? 1 : 0;
}

fw::Result<std::string> process_text_with_apple_llm(const std::string& system_prompt, const std::string& user_text,
                                                    uint32_t word_limit) {
  // The system prompt is checked first; the reported position is a byte offset within whichever
  // string holds the NUL.
  for (const std::string* s : {&system_prompt, &user_text}) {
    size_t nul = s->find('\0');
    if (nul != std::string::npos) return fw::err("nul byte found in provided data at position: {}", nul);
  }
  auto m = on_device();
  if (!m || !m->available()) return fw::err("Null response from Apple LLM");
  auto answer = m->respond(system_prompt, user_text);
  // A limit of 0 means no limit and returns the answer untouched, line breaks included.
  if (!answer || word_limit == 0) return answer;
  std::istringstream words(answer.value());
  std::string w, kept;
  // Rebuilding from words turns each run of white space into one space, even when the answer is
  // under the limit: with limit 3, "a\nb  c d" becomes "a b c".
  for (uint32_t n = 0; n < word_limit && words >> w; ++n) kept += (kept.empty() ? "" : " ") + w;
  return kept;
}

namespace download {
const std::vector<formatter::CatalogFewshot>& formatter_catalog() {
  static const std::vector<formatter::CatalogFewshot> catalog = {
      {kDefaultFormatterModel, false},
      {"Tivok-Format-2B-v1-Q4_K_M.gguf", false},
      {"Qwen3.5-2B-Q4_K_M.gguf", true},
  };
  return catalog;
}
}  // namespace download

}  // namespace tivok
