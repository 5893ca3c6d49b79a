#pragma once
// The language-model services the post-processing pipeline calls: the cloud chat completion (the
// provider client) and the voice edit, which does nothing until an implementation is installed
// with `set_voice_edit`.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "formatter/local_llm.h"
#include "llm_client/chat_completion.h"
#include "settings/app_settings.h"


namespace tivok::command {

using VoiceEdit = std::function<fw::Result<std::string>(const AppSettings& settings, EditLlm& edit_llm,
                                                        const std::filesystem::path& formatter_folder,
                                                        const std::string& selection, const std::string& instruction)>;
// Installs the voice edit (nullptr restores the one that reports it is unavailable).
void set_voice_edit(VoiceEdit edit);
// Applies the spoken instruction to the selected text and returns the edited text.
fw::Result<std::string> apply_voice_edit(const AppSettings& settings, EditLlm& edit_llm,
                                         const std::filesystem::path& formatter_folder, const std::string& selection,
                                         const std::string& instruction);

}  // namespace tivok::command
