#pragma once
// Spoken web and e-mail addresses ("example dot com slash docs", "anna at example dot org")
// written as addresses.
#include <string>
#include <string_view>

namespace tivok::formatter::urls {

// The text with spoken addresses written out; a dictation that is only an address loses the
// sentence mark behind it.
std::string apply_spoken_urls(std::string_view text);
// The four address passes (spoken dots, dotted words, spoken slashes, spoken at-signs), in order.
std::string convert_spoken_urls(std::string_view text);
// One of the eight domains that are always accepted ("com", "org", ...).
bool is_common_tld(std::string_view tld);
// One of the further domains accepted outside the dotted-words pass ("net", "de", ...).
bool is_known_tld(std::string_view tld);

}  // namespace tivok::formatter::urls
