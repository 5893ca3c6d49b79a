#pragma once
// Italian, Dutch, Portuguese and Polish number words to digits, with thousands separators and
// percent phrases.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tivok::formatter::numbers_eu {

enum class EuNumberKind { Unit, Teen, Tens, HundredMultiplier, Hundreds, Thousand, Million, Connector };

struct EuWord {
  std::string_view word;
  EuNumberKind kind;
  uint64_t value;
};

struct EuToken {
  EuNumberKind kind;
  uint64_t value;
  bool operator==(const EuToken&) const = default;
};

// The table of a language ("it", "nl", "pt", "pl"); empty for any other code.
const std::vector<EuWord>& table_for(std::string_view language);

std::string convert_numbers(std::string_view text, std::string_view language);
// One segmentation of the whole string into table words, appended to `tokens`; false (and
// `tokens` untouched) when there is none.
bool segment(std::string_view s, const std::vector<EuWord>& table, std::vector<EuToken>& tokens);
// (valid, value) of a token sequence.
std::pair<bool, uint64_t> evaluate(const std::vector<EuToken>& tokens);

}  // namespace tivok::formatter::numbers_eu
