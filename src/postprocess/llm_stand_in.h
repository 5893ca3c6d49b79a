#pragma once
// The language-model services the post-processing pipeline calls: the cloud chat completion and
// the voice edit. Stand-ins until the language-model subsystem lands; this file is the one place
// to replace. The chat completion is a real request in the OpenAI wire format; the voice edit
// does nothing until an implementation is installed with `set_voice_edit`.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "formatter/local_llm.h"
#include "settings/app_settings.h"

namespace tivok::llm_client {

// The reply's first message content, or nothing when the reply carries none; an error text when
// the request failed or the server answered with an error status.
fw::Result<std::optional<std::string>> send_chat_completion(const PostProcessProvider& provider,
                                                            const std::string& api_key, const std::string& model,
                                                            const std::string& user_message,
                                                            const std::optional<std::string>& system_prompt,
                                                            const std::optional<nlohmann::json>& json_schema,
                                                            bool reasoning_control);

}  // namespace tivok::llm_client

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
