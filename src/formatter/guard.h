#pragma once
// Checks a model's rewrite of a dictation against the rules text and lists what looks wrong.
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace tivok::formatter::guard {

struct GuardVerdict {
  std::vector<std::string> notes;
  bool ok = true;
};

GuardVerdict check_rewrite(std::string_view rules_text, std::string_view rewrite, std::string_view language);
size_t count_negations(std::string_view text, std::string_view language);
// Every number written with digits, "," read as ".".
std::unordered_set<std::string> digit_numbers(std::string_view text);
// Lower-cased words (letters, digits and apostrophes) for the light word check.
std::vector<std::string> word_list(std::string_view text);

}  // namespace tivok::formatter::guard
