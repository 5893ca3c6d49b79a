#pragma once
// The rule-based formatting pass: a fixed order of text steps for one dictation's language.
#include <optional>
#include <string>
#include <string_view>

namespace tivok::formatter::rules {

// The rules text of a dictation; `verbatim` skips the list and number rewriting.
std::string apply_rules(std::string_view text, std::string_view language, bool verbatim);

// Upper-cases the first character of every line ("- " bullets keep their dash and space).
std::string capitalize_lines(std::string_view text);
std::string capitalize_line(std::string_view line);

// The small steps of the pass.
std::string collapse_duplicate_words(std::string_view text);
std::string remove_spanish_eh(std::string_view text);
std::string clean_whitespace(std::string_view text);
std::string remove_you_know(std::string_view text);
std::string fix_reel(std::string_view text);

// The later passes, joined at their steps.
std::string spoken_punctuation(std::string_view text, std::string_view language);
std::string apply_layout_commands(std::string_view text);
std::string format_named_list(std::string_view text, std::string_view language);
// One item of a named list without its leading connective; nothing when it is empty.
std::optional<std::string> clean_list_item(std::string_view piece);
std::string add_question_mark(std::string_view text, std::string_view language);

}  // namespace tivok::formatter::rules
