#pragma once
// The clean-up of a recognised text: output language, Chinese script, custom-word correction,
// filler words, repeated words and white space.
#include <set>
#include <string>
#include <vector>

#include "managers/transcription/language.h"
#include "settings/app_settings.h"

namespace tivok {

std::string clean_transcript(const std::string& text, const AppSettings& settings, bool custom_words_in_prompt,
                             const LanguageSource& language_source, const std::vector<std::string>& candidate_languages);

// The steps on their own.
std::string correct_custom_words(const std::string& text, const std::vector<std::string>& words, double threshold);
std::string strip_filler_words(const std::string& text, const AppSettings& settings, const std::string& language);
std::string collapse_word_repeats(const std::string& text);
std::string soundex(const std::string& ascii_word);

// The everyday words and the number words (English, German, French, Spanish) that the clean-up
// never corrects into a custom word.
const std::set<std::string>& everyday_words();
const std::set<std::string>& number_words();

}  // namespace tivok
