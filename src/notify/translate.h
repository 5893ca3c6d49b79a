#pragma once
// The backend's texts in the interface language, from the interface's own translation documents.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tivok {

using TextParams = std::vector<std::pair<std::string, std::string>>;

// The locales with a document, in lookup order, for an interface language such as "de_AT" or
// "zh-Hant": the exact one, Traditional Chinese, the language part, then "en".
std::vector<std::string> locale_candidates(std::string_view locale);

// The text at the dotted `key` for `locale` with its "{{name}}" placeholders filled; the key itself
// when no document has a text there.
std::string translate(std::string_view locale, std::string_view key, const TextParams& params = {});

// The plural category ("zero", "one", "two", "few", "many" or "other") of the whole number `n` in
// the language of `locale`, by the language's own cardinal rule.
std::string plural_category(std::string_view locale, uint64_t n);

// The counted text at `key`: the form "key_zero" for 0 when the document has one, else the form of
// the count's category, from the first document that has it, with "{{count}}" set to `count`.
std::string translate_count(std::string_view locale, std::string_view key, uint64_t count, TextParams params = {});

// Fills every "{{name}}" of the given parameters in one pass over `text`, so a value that holds a
// placeholder is left as it is. Placeholders without a parameter stay.
std::string fill_placeholders(std::string_view text, const TextParams& params);

}  // namespace tivok
