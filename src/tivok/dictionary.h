#pragma once
// The limits the backend puts on the user's dictionary and languages, whatever the interface sent.
#include <string>
#include <string_view>
#include <vector>

#include "settings/records.h"

namespace tivok {

// Triggers trimmed and cut to 60 characters, texts cut to 4000; empty rows dropped; at most 200.
std::vector<Snippet> normalize_snippets(const std::vector<Snippet>& snippets);
// `from` with white space collapsed, cut to 60 characters; `to` trimmed, cut to 120; empty, identity
// and case-insensitive duplicate rows dropped (the first wins); at most 500.
std::vector<Replacement> normalize_replacements(const std::vector<Replacement>& replacements);
// Trimmed, lower-cased codes of 2 or 3 letters a-z, without repeats, at most 3.
std::vector<std::string> normalize_my_languages(const std::vector<std::string>& codes);
// Empty, or one of the offered output language codes (exact spelling).
bool is_output_language(std::string_view code);
// True when a binding uses the Fn key.
bool bindings_use_fn(const std::vector<std::string>& current_bindings);

}  // namespace tivok
