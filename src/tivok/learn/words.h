#pragma once
// The word rules of learning from corrections: normalised forms, the edit a user made to a pasted
// text, and whether the wanted word is worth a dictionary entry.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/records.h"

namespace tivok::learn {

// Leading and trailing characters that are neither letters, digits nor an apostrophe removed,
// then lower-cased.
std::string normalize_word(std::string_view word);
std::vector<std::string> normalized_words(std::string_view text);
// Leading and trailing characters that are not letters or digits removed (apostrophes too).
std::string trim_to_alphanumeric(std::string_view text);
// Levenshtein distance over characters.
size_t edit_distance(std::string_view a, std::string_view b);
bool is_learnable(std::string_view wanted);

// The one- or two-word replacement the field text shows against the pasted text, judged; nothing
// when the field holds no such edit.
std::optional<LearnSuggestion> find_correction(std::string_view pasted, std::string_view field);

}  // namespace tivok::learn

namespace tivok::watch {

// Whether a wanted word sounds like, or is one edit from, an everyday or number word.
bool near_common_word(std::string_view wanted);
bool is_near_miss(std::string_view key, std::string_view word);

}  // namespace tivok::watch
