#pragma once
// The interface's history commands: paging and search, keep/unkeep, playback path, delete,
// transcribing a recording again, re-formatting an entry, the entry applications, and the limit
// and retention settings.
#include <functional>
#include <optional>
#include <string>

#include "settings/app_settings.h"

namespace fw {
class App;
}

namespace tivok {

// What the retry and restyle commands ask of the text pipeline. Managed state: whoever owns the
// dictation's post-processing and the formatter provides it; until one is managed,
// `rule_formatter_text_steps` stands in.
struct HistoryTextSteps {
  struct Processed {
    std::optional<std::string> post_processed_text;
    std::optional<std::string> post_process_prompt;
  };
  // The dictation's post-processing of a recognised text: not raw, no target application, the
  // language model when `post_process` is set.
  std::function<Processed(fw::App&, const std::string& text, bool post_process)> post_process;
  // The formatter's final text for the given settings copy.
  std::function<std::string(fw::App&, const AppSettings& settings, const std::string& text)> format;
};

// The post-processing step is the rule-based formatter in the settings' mode, without a
// language-model stage (a post-processing request keeps the recognised text); the format step is
// the formatter itself on the shared local server.
HistoryTextSteps rule_formatter_text_steps();

void register_history_commands(fw::App& app);

}  // namespace tivok
