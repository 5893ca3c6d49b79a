#pragma once
// Snippets: stored texts that a spoken trigger ("insert signature") expands into.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/records.h"

namespace tivok::snippets {

// Lower case, every character but letters, digits and "'" made a space, single spaces.
std::string normalize_phrase(std::string_view text);

// The text of the first snippet whose trigger the dictation names, with or without a command word.
std::optional<std::string> expand_snippet(std::string_view dictated, const std::vector<Snippet>& snippets);

// What a matched snippet pastes: the plain rendering and its HTML when the text holds Markdown,
// otherwise the text as stored and no HTML.
struct SnippetPaste {
  std::string text;
  std::optional<std::string> html;
};
SnippetPaste render_for_paste(const std::string& snippet_text);

}  // namespace tivok::snippets
