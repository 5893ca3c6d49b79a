#pragma once
// Reading request heads and writing response heads for the HTTP server.
#include <optional>
#include <string>
#include <string_view>

#include "http_server.h"

namespace fw::http {

struct Head {
  bool keep_alive = true;
  bool head_only = false;  // a HEAD request: the answer has no body
  size_t body_size = 0;
};

struct HeadError {
  int status;
  const char* text;
};

// Parses the request line and the headers (the block before the empty line) into `req`. Only
// bodies with a Content-Length are taken; transfer codings are refused.
std::optional<HeadError> parse_request_head(std::string_view block, Request& req, Head& head);

std::string serialize_head(const Response& r, size_t body_size, bool close, bool chunked);
// One chunk of a chunked body.
std::string chunk(std::string_view data);

}  // namespace fw::http
