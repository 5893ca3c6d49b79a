/*
 * Runs one blocking HTTP exchange per call on a curl handle made for that call, so a client holds
 * only its headers, timeout and socket path in between. An answer with any status is a response; a
 * failed transfer becomes an HttpError with kinds picked from the curl code. describe_http_error
 * turns such an error, or one made by decode_error, into a single line and redacts it before it is
 * logged and returned.
 */
#include "llm_client/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "base/log.h"
#include "log_target.h"
#include "logging.h"

namespace tivok::llm_client {
namespace {

constexpr const char* kLog = TIVOK_LOG_TARGET("llm_client");

// curl may call this many times for one answer, with chunks that are not null-terminated.
// Returning anything but the number of bytes offered makes curl abort the transfer with a write
// error.
size_t append_body(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// A timeout counts as "request" and "timeout" even if it struck while connecting, since curl
// reports both with one code. The order inside a list does not matter, because describe_http_error
// prints kinds in its own order.
std::vector<std::string> kinds_of(CURLcode rc) {
  switch (rc) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return {"builder"};
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
      return {"connect", "request"};
    case CURLE_OPERATION_TIMEDOUT:
      return {"request", "timeout"};
    case CURLE_TOO_MANY_REDIRECTS:
      return {"redirect"};
    case CURLE_PARTIAL_FILE:
    case CURLE_BAD_CONTENT_ENCODING:
      return {"body"};
    default:
      return {"request"};
  }
}

}  // namespace

bool HttpError::has_kind(std::string_view k) const { return std::find(kinds.begin(), kinds.end(), k) != kinds.end(); }

std::variant<HttpResponse, HttpError> HttpClient::post(const std::string& url, const std::string& body) const {
  return perform(url, &body);
}
std::variant<HttpResponse, HttpError> HttpClient::get(const std::string& url) const { return perform(url, nullptr); }

std::variant<HttpResponse, HttpError> HttpClient::perform(const std::string& url, const std::string* body) const {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return HttpError{{"builder"}, std::nullopt, {}, "no HTTP handle"};
  char errbuf[CURL_ERROR_SIZE] = {0};
  HttpResponse out;
  curl_slist* list = nullptr;
  for (const auto& [name, value] : headers_) list = curl_slist_append(list, (name + ": " + value).c_str());
  // curl keeps only the pointer to this list, so it must live until curl_easy_perform has
  // returned; the unique_ptr then frees it on both the failure and the success path.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(list, curl_slist_free_all);
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Without this curl may use SIGALRM to time out name lookups, which misbehaves in a program with
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Redirects are not followed, so the key headers never travel to another host.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  if (timeout_) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_->count()));
  if (unix_socket_) curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, unix_socket_->c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &out.body);
  if (body != nullptr) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // curl does not copy the body, so the caller's string has to outlive the transfer, which it
    // does because the call blocks. The explicit size keeps a body with zero bytes whole, where
    // curl would otherwise stop at the first one.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    HttpError e;
    e.kinds = kinds_of(rc);
    e.description = curl_easy_strerror(rc);
    if (!e.has_kind("builder")) e.url = url;
    e.causes.push_back(curl_easy_strerror(rc));
    if (errbuf[0] != '\0' && e.causes.back() != errbuf) e.causes.emplace_back(errbuf);
    return e;
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
  long version = 0;
  curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &version);
  switch (version) {
    case CURL_HTTP_VERSION_1_0: out.http_version = "HTTP/1.0"; break;
    case CURL_HTTP_VERSION_2_0: out.http_version = "HTTP/2.0"; break;
    case CURL_HTTP_VERSION_3: out.http_version = "HTTP/3.0"; break;
    default: out.http_version = "HTTP/1.1"; break;
  }
  char* effective = nullptr;
  curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
  out.url = effective != nullptr ? effective : url;
  return out;
}

std::string status_text(long status) {
  static const std::pair<long, const char*> kPhrases[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"}, {202, "Accepted"},
      {203, "Non Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"},
      {206, "Partial Content"}, {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"},
      {303, "See Other"}, {304, "Not Modified"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {408, "Request Timeout"},
      {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"}, {413, "Payload Too Large"},
      {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {422, "Unprocessable Entity"},
      {429, "Too Many Requests"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
      {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"}};
  for (const auto& [code, phrase] : kPhrases)
    if (code == status) return fmt::format("{} {}", status, phrase);
  // A number in range is kept even without a phrase: 418 gives "418 <unknown status code>", while
  // 0 or 1000 gives the bare text.
  if (status >= 100 && status <= 999) return fmt::format("{} <unknown status code>", status);
  return "<unknown status code>";
}

std::optional<std::string> header_value_error(std::string_view value) {
  // The bytes must be read as unsigned: as signed chars, UTF-8 bytes from 128 up would be
  // negative, match c <= 8 and be refused. Carriage return and line feed fall in 10-31, so a value
  // cannot begin a new header line.
  for (unsigned char c : value)
    if ((c <= 8) || (c >= 10 && c <= 31) || c == 127) return std::string("failed to parse header value");
  return std::nullopt;
}

std::string redacted_url(const std::string& url) {
  // Setting a part to null removes it. No flag lets curl guess a scheme, so text without one comes
  // back as "<invalid URL>".
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return "<invalid URL>";
  curl_url_set(u.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_QUERY, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_FRAGMENT, nullptr, 0);
  char* text = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &text, 0) != CURLUE_OK || text == nullptr) return "<invalid URL>";
  std::string out(text);
  curl_free(text);
  return out;
}

std::string describe_http_error(std::string_view context, const HttpError& error,
                                const std::vector<std::string>& secrets) {
  std::string kinds;
  static const char* kOrder[] = {"builder", "connect", "request", "redirect", "timeout",
                                 "status",  "body",    "decode",  "upgrade"};
  for (const char* k : kOrder) {
    if (!error.has_kind(k)) continue;
    if (!kinds.empty()) kinds += ", ";
    kinds += k;
  }
  if (kinds.empty()) kinds = "unknown";
  const std::string url_part = error.url ? fmt::format(", url: {}", redacted_url(*error.url)) : "";
  std::string cause_part;
  // Causes win when there are any, except for decode errors. Otherwise the description is used,
  // and only if no URL was printed: a missing curl handle gives "(kind: builder): no HTTP handle".
  if (!error.has_kind("decode") && !error.causes.empty()) {
    std::string chain;
    const size_t n = std::min<size_t>(error.causes.size(), 16);
    for (size_t i = 0; i < n; ++i) {
      if (i) chain += " -> ";
      chain += error.causes[i];
    }
    cause_part = ": caused by: " + chain;
  } else if (!error.url) {
    cause_part = ": " + error.description;
  }
  // Redaction runs on the finished line, because a key may sit in the URL path or in a cause as
  // well as in the context.
  std::string text = redact_secrets(fmt::format("{} (kind: {}{}){}", context, kinds, url_part, cause_part), secrets);
  fw::log::error(kLog, "{}", text);
  return text;
}

HttpError decode_error(std::string text) { return HttpError{{"decode"}, std::nullopt, {}, std::move(text)}; }

}  // namespace tivok::llm_client
