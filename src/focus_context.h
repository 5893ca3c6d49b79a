#pragma once
// The words captured from the focused window for the next dictation's clean-up.
#include <string>
#include <vector>

namespace tivok {

inline constexpr size_t kFocusContextMaxWords = 40;

// Appends the words, skipping ASCII-case-insensitive repeats, up to 40 words in all.
void store_focus_context(const std::vector<std::string>& words);
// The whole list, leaving it empty.
std::vector<std::string> take_focus_context_words();

}  // namespace tivok
