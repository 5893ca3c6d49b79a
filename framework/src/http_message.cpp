#include "http_message.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "base/ascii.h"

namespace fw::http {
namespace {

std::string percent_decode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_digit(s[i + 1]), lo = hex_digit(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += (plus_is_space && s[i] == '+') ? ' ' : s[i];
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool valid_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c <= ' ' || c >= 127 || std::strchr("()<>@,;:\\\"/[]?={}", c)) return false;
  return true;
}

}  // namespace

std::string serialize_head(const Response& r, size_t body_size, bool close, bool chunked) {
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", r.status, reason_phrase(r.status));
  if (!r.content_type.empty()) head += fmt::format("Content-Type: {}\r\n", r.content_type);
  for (const auto& [name, value] : r.headers) head += fmt::format("{}: {}\r\n", name, value);
  if (chunked)
    head += "Transfer-Encoding: chunked\r\n";
  else
    head += fmt::format("Content-Length: {}\r\n", body_size);
  if (close) head += "Connection: close\r\n";
  head += "\r\n";
  return head;
}

std::string chunk(std::string_view data) { return fmt::format("{:x}\r\n{}\r\n", data.size(), data); }

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 422: return "Unprocessable Entity";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
  }
  return "Unknown";
}

const std::string* Request::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (ascii_iequals(n, name)) return &v;
  return nullptr;
}

std::string Request::header_value(std::string_view name) const {
  const std::string* v = header(name);
  return v ? *v : std::string();
}

std::optional<std::string> Request::param(std::string_view name) const {
  std::string_view q = query;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view item = q.substr(0, amp);
    size_t eq = item.find('=');
    if (percent_decode(item.substr(0, eq), true) == name)
      return eq == std::string_view::npos ? std::string() : percent_decode(item.substr(eq + 1), true);
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

std::optional<HeadError> parse_request_head(std::string_view block, Request& req, Head& head) {
  size_t eol = block.find("\r\n");
  std::string_view line = block.substr(0, eol);
  size_t s1 = line.find(' ');
  size_t s2 = s1 == std::string_view::npos ? s1 : line.find(' ', s1 + 1);
  if (s2 == std::string_view::npos || line.find(' ', s2 + 1) != std::string_view::npos)
    return HeadError{400, "malformed request line"};
  std::string_view method = line.substr(0, s1);
  std::string_view target = line.substr(s1 + 1, s2 - s1 - 1);
  std::string_view version = line.substr(s2 + 1);
  if (!valid_token(method) || target.empty() || target[0] != '/')
    return HeadError{400, "malformed request line"};
  if (version != "HTTP/1.1" && version != "HTTP/1.0")
    return HeadError{505, "unsupported HTTP version"};
  req.method = std::string(method);
  size_t q = target.find('?');
  req.path = percent_decode(target.substr(0, q), false);
  if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
  head.head_only = method == "HEAD";
  std::string_view rest = eol == std::string_view::npos ? std::string_view() : block.substr(eol + 2);
  while (!rest.empty()) {
    size_t e = rest.find("\r\n");
    std::string_view h = rest.substr(0, e);
    rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
    size_t colon = h.find(':');
    if (colon == std::string_view::npos || !valid_token(h.substr(0, colon)) || req.headers.size() >= 100)
      return HeadError{400, "malformed header"};
    req.headers.emplace_back(std::string(h.substr(0, colon)), std::string(trim(h.substr(colon + 1))));
  }
  std::string connection = req.header_value("Connection");
  head.keep_alive = version == "HTTP/1.1" ? !ascii_iequals(connection, "close") : ascii_iequals(connection, "keep-alive");
  if (req.header("Transfer-Encoding"))
    return HeadError{501, "transfer codings are not supported"};
  head.body_size = 0;
  const std::string* length = nullptr;
  for (const auto& [n, v] : req.headers) {
    if (!ascii_iequals(n, "Content-Length")) continue;
    if (length && *length != v)
      return HeadError{400, "conflicting Content-Length"};
    length = &v;
  }
  if (length) {
    if (length->empty() || length->size() > 18 ||
        !std::all_of(length->begin(), length->end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
      return HeadError{400, "invalid Content-Length"};
    head.body_size = std::stoull(*length);
  }
  return std::nullopt;
}

}  // namespace fw::http
