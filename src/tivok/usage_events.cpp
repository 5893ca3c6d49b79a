/*
 * Checks event keys, works out a text for the operating system and posts one usage event as JSON.
 * The OS text is built in steps: distribution_name reads an os-release file, os_release_name picks
 * the name out of it, and os_text_for adds the "Linux" prefix where needed. post_usage_event
 * builds its body with usage_event_body and blocks the calling thread until the request ends or
 * times out.
 */
#include "tivok/usage_events.h"

#include <curl/curl.h>

#include <cctype>
#include <cstdio>
#include <memory>

#include <nlohmann/json.hpp>

#include "base/utf8.h"

namespace tivok {

// UTF-8 is checked before trimming. Callers should use the returned copy, since the input may
// carry surrounding space that the result lacks.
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

namespace {

// A value of os-release: bare, or in single or double quotes with backslash escapes.
std::string unquote(std::string_view v) {
  // The length check keeps a lone quote character from counting as both opening and closing quote.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    v = v.substr(1, v.size() - 2);
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
      // The backslash is dropped and the next character kept as it is; a backslash at the very end
      // stays.
      if (v[i] == '\\' && i + 1 < v.size()) ++i;
      out += v[i];
    }
    return out;
  }
  return std::string(v);
}

// Replaces invalid UTF-8 with U+FFFD by a round trip through JSON; the default error handler would
// throw in dump instead.
std::string lossy_text(const std::string& bytes) {
  nlohmann::json as_text = bytes;
  return nlohmann::json::parse(as_text.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)).get<std::string>();
}

}  // namespace

std::string os_release_name(std::string_view text) {
  std::string name, version, pretty;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = fw::trim_unicode_space(text.substr(0, end));
    // Without a further line break the rest becomes empty, which ends the loop after the last
    // line.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const size_t eq = line.find('=');
    if (line.empty() || line.front() == '#' || eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq);
    std::string value = std::string(fw::trim_unicode_space(unquote(line.substr(eq + 1))));
    // A repeated key overrides the earlier one. NAME=Foo with VERSION_ID="12" gives "Foo 12";
    // without NAME the version is ignored.
    if (key == "NAME") name = std::move(value);
    else if (key == "VERSION_ID") version = std::move(value);
    else if (key == "PRETTY_NAME") pretty = std::move(value);
  }
  if (name.empty()) return pretty;
  return version.empty() ? name : name + " " + version;
}

// The first file that opens decides, even if it names no distribution; the second is tried only
// when the first cannot be opened. Reading stops at about 64 KiB.
std::string distribution_name() {
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::string text;
    if (FILE* f = std::fopen(path, "rb")) {
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && text.size() < 65536) text.append(buf, n);
      std::fclose(f);
      return os_release_name(lossy_text(text));
    }
  }
  return {};
}

std::string os_text_for(std::string_view distribution) {
  if (distribution.empty()) return "linux";
  // "Linux {}" unless the distribution's own name already says it ("Debian GNU/Linux 12").
  std::string lower(distribution);
  // tolower is undefined for negative values, so bytes above 0x7F are cast to unsigned first.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.find("linux") != std::string::npos) return std::string(distribution);
  return "Linux " + std::string(distribution);
}

std::string os_text() { return os_text_for(distribution_name()); }

std::string usage_event_body(const std::string& os, const std::optional<std::string>& detail,
                             const std::string& event, const std::string& app_version) {
  nlohmann::ordered_json body;
  body["app_version"] = app_version;
  if (detail) body["detail"] = *detail;
  body["event"] = event;
  body["os"] = os;
  // Invalid UTF-8 in a field is replaced rather than making dump throw.
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void post_usage_event(const std::string& endpoint, const std::string& os, const std::optional<std::string>& detail,
                      const std::string& event, const std::string& app_version) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return;
  const std::string body = usage_event_body(os, detail, event, app_version);
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, "Content-Type: application/json"), curl_slist_free_all);
  // Without a write callback libcurl prints the response to stdout. Returning the full size
  // reports the data as consumed; another value would abort the transfer. The plus turns the
  // lambda into the plain function pointer that the variadic setopt needs.
  auto discard = +[](char*, size_t size, size_t n, void*) -> size_t { return size * n; };
  curl_easy_setopt(curl.get(), CURLOPT_URL, endpoint.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_POST, 1L);
  // libcurl does not copy this buffer, so `body` must live until the transfer is done, as must the
  // header list.
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, 5000L);
  // Keeps libcurl from using signals for timeouts, which matters in a multi-threaded process.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, discard);
  curl_easy_perform(curl.get());  // status and transport errors are dropped
}

}  // namespace tivok
