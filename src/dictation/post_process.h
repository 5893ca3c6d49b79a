#pragma once
// The post-processing step between the transcription and the history: for now the text passes
// through unchanged whatever the binding asks for.
#include <optional>
#include <string>

namespace fw {
class App;
}

namespace tivok {

struct PostProcessOutput {
  std::string text;  // the final text
  std::optional<std::string> html;
  std::optional<std::string> post_processed_text;
  std::optional<std::string> post_process_prompt;
  bool from_snippet = false;
};

PostProcessOutput post_process_transcript(fw::App& app, const std::string& text,
                                          const std::optional<std::string>& target_app_bundle_id, bool post_process,
                                          bool raw);

}  // namespace tivok
