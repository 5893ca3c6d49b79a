/*
 * Names the language of a text by combining the CLD2 detector with counts of letters by script.
 * formatting_language has to return a code, so it takes the user's selection if the rules know it,
 * then the share of Devanagari, then the detector's top guess, and falls back to English.
 * detect_language prefers no answer to a weak one: it wants eight letters and then either a share
 * of at least half or mostly Cyrillic text.
 */
#include "formatter/language_detect.h"

#include <cld2/public/compact_lang_det.h>

#include <algorithm>

#include "base/ascii.h"
#include "formatter/strings.h"
#include "formatter/text.h"

namespace tivok::formatter {
namespace {

struct Detection {
  CLD2::Language top[3];
  int percent[3];
};

// The detector expects UTF-8, and the size has to fit an int. The argument true marks the input as
// plain text, not HTML. The byte count and the reliability flag are outputs the call requires, but
// they are dropped here.
Detection run_detector(std::string_view text) {
  Detection d{};
  int text_bytes = 0;
  bool reliable = false;
  CLD2::ExtDetectLanguageSummary(text.data(), static_cast<int>(text.size()), true, d.top, d.percent, &text_bytes,
                                 &reliable);
  return d;
}

std::optional<std::string> iso_code(CLD2::Language l) {
  if (l == CLD2::UNKNOWN_LANGUAGE) return std::nullopt;
  // Both Chinese variants share one code. Other codes must be two lower-case letters, so a
  // three-letter one such as "ceb" gives nothing.
  if (l == CLD2::CHINESE || l == CLD2::CHINESE_T) return std::string("zh");
  std::string code = CLD2::LanguageCode(l);
  if (code.size() != 2 || !std::all_of(code.begin(), code.end(), [](char c) { return c >= 'a' && c <= 'z'; }))
    return std::nullopt;
  return code;
}

bool mostly_cyrillic(std::string_view text) {
  size_t letters = 0, cyrillic = 0;
  for (char32_t c : text::to_u32(text)) {
    if (!text::is_alpha(c)) continue;
    ++letters;
    if (c >= 0x0400 && c <= 0x052F) ++cyrillic;
  }
  // A strict majority: four Cyrillic letters out of eight are not enough, and a text without
  // letters fails.
  return letters > 0 && cyrillic * 2 > letters;
}

}  // namespace

size_t count_letters(std::string_view text) {
  size_t n = 0;
  // Setting bit 0x20 folds ASCII upper case onto lower case, so one range test covers both.
  for (char32_t c : text::to_u32(text))
    if (c < 0x80 ? ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') : (c >= 0xAA && text::is_alpha(c))) ++n;
  return n;
}

std::string formatting_language(std::string_view selected_language, std::string_view text) {
  const std::string selected = fw::ascii_lower(primary_language_subtag(selected_language));
  for (std::string_view code : {"en", "de", "fr", "es", "hi", "it", "nl", "pt", "pl"})
    if (selected == code) return selected;
  if (text.empty()) return "en";
  size_t devanagari = 0;
  for (char32_t c : text::to_u32(text))
    if (c >= 0x0900 && c <= 0x097F) ++devanagari;
  const size_t letters = count_letters(text);
  // Without the first condition, a text such as "123" would satisfy 0 >= 0 and be taken for Hindi.
  if (letters >= 1 && devanagari * 2 >= letters) return "hi";
  const Detection d = run_detector(text);
  switch (d.top[0]) {
    case CLD2::SPANISH: return "es";
    case CLD2::PORTUGUESE: return "pt";
    case CLD2::ITALIAN: return "it";
    case CLD2::FRENCH: return "fr";
    case CLD2::GERMAN: return "de";
    case CLD2::HINDI: return "hi";
    case CLD2::POLISH: return "pl";
    case CLD2::DUTCH: return "nl";
    default: return "en";
  }
}

std::optional<std::string> detect_language(std::string_view text, const std::vector<std::string>& user_languages) {
  if (count_letters(text) < 8) return std::nullopt;
  const Detection d = run_detector(text);
  if (d.top[0] == CLD2::UNKNOWN_LANGUAGE) return std::nullopt;
  if (d.percent[0] >= 50) return iso_code(d.top[0]);
  if (!mostly_cyrillic(text)) return std::nullopt;
  std::vector<CLD2::Language> allowed;
  for (const std::string& tag : user_languages) {
    const std::string p = fw::ascii_lower(primary_language_subtag(tag));
    if (p == "ru") allowed.push_back(CLD2::RUSSIAN);
    if (p == "uk") allowed.push_back(CLD2::UKRAINIAN);
    if (p == "bg") allowed.push_back(CLD2::BULGARIAN);
  }
  if (allowed.empty()) allowed = {CLD2::RUSSIAN, CLD2::UKRAINIAN};
  // Restricted to those languages: the best-ranked of them among the detector's three.
  for (int i = 0; i < 3; ++i)
    if (std::find(allowed.begin(), allowed.end(), d.top[i]) != allowed.end()) return iso_code(d.top[i]);
  return std::nullopt;
}

}  // namespace tivok::formatter
