/*
 * Rewrites running text with spoken ordinals as a numbered list. format_ordinal_list looks for a
 * language's markers one after the other, takes the text between them as items, cleans these and
 * joins introduction, list and remaining text. When a condition fails on the way, the input comes
 * back unchanged, so no half-built list is returned.
 */
#include "formatter/ordinals.h"

#include <array>
#include <optional>
#include <vector>

#include "formatter/pattern.h"
#include "formatter/strings.h"
#include "formatter/text.h"

namespace tivok::formatter::ordinals {
namespace {

using Markers = std::array<Pattern, 5>;

// The four sets are built together on the first call, whatever the language. The returned pointer
// refers to a static, so the caller must not free it.
const Markers* markers_for(std::string_view language) {
  static const Markers it = {
      Pattern(R"((?i)\b(?:in primo luogo|per prima cosa|primo|prima cosa)\b)"),
      Pattern(R"((?i)\b(?:in secondo luogo|per seconda cosa|secondo|seconda cosa)\b)"),
      Pattern(R"((?i)\b(?:in terzo luogo|per terza cosa|terzo|terza cosa)\b)"),
      Pattern(R"((?i)\b(?:in quarto luogo|quarto|quarta cosa)\b)"),
      Pattern(R"((?i)\b(?:in quinto luogo|quinto|quinta cosa)\b)")};
  static const Markers nl = {
      Pattern(R"((?i)\b(?:ten eerste|als eerste|eerste|eerst)\b)"),
      Pattern(R"((?i)\b(?:ten tweede|als tweede|tweede|vervolgens|daarna|dan)\b)"),
      Pattern(R"((?i)\b(?:ten derde|als derde|derde|tot slot|ten slotte|en dan)\b)"),
      Pattern(R"((?i)\b(?:ten vierde|als vierde|vierde)\b)"),
      Pattern(R"((?i)\b(?:ten vijfde|als vijfde|vijfde)\b)")};
  static const Markers pt = {
      Pattern(R"((?i)\b(?:em primeiro lugar|primeiro|primeira)\b)"),
      Pattern(R"((?i)\b(?:em segundo lugar|segundo|segunda)\b)"),
      Pattern(R"((?i)\b(?:em terceiro lugar|terceiro|terceira)\b)"),
      Pattern(R"((?i)\b(?:em quarto lugar|quarto|quarta)\b)"),
      Pattern(R"((?i)\b(?:em quinto lugar|quinto|quinta)\b)")};
  static const Markers pl = {Pattern(R"((?i)\bpo pierwsze\b)"), Pattern(R"((?i)\bpo drugie\b)"),
                             Pattern(R"((?i)\bpo trzecie\b)"), Pattern(R"((?i)\bpo czwarte\b)"),
                             Pattern(R"((?i)\bpo piąte\b)")};
  if (language == "it") return &it;
  if (language == "nl") return &nl;
  if (language == "pt") return &pt;
  if (language == "pl") return &pl;
  return nullptr;
}

// The connector needs a space, comma or semicolon before it: "casa, e" is cut to "casa", while the
// last letter of "pane" stays.
const Pattern& item_tail_re() {
  static const Pattern p(R"((?i)(?:[\s,;]+(?:e|en|i|oraz|and))?[\s,;]*$)");
  return p;
}

std::string_view strip_leading(std::string_view s, std::string_view chars) {
  size_t i = 0;
  while (i < s.size() && chars.find(s[i]) != std::string_view::npos) ++i;
  return s.substr(i);
}

std::string_view strip_trailing(std::string_view s, std::string_view chars) {
  size_t e = s.size();
  while (e > 0 && chars.find(s[e - 1]) != std::string_view::npos) --e;
  return s.substr(0, e);
}

std::string clean_item(std::string_view piece) {
  std::string t(strings::trim(piece));
  t = item_tail_re().replace_first(t, "");
  std::string_view v = strings::trim(t);
  v = strings::trim(strip_leading(v, ",:;"));
  return strings::upper_first(v);
}

// The first ".", "!" or "?" at or after `from` that is last or followed by white space.
std::optional<size_t> sentence_end(std::string_view text, size_t from) {
  for (size_t i = from; i < text.size(); ++i) {
    char c = text[i];
    if (c != '.' && c != '!' && c != '?') continue;
    if (i + 1 == text.size()) return i;
    size_t len = 0;
    // The dot in "3.5" is passed over because no white space follows it.
    if (text::is_whitespace(strings::decode_at(text, i + 1, &len))) return i;
  }
  return std::nullopt;
}

}  // namespace

std::string format_ordinal_list(std::string_view text, std::string_view language) {
  const Markers* markers = markers_for(language);
  if (markers == nullptr || text.find("\n1. ") != std::string_view::npos) return std::string(text);

  std::vector<std::pair<size_t, size_t>> found;
  size_t from = 0;
  for (const Pattern& marker : *markers) {
    // Searching from the end of the previous match enforces the order, and the first gap ends the
    // search. It also lets Dutch "dan" be the second marker and a later "en dan" the third.
    auto m = marker.find(text, from);
    if (!m) break;
    found.emplace_back(m->begin(), m->end());
    from = m->end();
  }
  // With fewer than three markers, such as "primo" and "secondo" alone, the text is not treated as
  // a list.
  if (found.size() < 3) return std::string(text);

  std::string_view intro = strings::trim(text.substr(0, found.front().first));
  // A colon is cut here because the output adds its own.
  intro = strings::trim(strip_trailing(intro, " ,-:"));

  // The search starts after the last marker, so a full stop inside an earlier item does not end
  // the list. Without a sentence end the last item runs to the end of the text.
  const std::optional<size_t> end = sentence_end(text, found.back().second);
  const size_t last_end = end ? *end : text.size();
  std::vector<std::string> items;
  for (size_t k = 0; k < found.size(); ++k) {
    size_t b = found[k].second;
    size_t e = k + 1 < found.size() ? found[k + 1].first : last_end;
    std::string item = clean_item(text.substr(b, e - b));
    // One marker with no content behind it gives up the whole list.
    if (item.empty()) return std::string(text);
    items.push_back(std::move(item));
  }
  std::string rest;
  // `end` points at the closing mark itself, which is removed so that the remaining paragraph
  // starts with its text.
  if (end) rest = strings::trim(strip_leading(text.substr(*end), ".!?"));

  std::string out;
  if (!intro.empty()) {
    out.append(intro);
    out += ":\n";
  }
  for (size_t k = 0; k < items.size(); ++k) {
    if (k > 0) out += "\n";
    out += std::to_string(k + 1) + ". " + items[k];
  }
  if (!rest.empty()) out += "\n\n" + rest;
  return out;
}

}  // namespace tivok::formatter::ordinals
