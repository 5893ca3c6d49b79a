/*
 * Finds a text by walking an ordered list of locales and taking the first document that has the
 * key, then fills its placeholders. Documents are parsed on first use and kept in one map shared
 * by all callers, so every lookup runs under one mutex. A counted text goes the same way with a
 * plural suffix on the key, and falls back to the plain lookup when no document has a fitting
 * form.
 */
#include "notify/translate.h"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "fw/assets.h"

fw::AssetTable tivok_locale_documents();

namespace tivok {
namespace {

using nlohmann::json;

// Every interface language has a document; the last five follow the first 33 in lookup order.
constexpr std::array<const char*, 38> kLocales = {
    "ar", "bg", "ca", "cs", "da", "de", "en", "es", "fr", "he", "hi", "id", "it", "ja", "ko", "ne", "nl", "pl", "pt",
    "ru", "sv", "tr", "uk", "vi", "zh", "zh-TW", "el", "fi", "hr", "hu", "nb", "ro", "sk", "et", "lv", "lt", "mt", "sl"};

// Parsed documents by locale; nullopt marks one that is missing or does not parse.
std::mutex cache_mu;
// Callers hold cache_mu. Entries are never erased, and a std::map keeps its elements in place on
// insert, so references to a document stay valid while others are added.
std::map<std::string, std::optional<json>>& cache() {
  static std::map<std::string, std::optional<json>> documents;
  return documents;
}

std::optional<json> parse_document(const fw::AssetTable& table, const std::string& locale) {
  const fw::AssetSlot* slot = fw::find_asset(table, "/" + locale + "/translation.json");
  if (!slot) return std::nullopt;
  auto text = fw::decode_asset(*slot);
  if (!text) return std::nullopt;
  // With exceptions off, a syntax error yields a discarded value, which the next line turns into
  // nullopt.
  json parsed = json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return parsed;
}

// The interface's document of `locale`, parsed the first time it is asked for.
const std::optional<json>& document_locked(const std::string& locale) {
  auto& documents = cache();
  auto it = documents.find(locale);
  if (it != documents.end()) return it->second;
  // A failed parse is stored as well, so a missing or broken document is tried only once.
  return documents.emplace(locale, parse_document(tivok_locale_documents(), locale)).first->second;
}

// Walks one object level per dotted segment: "notify.recap.title" goes through "notify" and
// "recap" to the string "title". A missing segment, or an end that is not a string, gives null.
// The pointer refers into the document itself.
const std::string* lookup(const json& doc, std::string_view key) {
  const json* at = &doc;
  size_t start = 0;
  for (;;) {
    const size_t dot = key.find('.', start);
    const std::string segment(key.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (!at->is_object()) return nullptr;
    auto it = at->find(segment);
    if (it == at->end()) return nullptr;
    at = &*it;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return at->is_string() ? at->get_ptr<const std::string*>() : nullptr;
}

bool within(uint64_t v, uint64_t lo, uint64_t hi) { return v >= lo && v <= hi; }

}  // namespace

// The order of the tests matters: exceptions on the last two digits must be ruled out before the
// last digit decides. The region is cut off first, so "pt-BR" follows the rule of "pt".
std::string plural_category(std::string_view locale, uint64_t n) {
  std::string lang = fw::ascii_lower(locale);
  lang = lang.substr(0, lang.find_first_of("-_"));
  const uint64_t n10 = n % 10, n100 = n % 100;
  // Zero is also divisible by a million; without the first test, 0 would become "many" in Spanish.
  const bool million = n != 0 && n % 1000000 == 0;
  if (lang == "ja" || lang == "ko" || lang == "zh" || lang == "vi" || lang == "id") return "other";
  if (lang == "ar") {
    if (n == 0) return "zero";
    if (n == 1) return "one";
    if (n == 2) return "two";
    if (within(n100, 3, 10)) return "few";
    if (within(n100, 11, 99)) return "many";
    return "other";
  }
  if (lang == "ru" || lang == "uk") {
    // 21 is "one" and 22 "few", but 11 and 12 are "many".
    if (n10 == 1 && n100 != 11) return "one";
    if (within(n10, 2, 4) && !within(n100, 12, 14)) return "few";
    return "many";
  }
  if (lang == "pl") {
    // Unlike Russian, this tests the whole number: 21 is "many", while 22 is still "few".
    if (n == 1) return "one";
    if (within(n10, 2, 4) && !within(n100, 12, 14)) return "few";
    return "many";
  }
  if (lang == "cs" || lang == "sk") return n == 1 ? "one" : within(n, 2, 4) ? "few" : "other";
  if (lang == "hr") {
    if (n10 == 1 && n100 != 11) return "one";
    if (within(n10, 2, 4) && !within(n100, 12, 14)) return "few";
    return "other";
  }
  if (lang == "lt") {
    // Takes out 11 to 19 first, so that 11 is not "one" and 12 not "few"; 21 and 22 are.
    if (within(n100, 11, 19)) return "other";
    if (n10 == 1) return "one";
    if (n10 >= 2) return "few";
    return "other";
  }
  if (lang == "lv") {
    // "zero" here is a category of its own, not just the number 0: 10, 11 and 20 belong to it too.
    if (n10 == 0 || within(n100, 11, 19)) return "zero";
    return n10 == 1 ? "one" : "other";
  }
  // 101 and 119 are "few" like 2, by their last two digits; 20 and 120 are "other".
  if (lang == "ro") return n == 1 ? "one" : (n == 0 || within(n100, 1, 19)) ? "few" : "other";
  if (lang == "sl") return n100 == 1 ? "one" : n100 == 2 ? "two" : within(n100, 3, 4) ? "few" : "other";
  if (lang == "mt") {
    if (n == 1) return "one";
    if (n == 2) return "two";
    if (n == 0 || within(n100, 3, 10)) return "few";
    if (within(n100, 11, 19)) return "many";
    return "other";
  }
  if (lang == "he") return n == 1 ? "one" : n == 2 ? "two" : "other";
  if (lang == "fr" || lang == "pt") return n <= 1 ? "one" : million ? "many" : "other";
  if (lang == "es" || lang == "it" || lang == "ca") return n == 1 ? "one" : million ? "many" : "other";
  if (lang == "hi") return n <= 1 ? "one" : "other";
  return n == 1 ? "one" : "other";
}

// "de_AT" gives "de", "en"; "zh-Hant" gives "zh-TW", "zh", "en". A name may come twice, as for
// plain "de", which only repeats a lookup in a cached document.
std::vector<std::string> locale_candidates(std::string_view locale) {
  std::string norm = fw::ascii_lower(locale);
  std::replace(norm.begin(), norm.end(), '_', '-');
  const std::string part = norm.substr(0, norm.find('-'));
  const bool traditional = norm.rfind("zh", 0) == 0 && (norm.find("hant") != std::string::npos ||
                                                         norm.find("tw") != std::string::npos ||
                                                         norm.find("hk") != std::string::npos ||
                                                         norm.find("mo") != std::string::npos);
  std::vector<std::string> out;
  for (const char* name : kLocales) {
    if (fw::ascii_lower(name) == norm) out.emplace_back(name);
    else if (traditional && std::string_view(name) == "zh-TW") out.emplace_back(name);
  }
  for (const char* name : kLocales)
    if (name == part) out.emplace_back(name);
  out.emplace_back("en");
  return out;
}

// An unknown name gives up just one brace: in "{{{name}}" the first try reads "{name", the brace
// is kept, and the second try finds "name". An opening without a closing pair ends the loop, and
// the rest is copied as it stands.
std::string fill_placeholders(std::string_view text, const TextParams& params) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    const size_t open = text.find("{{", i);
    if (open == std::string_view::npos) break;
    const size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) break;
    const std::string_view name = text.substr(open + 2, close - open - 2);
    auto it = std::find_if(params.begin(), params.end(), [&](const auto& p) { return p.first == name; });
    out.append(text.substr(i, open - i));
    if (it != params.end()) {
      out += it->second;
      i = close + 2;
    } else {
      out += '{';  // not a known placeholder: keep the brace, look again from the next one
      i = open + 1;
    }
  }
  out.append(text.substr(i));
  return out;
}

