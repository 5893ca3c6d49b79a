#pragma once
// The post-processing of one dictation by binding: snippets, the formatter or the language
// model, then spoken code syntax, British spelling and translation. It never fails: a stage that
// cannot run leaves the text it was given.
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "formatter/local_llm.h"
#include "settings/app_settings.h"

namespace fw {
class App;
}

namespace tivok {

struct PostProcessOutput {
  std::string text;
  std::optional<std::string> html;
  std::optional<std::string> post_processed_text;
  std::optional<std::string> post_process_prompt;
  bool from_snippet = false;
};

// What one run needs beyond the settings snapshot.
struct PostProcessContext {
  std::shared_ptr<LocalLlm> local_llm;
  std::shared_ptr<EditLlm> edit_llm;
  std::filesystem::path formatter_folder;
  std::function<void(const std::string& kind)> report_error;
};

// Reads the settings and the shared services of `app`, then runs on the asynchronous runtime.
std::future<PostProcessOutput> post_process_transcript(fw::App& app, std::string text,
                                                       std::optional<std::string> target_app_bundle_id,
                                                       bool post_process, bool raw);
// The same run on the calling thread with a given snapshot.
PostProcessOutput post_process_with(const AppSettings& settings, const PostProcessContext& context,
                                    std::string text, const std::optional<std::string>& target_app_bundle_id,
                                    bool post_process, bool raw);

// The stages, for tests and the benchmark.
std::optional<PostProcessOutput> snippet_output(std::string_view text, const std::vector<Snippet>& snippets);
// The language-model result, or nothing when the stage was skipped or failed.
std::optional<std::string> language_model_result(const AppSettings& settings, const std::string& text);

// The schema of the structured reply.
const nlohmann::json& transcription_schema();
std::string normalize_spoken_phrase(std::string_view text);
std::string substitute_output_placeholder(std::string_view prompt);
std::string strip_think_tags(std::string_view text);
std::string strip_invisible_characters(std::string_view text);

}  // namespace tivok
