/*
 * Decides whether a transfer may follow a redirect and enforces this on a libcurl handle. The
 * guard sets a protocol limit inside libcurl and a callback that checks each redirected request
 * before it is sent. After a failed transfer, refusal turns either kind of stop into one message.
 */
#include "managers/model/download/redirect_rule.h"

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/quoted.h"
#include "fw/update_transfer.h"
#include "llm_client/http.h"

namespace tivok::download {
namespace {

// Gives an empty string for an address libcurl cannot parse, which redirect_allowed then refuses.
std::string scheme_of(const std::string& url) {
  CURLU* u = curl_url();
  std::string out;
  char* scheme = nullptr;
  if (u && curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme)
    out = fw::ascii_lower(scheme);
  curl_free(scheme);
  curl_url_cleanup(u);
  return out;
}

}  // namespace

bool redirect_allowed(const std::string& start, const std::string& next) {
  const std::string scheme = scheme_of(next);
  if (scheme == "https") return true;
  // Both ends must be loopback http: a start on https may not drop to http, even towards
  // 127.0.0.1.
  return scheme == "http" && scheme_of(start) == "http" && fw::loopback_http_address(start) &&
         fw::loopback_http_address(next);
}

void RedirectGuard::apply(CURL* curl, const std::string& start) {
  curl_ = curl;
  start_ = start;
  refused_.reset();
  // Away from the loopback, libcurl itself takes nothing but https after a redirect; the check
  // before each request also names the address it refused.
  const bool local = scheme_of(start) == "http" && fw::loopback_http_address(start);
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, local ? "http,https" : "https");
  curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, &RedirectGuard::before_request);
  // The handle keeps this pointer, so the guard must stay at the same address while the transfer
  // runs.
  curl_easy_setopt(curl, CURLOPT_PREREQDATA, this);
}

int RedirectGuard::before_request(void* self, char*, char*, int, int) {
  auto* g = static_cast<RedirectGuard*>(self);
  long hops = 0;
  curl_easy_getinfo(g->curl_, CURLINFO_REDIRECT_COUNT, &hops);
  // Zero hops means the request for the start address itself, which the redirect rule does not
  // cover.
  if (hops == 0) return CURL_PREREQFUNC_OK;
  char* now = nullptr;
  curl_easy_getinfo(g->curl_, CURLINFO_EFFECTIVE_URL, &now);
  const std::string next = now ? now : "";
  if (redirect_allowed(g->start_, next)) return CURL_PREREQFUNC_OK;
  g->refused_ = next;
  return CURL_PREREQFUNC_ABORT;
}

std::optional<std::string> RedirectGuard::refusal(CURL* curl, CURLcode code) const {
  std::string to;
  if (refused_) {
    to = *refused_;
  } else if (code == CURLE_UNSUPPORTED_PROTOCOL) {
    char* next = nullptr;
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &next);
    // Without a redirect target the unsupported protocol was not a redirect's, so the caller
    // reports the plain libcurl error.
    if (!next || !*next) return std::nullopt;
    to = next;
  } else {
    return std::nullopt;
  }
  return fmt::format("refused a redirect to {}: downloads follow redirects over https only", fw::quoted(llm_client::redacted_url(to)));
}

}  // namespace tivok::download
