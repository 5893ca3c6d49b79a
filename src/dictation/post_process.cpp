/*
 * Hands the text back unchanged, with the optional fields empty and `from_snippet` false.
 */
#include "dictation/post_process.h"

namespace tivok {

PostProcessOutput post_process_transcript(fw::App&, const std::string& text, const std::optional<std::string>&,
                                          bool, bool) {
  return PostProcessOutput{.text = text};
}

}  // namespace tivok
