/*
 * Matches a whole dictation against stored triggers and prepares a snippet's text for pasting.
 * Dictation and triggers both pass through normalize_phrase, so case, punctuation and spacing make
 * no difference to the comparison. The first match in list order wins.
 */
#include "formatter/snippets.h"

#include "formatter/richtext.h"
#include "formatter/text.h"

namespace tivok::snippets {

std::string normalize_phrase(std::string_view input) {
  const std::u32string lower = text::to_u32(text::to_lower_full(input));
  std::u32string spaced;
  for (char32_t c : lower) spaced.push_back(text::is_alnum(c) || c == '\'' ? c : U' ');
  std::string out;
  for (auto piece : text::split_whitespace(spaced)) {
    if (!out.empty()) out.push_back(' ');
    out += text::to_utf8(piece);
  }
  return out;
}

std::optional<std::string> expand_snippet(std::string_view dictated, const std::vector<Snippet>& snippets) {
  const std::string u = normalize_phrase(dictated);
  if (u.empty()) return std::nullopt;
  std::optional<std::string> rest;
  for (std::string_view word : {"insert", "paste", "type", "add", "snippet", "expand"}) {
    // One command word at most is removed, and only with something after it: "insert signature"
    // leaves "signature", a bare "insert" leaves `rest` empty.
    if (u.size() > word.size() + 1 && u.starts_with(word) && u[word.size()] == ' ') {
      rest = u.substr(word.size() + 1);
      break;
    }
  }
  for (const Snippet& s : snippets) {
    if (s.text.empty()) continue;
    const std::string t = normalize_phrase(s.trigger);
    if (t.empty()) continue;
    // The full phrase is compared too, so a trigger that itself starts with "add" or "type" still
    // matches.
    if (u == t || (rest && *rest == t)) return s.text;
  }
  return std::nullopt;
}

SnippetPaste render_for_paste(const std::string& snippet_text) {
  if (!richtext::has_markdown(snippet_text)) return {snippet_text, std::nullopt};
  return {richtext::markdown_to_plain(snippet_text), richtext::markdown_to_html(snippet_text)};
}

}  // namespace tivok::snippets
