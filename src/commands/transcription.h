#pragma once
// The interface's commands of the transcription manager.
namespace fw {
class App;
}

namespace tivok {

// `set_model_unload_timeout`, `get_model_load_status`, `unload_model_manually` and
// `get_available_accelerators`.
void register_transcription_commands(fw::App& app);

}  // namespace tivok
