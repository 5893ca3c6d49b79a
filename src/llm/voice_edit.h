#pragma once
// Edit by voice: rewrites a selection by a spoken instruction with the local edit model, or with the
// on-device model when that file is absent; refusals are short outcome codes.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "llm/local_llm.h"
#include "settings/app_settings.h"

namespace tivok::command {

struct Shot {
  std::string instruction, text, out;
};
struct CommandPrompt {
  std::string system;
  std::vector<Shot> examples;
};

std::string_view embedded_command_prompt();
const CommandPrompt& load_command_prompt();
nlohmann::json build_edit_user_message(const std::string& instruction, const std::string& text);
fw::Result<std::string> edit_with_apple_llm(const std::string& instruction, const std::string& text);
// The edit model is installed in the folder (complete by the catalog's size).
bool edit_model_available(const std::filesystem::path& formatter_folder);

// The parts of the operation, for reuse and tests.
bool is_edit_instruction(const std::string& instruction);
uint32_t edit_token_budget(size_t selection_chars);
std::string clean_edit_answer(const std::string& answer, const std::string& selection);
// Empty when the cleaned answer is acceptable, else the rejection code.
std::string check_edit_answer(const std::string& cleaned, const std::string& selection);
nlohmann::json build_edit_messages(const std::string& instruction, const std::string& selection);

fw::Result<std::string> apply_voice_edit(const AppSettings& settings, llm::EditLlm& edit_llm,
                                         const std::filesystem::path& formatter_folder, const std::string& selection,
                                         const std::string& instruction);

// Puts another edit in place of the model's (the dictation tests script its outcomes); nullptr
// restores the model's.
using VoiceEdit = std::function<fw::Result<std::string>(const AppSettings& settings, llm::EditLlm& edit_llm,
                                                        const std::filesystem::path& formatter_folder,
                                                        const std::string& selection, const std::string& instruction)>;
void set_voice_edit(VoiceEdit edit);

}  // namespace tivok::command
