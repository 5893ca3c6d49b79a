#pragma once
// The HTTP GET that the update manifest and the update's download share: the addresses allowed
// (https, or http on 127.0.0.1 for a run on this machine alone), redirects to https only, and the
// limits for a peer that stalls.
#include <curl/curl.h>

#include <string>

namespace fw {

bool update_address_allowed(const std::string& url);

// True when `url` parses as http (or https) to the host 127.0.0.1, whatever its port; user
// information, other spellings of the host and anything that does not parse are not.
bool loopback_http_address(const std::string& url);

// Sets `url`, the body's sink and the shared limits on `curl`; a stall of `stall_seconds` ends it.
void configure_update_get(CURL* curl, const std::string& url, curl_write_callback sink, void* user, long stall_seconds);

}  // namespace fw
