#include <curl/curl.h>

#include <memory>

#include "fw/update_transfer.h"
#include "gen/update_check.h"

namespace {

constexpr size_t kMaxManifestBytes = 1 << 20;

size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* out = static_cast<std::string*>(user);
  if (out->size() + size * count > kMaxManifestBytes) return 0;  // aborts the transfer
  out->append(data, size * count);
  return size * count;
}

}  // namespace

fw::Result<nlohmann::json> fetch_update_manifest(const std::string& endpoint) {
  if (!fw::update_address_allowed(endpoint)) return fw::err("update endpoint `{}` is not https", endpoint);
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return fw::err("cannot start an HTTP transfer");
  std::string body;
  fw::configure_update_get(curl.get(), endpoint, collect, &body, 30L);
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
