/*
 * Decides whether a request may carry the API key, looking only at the URL text, without resolving
 * names. api_key_for_request returns the key unchanged when api_key_may_travel agrees; otherwise
 * the request goes on without a key, and the log gets one warning per provider and origin in the
 * life of the process.
 */
#include "llm_client/provider_rules.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "base/ascii.h"
#include "base/log.h"
#include "log_target.h"

namespace tivok::llm {
namespace {

constexpr const char* kLog = TIVOK_LOG_TARGET("llm::provider_rules");

bool dotted_loopback(std::string_view host) {
  // 127.0.0.0/8 in dotted decimal, four parts.
  if (!host.starts_with("127.")) return false;
  int parts = 0;
  size_t i = 0;
  // The bound includes the size itself so that a trailing dot produces an empty last part and is
  // refused. Parts are held to three digits before std::stoi runs, so it cannot overflow; "127.1"
  // fails for having two parts.
  while (i <= host.size()) {
    size_t end = host.find('.', i);
    if (end == std::string_view::npos) end = host.size();
    const std::string_view part = host.substr(i, end - i);
    if (part.empty() || part.size() > 3 ||
        !std::all_of(part.begin(), part.end(), [](char ch) { return ch >= '0' && ch <= '9'; }) ||
        std::stoi(std::string(part)) > 255)
      return false;
    ++parts;
    i = end + 1;
  }
  return parts == 4;
}

// "scheme://authority" of a URL, for the warning: never a path or query that might hold a secret.
std::string origin_of(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url.substr(0, url.find_first_of("/?#")));
  std::string_view authority = url.substr(scheme + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // User info is dropped so that a password does not reach the log: "u:p@host:80" becomes
  // "host:80".
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  return std::string(url.substr(0, scheme + 3)) + std::string(authority);
}

}  // namespace

bool api_key_may_travel(std::string_view url) {
  const std::string u = fw::ascii_lower(url);
  if (u.starts_with("https://")) return u.size() > 8;
  if (!u.starts_with("http://")) return false;
  std::string_view rest = std::string_view(u).substr(7);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return false;  // user info can hide the real host
  // For "[::1]:8080" the bracket closes at index 4 and the three characters between are compared.
  // Only this spelling of the IPv6 loopback passes, and only a port may follow the bracket.
  if (authority.starts_with("[")) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after[0] != ':') return false;
    return authority.substr(1, close - 1) == "::1";
  }
  const std::string_view host = authority.substr(0, authority.find(':'));
  return host == "localhost" || dotted_loopback(host);
}

std::string api_key_for_request(const std::string& provider_id, std::string_view url, const std::string& key) {
  if (key.empty() || api_key_may_travel(url)) return key;
  static std::mutex mu;
  static std::set<std::string> told;
  const std::string origin = origin_of(url);
  bool first = false;
  {
    std::lock_guard lock(mu);
    // insert reports true only for a new entry, so concurrent callers produce one warning between
    // them; the log call waits until the lock is released.
    first = told.insert(provider_id + "|" + fw::ascii_lower(origin)).second;
  }
  if (first)
    fw::log::warn(kLog,
                  "The API key of provider '{}' is not sent to {}: plain http to another machine would show it on "
                  "the network. The request goes without it; use https to send it.",
                  provider_id, origin);
  return "";
}

}  // namespace tivok::llm
