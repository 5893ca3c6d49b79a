#pragma once
// What a finished dictation leaves in the product state: its words and speaking time, the first
// dictation, the milestones it reaches, the once-a-day notice of a language the user does not
// speak, and the interface told that the state changed.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "input/frontmost_target.h"

namespace fw {
class App;
}

namespace tivok {

// Runs inside the transcription task with the final text (before capitalisation) and the number
// of recorded samples; every failure inside is logged and skipped.
void record_dictation_statistics(fw::App& app, const std::string& final_text, uint64_t samples,
                                 const std::optional<FrontmostTarget>& target);

// The language to name in the wrong-language notice: the detected code (two letters, asked of
// `detect` only when needed) when the dictation language is pinned, the text has more than 24
// letters, and neither the pinned language nor any of the user's languages share its primary
// subtag. The once-a-day claim is the caller's.
std::optional<std::string> unexpected_language(std::string_view text,
                                               const std::function<std::optional<std::string>()>& detect,
                                               const std::string& selected_language,
                                               const std::vector<std::string>& my_languages);

}  // namespace tivok
