#pragma once
// The interface's speaker-model commands: whether the two models are installed, and the start
// and cancel of their download.
namespace fw {
class App;
}

namespace tivok {

// Registers `diarize_status`, `download_diarize_models` and `cancel_diarize_download`. They use
// the managed `diarize::SpeakerModelSpecs` when there is one, else the shipped pair.
void register_diarize_model_commands(fw::App& app);

}  // namespace tivok