std::string translate(std::string_view locale, std::string_view key, const TextParams& params) {
  const auto candidates = locale_candidates(locale);
  std::lock_guard lock(cache_mu);
  // The fallback is per key, so a document that lacks one text still serves its others.
  for (const auto& candidate : candidates) {
    const auto& doc = document_locked(candidate);
    if (!doc) continue;
    if (const std::string* text = lookup(*doc, key)) return fill_placeholders(*text, params);
  }
  return std::string(key);
}

std::string translate_count(std::string_view locale, std::string_view key, uint64_t count, TextParams params) {
  // Added last, and the first match wins when filling, so a "count" passed by the caller takes
  // precedence.
  params.emplace_back("count", std::to_string(count));
  const auto candidates = locale_candidates(locale);
  {
    // The lock must end with this block: translate() below takes the same mutex, which is not
    // recursive.
    std::lock_guard lock(cache_mu);
    for (const auto& candidate : candidates) {
      const auto& doc = document_locked(candidate);
      if (!doc) continue;
      std::vector<std::string> forms;
      if (count == 0) forms.push_back(std::string(key) + "_zero");
      // The category follows the document being tried, not the requested locale: 21 looks for
      // "_one" in the Russian document but for "_other" in the English one.
      forms.push_back(std::string(key) + "_" + plural_category(candidate, count));
      for (const auto& form : forms)
        if (const std::string* text = lookup(*doc, form)) return fill_placeholders(*text, params);
    }
  }
  return translate(locale, key, params);
}

}  // namespace tivok
