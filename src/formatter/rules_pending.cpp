// Steps whose passes are not built yet: each returns its text unchanged until its module lands.
#include "formatter/rules.h"
#include "formatter/rules_steps.h"

namespace tivok::formatter::rules {

std::string format_named_list(std::string_view text) { return std::string(text); }

namespace steps {
std::string format_ordinal_list(std::string_view text, std::string_view) { return std::string(text); }
std::string convert_hindi_numbers(std::string_view text) { return std::string(text); }
std::string convert_european_numbers(std::string_view text, std::string_view) { return std::string(text); }
}  // namespace steps

}  // namespace tivok::formatter::rules
