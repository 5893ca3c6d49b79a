/*
 * Finishes a formatter run: spoken addresses are converted, then emoji names, and the text is
 * packed into an outcome with its timing and notes. The emoji step walks the words and, at "emoji"
 * or "emojis", looks back over the words already written for a known name. Only the final text is
 * changed; the model's rewrite is passed on as it came.
 */
#include "formatter/emoji.h"

#include <utility>

#include "formatter/text.h"
#include "formatter/urls.h"

namespace tivok::formatter::emoji {
namespace {

constexpr std::pair<std::string_view, std::string_view> kNames[] = {
#include "formatter/emoji_names.inc"
};

bool keeps(char32_t c) { return c == '\'' || text::is_alnum(c); }

bool ends_with_mark(std::string_view token) {
  return !token.empty() && std::string_view(",.:;!?").find(token.back()) != std::string_view::npos;
}

// What follows the token's last letter or digit.
std::string trailing_punctuation(std::string_view token) {
  const std::u32string t = text::to_u32(token);
  size_t e = t.size();
  while (e > 0 && !text::is_alnum(t[e - 1])) --e;
  return text::to_utf8(std::u32string_view(t).substr(e));
}

}  // namespace

const std::unordered_map<std::string_view, std::string_view>& emoji_names() {
  static const auto* map = [] {
    // Built once and not freed, so the reference stays valid until the process ends. The keys view
    // the constant table, and for a duplicate name the first entry wins.
    auto* m = new std::unordered_map<std::string_view, std::string_view>();
    m->reserve(std::size(kNames));
    for (auto [name, emoji] : kNames) m->emplace(name, emoji);
    return m;
  }();
  return *map;
}

// "Don't!" becomes "dont"; marks inside a word, such as a hyphen, stay.
std::string normalize_token(std::string_view token) {
  const std::u32string t = text::to_u32(token);
  size_t b = 0, e = t.size();
  while (b < e && !keeps(t[b])) ++b;
  while (e > b && !keeps(t[e - 1])) --e;
  std::string lower = text::to_lower_full(text::to_utf8(std::u32string_view(t).substr(b, e - b)));
  std::erase(lower, '\'');
  return lower;
}

std::string replace_emoji_names(std::string_view input) {
  // This early return also keeps the original whitespace; past it, words are rejoined with single
  // spaces.
  if (text::to_lower_full(input).find("emoji") == std::string::npos) return std::string(input);
  const auto& names = emoji_names();
  std::vector<std::string> out;
  const std::u32string wide = text::to_u32(input);
  for (auto w : text::split_whitespace(wide)) {
    std::string token = text::to_utf8(w);
    const std::string norm = normalize_token(token);
    bool replaced = false;
    if ((norm == "emoji" || norm == "emojis") && !out.empty()) {
      // Longest name first, up to four words, so that "thumbs up" is tried before "up".
      for (size_t n = std::min<size_t>(4, out.size()); n >= 1 && !replaced; --n) {
        const size_t first = out.size() - n;
        bool broken = false;
        // A mark inside the name rules it out, but the last word may carry one: "thumbs up, emoji"
        // still matches.
        for (size_t k = first; k + 1 < out.size(); ++k) broken = broken || ends_with_mark(out[k]);
        if (broken) continue;
        std::string name;
        for (size_t k = first; k < out.size(); ++k) {
          if (!name.empty()) name.push_back(' ');
          name += normalize_token(out[k]);
        }
        auto it = names.find(name);
        if (it == names.end()) continue;
        out.resize(first);
        // Punctuation after the word "emoji" moves to the emoji itself.
        out.push_back(std::string(it->second) + trailing_punctuation(token));
        replaced = true;
      }
    }
    if (!replaced) out.push_back(std::move(token));
  }
  std::string joined;
  for (const std::string& t : out) {
    if (!joined.empty()) joined.push_back(' ');
    joined += t;
  }
  return joined;
}

FormatOutcome apply_emoji(std::chrono::steady_clock::time_point started, const char* backend_label,
                          std::optional<std::string> rewrite, std::string_view final_text,
                          std::vector<std::string> notes) {
  FormatOutcome outcome;
  outcome.final_text = replace_emoji_names(urls::apply_spoken_urls(final_text));
  const auto now = std::chrono::steady_clock::now();
  // A negative difference would wrap to a huge unsigned number, so it is reported as 0.
  outcome.elapsed_ms =
      now < started ? 0 : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - started).count());
  outcome.backend_label = backend_label;
  outcome.rewrite = std::move(rewrite);
  outcome.notes = std::move(notes);
  return outcome;
}

}  // namespace tivok::formatter::emoji
