#include "commands/dictionary_commands.h"

#include <algorithm>
#include <set>
#include <string_view>

#include "formatter/text.h"
#include "settings/store.h"

namespace tivok {
namespace {

using Mode = fw::CommandRegistry::Mode;
using fw::CommandCall;
using fw::CommandValue;
using fw::Result;
using nlohmann::json;
using text::to_lower_full;
using text::to_u32;
using text::to_utf8;

constexpr size_t kFromMax = 60;
constexpr size_t kToMax = 120;
constexpr size_t kRowsMax = 500;
constexpr size_t kDeclinedMax = 200;

bool is_space(char32_t c) { return c == U' ' || (c >= U'\t' && c <= U'\r') || c == 0x85 || c == 0xA0 || c == 0x3000 || (c >= 0x2000 && c <= 0x200A); }

std::string first_chars(const std::u32string& text, size_t n) { return to_utf8(std::u32string_view(text).substr(0, n)); }

std::u32string joined_words(std::string_view utf8) {
  std::u32string out;
  bool gap = false;
  for (char32_t c : to_u32(utf8)) {
    if (is_space(c)) {
      gap = !out.empty();
      continue;
    }
    if (gap) out += U' ';
    gap = false;
    out += c;
  }
  return out;
}

std::u32string trimmed(std::string_view utf8) {
  std::u32string t = to_u32(utf8);
  size_t b = 0, e = t.size();
  while (b < e && is_space(t[b])) ++b;
  while (e > b && is_space(t[e - 1])) --e;
  return t.substr(b, e - b);
}

bool is_blank(const std::string& s) { return trimmed(s).empty(); }

constexpr std::string_view kCommonWords[] = {
    // English function words
    "a", "an", "the", "and", "or", "but", "if", "of", "to", "in", "on", "at", "by", "for", "with", "from", "as", "is",
    "are", "was", "were", "be", "been", "am", "do", "does", "did", "it", "its", "it's", "i", "me", "my", "we", "us",
    "our", "you", "your", "he", "him", "his", "she", "her", "they", "them", "their", "there", "then", "than", "that",
    "this", "these", "those", "so", "not", "no", "yes", "up", "out", "off", "into", "onto", "over", "can", "will",
    "would", "should", "could", "has", "have", "had", "what", "which", "who", "whom", "when", "where", "why", "how",
    "all", "any", "some", "too", "very", "just", "also", "here", "now", "oh", "ok", "okay",
    // English number words
    "zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten", "eleven", "twelve",
    "thirteen", "fourteen", "fifteen", "sixteen", "seventeen", "eighteen", "nineteen", "twenty", "thirty", "forty",
    "fifty", "sixty", "seventy", "eighty", "ninety", "hundred", "thousand", "million", "billion", "first", "second",
    "third", "half",
    // German number words
    "null", "eins", "ein", "eine", "zwei", "drei", "vier", "fünf", "sechs", "sieben", "acht", "neun", "zehn", "elf",
    "zwölf", "dreizehn", "vierzehn", "fünfzehn", "sechzehn", "siebzehn", "achtzehn", "neunzehn", "zwanzig",
    "dreißig", "vierzig", "fünfzig", "sechzig", "siebzig", "achtzig", "neunzig", "hundert", "tausend", "million",
    "milliarde",
};

}  // namespace

std::vector<Replacement> clean_replacements(const std::vector<Replacement>& rows) {
  std::vector<Replacement> kept;
  std::set<std::string> seen;
  for (const Replacement& r : rows) {
    if (kept.size() == kRowsMax) break;
    Replacement clean{first_chars(joined_words(r.from), kFromMax), first_chars(trimmed(r.to), kToMax)};
    if (clean.from.empty() || clean.to.empty() || clean.from == clean.to) continue;
    if (!seen.insert(to_lower_full(clean.from)).second) continue;
    kept.push_back(std::move(clean));
  }
  return kept;
}

bool is_common_word(const std::string& word) {
  const std::string lower = to_lower_full(to_utf8(trimmed(word)));
  return std::find(std::begin(kCommonWords), std::end(kCommonWords), lower) != std::end(kCommonWords);
}

void register_dictionary_commands(fw::App& app) {
  auto& c = app.commands();
  c.add("update_replacements", Mode::Sync, [](CommandCall& call) -> Result<CommandValue> {
    const auto rows = clean_replacements(call.arg<std::vector<Replacement>>("replacements"));
    FW_TRY(settings_backend(&call.app()).update([&](AppSettings& s) { s.replacements = rows; }));
    return json(nullptr);
  });
  c.add("update_learn_corrections", Mode::Sync, [](CommandCall& call) -> Result<CommandValue> {
    const bool enabled = call.arg<bool>("enabled");
    FW_TRY(settings_backend(&call.app()).update([&](AppSettings& s) { s.learn_corrections = enabled; }));
    return json(nullptr);
  });
  c.add("answer_learn_suggestion", Mode::Sync, [](CommandCall& call) -> Result<CommandValue> {
    const auto wanted = call.arg<std::string>("wanted");
    const bool add = call.arg<bool>("add");
    std::string answer;
    FW_TRY(settings_backend(&call.app()).update([&](AppSettings& s) {
      auto& pending = s.learn_suggestions;
      auto it = std::find_if(pending.begin(), pending.end(), [&](const LearnSuggestion& l) { return l.wanted == wanted; });
      const bool found = it != pending.end();
      const std::string heard = found ? it->heard : std::string();
      std::erase_if(pending, [&](const LearnSuggestion& l) { return l.wanted == wanted; });
      if (!add) {
        std::erase(s.learn_declined, wanted);
        s.learn_declined.push_back(wanted);
        if (s.learn_declined.size() > kDeclinedMax)
          s.learn_declined.erase(s.learn_declined.begin(), s.learn_declined.end() - kDeclinedMax);
        answer = "declined";
        return;
      }
      if (!found) {
        answer = "gone";
        return;
      }
      const auto same = [](const std::string& a, const std::string& b) { return to_lower_full(a) == to_lower_full(b); };
      if (is_common_word(wanted) && !is_blank(heard)) {
        answer = "exact";
        auto rows = s.replacements;
        rows.push_back({heard, wanted});
        s.replacements = clean_replacements(rows);
        return;
      }
      answer = "added";
      if (std::none_of(s.custom_words.begin(), s.custom_words.end(), [&](const std::string& w) { return same(w, wanted); }))
        s.custom_words.push_back(wanted);
    }));
    call.app().emit("learn-suggestions-changed", nullptr);
    return json(answer);
  });
}

}  // namespace tivok
