#include <curl/curl.h>

#include <memory>

#include "gen/update_check.h"

namespace {

constexpr size_t kMaxManifestBytes = 1 << 20;

size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* out = static_cast<std::string*>(user);
  if (out->size() + size * count > kMaxManifestBytes) return 0;  // aborts the transfer
  out->append(data, size * count);
  return size * count;
}

bool allowed_endpoint(const std::string& url) {
  return url.rfind("https://", 0) == 0 || url.rfind("http://127.0.0.1:", 0) == 0;
}

}  // namespace

fw::Result<nlohmann::json> fetch_update_manifest(const std::string& endpoint) {
  if (!allowed_endpoint(endpoint)) return fw::err("update endpoint `{}` is not https", endpoint);
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return fw::err("cannot start an HTTP transfer");
  std::string body;
  curl_easy_setopt(curl.get(), CURLOPT_URL, endpoint.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, 20L);
  curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_TIME, 30L);
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  CURLcode rc = curl_easy_perform(curl.get());
  if (rc != CURLE_OK) return fw::err("cannot fetch the update manifest: {}", curl_easy_strerror(rc));
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return fw::err("the update manifest answered HTTP {}", status);
  nlohmann::json manifest = nlohmann::json::parse(body, nullptr, false);
  if (manifest.is_discarded() || !manifest.is_object()) return fw::err("the update manifest is not a JSON object");
  if (!manifest.contains("version") || !manifest["version"].is_string())
    return fw::err("the update manifest has no version");
  return manifest;
}
