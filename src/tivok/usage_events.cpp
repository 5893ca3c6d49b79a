#include "tivok/usage_events.h"

#include <curl/curl.h>

#include <cstdio>
#include <memory>

#include <nlohmann/json.hpp>

#include "base/utf8.h"

namespace tivok {

std::optional<std::string> is_valid_event_key(std::string_view text) {
  if (!fw::is_valid_utf8(text)) return std::nullopt;
  const std::string_view key = fw::trim_unicode_space(text);
  if (key.empty() || key.size() > 80) return std::nullopt;
  for (char c : key) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '/' || c == ':' || c == '_';
    if (!ok) return std::nullopt;
  }
  return std::string(key);
}

std::string os_text() {
  std::string out;
  if (FILE* p = popen("sw_vers -productVersion 2>/dev/null", "r")) {
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  nlohmann::json as_text = out;  // invalid bytes replaced
  out = nlohmann::json::parse(as_text.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)).get<std::string>();
  const std::string_view version = fw::trim_unicode_space(out);
  if (version.empty()) return "macos";
  return "macOS " + std::string(version);
}

std::string usage_event_body(const std::string& os, const std::optional<std::string>& detail,
                             const std::string& event, const std::string& app_version) {
  nlohmann::ordered_json body;
  body["app_version"] = app_version;
  if (detail) body["detail"] = *detail;
  body["event"] = event;
  body["os"] = os;
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void post_usage_event(const std::string& endpoint, const std::string& os, const std::optional<std::string>& detail,
                      const std::string& event, const std::string& app_version) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return;
  const std::string body = usage_event_body(os, detail, event, app_version);
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, "Content-Type: application/json"), curl_slist_free_all);
  auto discard = +[](char*, size_t size, size_t n, void*) -> size_t { return size * n; };
  curl_easy_setopt(curl.get(), CURLOPT_URL, endpoint.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_POST, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, 5000L);
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, discard);
  curl_easy_perform(curl.get());  // status and transport errors are dropped
}

}  // namespace tivok
