#pragma once
#include <string>
#include <vector>

#include "fw/app.h"
#include "settings/records.h"

namespace tivok {

// The replacements as they are stored: the words of `from` joined by single blanks and cut to
// 60 characters, `to` trimmed and cut to 120, rows empty or unchanged by the replacement dropped,
// a `from` already kept (in lower case) dropped, at most 500 rows.
std::vector<Replacement> clean_replacements(const std::vector<Replacement>& rows);

// Short English function words and number words (English and German): a fix to one of these is
// kept as an exact replacement, never as a dictionary word.
bool is_common_word(const std::string& word);

// The dictionary commands: replacements, learning from corrections and its suggestions.
void register_dictionary_commands(fw::App& app);

}  // namespace tivok
