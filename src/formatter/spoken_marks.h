#pragma once
// Per-language tables of spoken punctuation and the full-stop word with its noun contexts.
#include <string_view>
#include <vector>

namespace tivok::formatter::rules {

struct SpokenMark {
  std::string_view words;  // alternatives separated by "|", used inside a pattern as they stand
  std::string_view mark;
};

struct FullStopWord {
  std::string_view word;                     // empty: the language has no such rule
  std::string_view of_pattern;               // a following complement that keeps the word
  std::vector<std::string_view> keep_after;  // preceding words after which the word is a noun
};

// The table of a language code; codes without a table of their own get the English one.
const std::vector<SpokenMark>& spoken_marks(std::string_view language);
const FullStopWord& full_stop_word(std::string_view language);

}  // namespace tivok::formatter::rules
