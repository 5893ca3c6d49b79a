#pragma once
// Brings the edit model's local server up ahead of a voice edit or a translation.
#include <filesystem>
#include <memory>

#include "formatter/local_llm.h"

namespace fw {
class App;
}

namespace tivok {

// The edit model inside the formatter folder.
std::filesystem::path edit_model_path(const std::filesystem::path& formatter_folder);
// Waits until the server answers when the model file exists; nothing happens without it.
void warm_edit_model(EditLlm& edit_llm, const std::filesystem::path& formatter_folder);
// The warm-up as a task on the asynchronous runtime, on the application's shared EditLlm.
void start_command_model_formatter(fw::App& app);

}  // namespace tivok
