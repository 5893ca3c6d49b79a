#pragma once
// Usage events: the key rule, the OS text and the HTTP post of one event.
#include <optional>
#include <string>
#include <string_view>

namespace tivok {

// Where usage events go unless the manager is pointed elsewhere.
inline constexpr const char* kUsageEndpoint = "https://usage.tivok-derizur.app/v1/events";
inline constexpr size_t kSentKeysKept = 300;

// The trimmed text when it is 1 to 80 bytes of A-Z a-z 0-9 - . / : _; otherwise nothing.
std::optional<std::string> is_valid_event_key(std::string_view text);

// The distribution as os-release(5) names it: "NAME VERSION_ID" ("Debian GNU/Linux 12"), the
// PRETTY_NAME when NAME is missing; empty when the text names none.
std::string os_release_name(std::string_view os_release);
// The distribution of this machine from /etc/os-release (else /usr/lib/os-release).
std::string distribution_name();

// "Linux <distribution>", the distribution alone when its name already holds "Linux", or "linux"
// when the distribution is not known.
std::string os_text_for(std::string_view distribution);
std::string os_text();

// The JSON body: "app_version", "detail" (when present), "event", "os", in that order.
std::string usage_event_body(const std::string& os, const std::optional<std::string>& detail,
                             const std::string& event, const std::string& app_version);

// Posts the body to `endpoint` with a 5 s limit on the whole request; the outcome is dropped.
void post_usage_event(const std::string& endpoint, const std::string& os, const std::optional<std::string>& detail,
                      const std::string& event, const std::string& app_version);

}  // namespace tivok
