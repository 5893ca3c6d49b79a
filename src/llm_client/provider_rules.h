#pragma once
// Where a language-model provider's API key may go. Any base address is stored and used (a
// local-network server over plain http among them); the key itself travels only over https or to
// this machine's loopback interface.
#include <string>
#include <string_view>

namespace tivok::llm {

// True when an API key may be sent to `url`: https, or http to this machine's loopback address.
bool api_key_may_travel(std::string_view url);

// The key to send with a request to `url`: `key`, or nothing when it may not travel there. The
// first time a key is held back for an address, a warning says so.
std::string api_key_for_request(const std::string& provider_id, std::string_view url, const std::string& key);

}  // namespace tivok::llm
