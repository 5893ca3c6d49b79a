#pragma once
// The system prompt and chat messages of the formatter's model pass, from the embedded
// "prompt.json".
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "settings/enums.h"

namespace tivok::formatter {

struct PromptExample {
  std::string in, out;
};

struct FormatterPrompt {
  std::vector<std::string> base;
  std::map<std::string, std::string> modes, tones;
  std::string output;
  std::vector<PromptExample> examples;
  std::string compact;
};

// Strict parse: required keys present with their types, no key given twice in one object.
fw::Result<FormatterPrompt> parse_prompt_config(std::string_view json_text);
// The embedded configuration, parsed once; a broken one stops the program with its reason.
const FormatterPrompt& load_prompt_config();

std::string system_prompt(FormatMode mode, FormatTone tone, bool compact);
// The chat messages ({"role", "content"}) for the local formatter server.
std::vector<nlohmann::json> build_messages(FormatMode mode, FormatTone tone, std::string_view transcript,
                                           bool fewshot);

// A formatter model listed in the catalog, with whether it takes few-shot turns.
struct CatalogFewshot {
  std::string filename;
  bool fewshot = true;
};
bool model_uses_fewshot(std::string_view filename, const std::vector<CatalogFewshot>& catalog);

}  // namespace tivok::formatter
