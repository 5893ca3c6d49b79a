#pragma once
// Reads number words (English, German, French, Spanish) as the numbers they may mean, splits
// digit sequences into comparable pieces and measures text without number words.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tivok::formatter::numwords {

enum class TokenKind { Number, Hundred, Multiplier, Half, Quarter, And };

struct NumberToken {
  TokenKind kind = TokenKind::Number;
  uint64_t value = 0;
  bool operator==(const NumberToken&) const = default;
};

enum class OrdinalLanguage { German, French, English };

// Every number text the words of a lower-cased text may mean.
std::set<std::string> word_number_set(std::string_view text, std::string_view language);
std::optional<NumberToken> classify_word(std::string_view word, std::string_view language);
void expand_tokens(const std::vector<NumberToken>& run, std::string_view language, std::set<std::string>& out);
std::optional<uint64_t> parse_german_compound(std::string_view word);
std::optional<uint64_t> german_unit(std::string_view word);
std::optional<NumberToken> english_word(std::string_view word);
std::string strip_ordinal_suffix(std::string_view word, OrdinalLanguage language);

// The pieces of every number written with digits, in order ("1,000" is one piece, "3:05" two).
std::vector<std::vector<std::string>> digit_groups(std::string_view text);
// Characters that are not white space once the spoken number words are removed.
size_t content_length(std::string_view text);
std::string replace_either_char(std::string_view text, char first, char second, std::string_view replacement);

}  // namespace tivok::formatter::numwords
