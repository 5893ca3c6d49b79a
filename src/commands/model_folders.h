#pragma once
// Where each kind of model is looked for, so that the pages can name the folder a user puts a
// model file in by hand and open it in the file manager.
#include <filesystem>
#include <optional>
#include <string>

namespace fw {
class App;
}

namespace tivok {

// "speech" (the model manager's folder), "formatter" (formatting and edit-by-voice models) or
// "diarization" (speaker models); nothing for another kind or when it is not known yet.
std::optional<std::filesystem::path> model_folder(fw::App& app, const std::string& kind);

// Registers `get_model_folders` ({speech, formatter, diarization}) and `open_model_folder`.
void register_model_folder_commands(fw::App& app);

}  // namespace tivok
