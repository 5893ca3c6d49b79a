#pragma once
// A small blocking HTTP client on libcurl for the language-model providers: default headers,
// one POST or GET per call, the whole body read into memory, and errors that keep their kinds,
// URL and cause chain for `describe_http_error`.
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"

namespace tivok::llm_client {

// An HTTP-layer failure.
struct HttpError {
  std::vector<std::string> kinds;  // from "builder", "connect", "request", "redirect", "timeout", ...
  std::optional<std::string> url;  // the URL the failure concerns, when there is one
  std::vector<std::string> causes;  // the cause chain, outermost first
  std::string description;          // one-line description of the error itself
  bool has_kind(std::string_view k) const;
};

struct HttpResponse {
  long status = 0;
  std::string http_version;  // "HTTP/1.1", "HTTP/2.0", ...
  std::string url;           // the effective URL
  std::string body;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

class HttpClient {
 public:
  explicit HttpClient(Headers default_headers) : headers_(std::move(default_headers)) {}
  // Bounds the whole exchange; none by default.
  void set_total_timeout(std::chrono::milliseconds t) { timeout_ = t; }
  // Connects to this Unix socket instead of the URL's host and port.
  void set_unix_socket(std::string path) { unix_socket_ = std::move(path); }
  const Headers& headers() const { return headers_; }

  // The status and body of the answer (any status), or the transport failure.
  std::variant<HttpResponse, HttpError> post(const std::string& url, const std::string& body) const;
  std::variant<HttpResponse, HttpError> get(const std::string& url) const;

 private:
  std::variant<HttpResponse, HttpError> perform(const std::string& url, const std::string* body) const;
  Headers headers_;
  std::optional<std::chrono::milliseconds> timeout_;
  std::optional<std::string> unix_socket_;
};

// "200 OK", "422 Unprocessable Entity"; "<unknown status code>" for a code without a phrase.
std::string status_text(long status);

// Checks a header value: bytes 0-8, 10-31 and 127 are refused (a tab is allowed). Empty on success,
// else the parse-error text.
std::optional<std::string> header_value_error(std::string_view value);

// The URL without user name, password, query and fragment; "<invalid URL>" when it does not parse.
std::string redacted_url(const std::string& url);

// "{context} (kind: {kinds}{, url: ...}){cause part}" with `secrets` and key-like tokens redacted,
// logged at error level and returned.
std::string describe_http_error(std::string_view context, const HttpError& error,
                                const std::vector<std::string>& secrets = {});

// A decode failure (a body that is not the expected JSON), with the parser's text.
HttpError decode_error(std::string text);

}  // namespace tivok::llm_client
