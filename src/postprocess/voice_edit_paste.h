#pragma once
// The paste of a voice edit's result over the selection, on the main thread.
#include <cstdint>
#include <memory>
#include <string>

namespace fw {
class App;
}

namespace tivok {

class AudioRecordingManager;

// Pastes unless the recording's operation was cancelled meanwhile; a failure is logged and
// announced with "paste-error". The overlay is hidden and the tray set to idle in every case.
void paste_voice_edit(fw::App& app, std::string text, const std::shared_ptr<AudioRecordingManager>& audio_manager,
                      uint64_t operation_id);

}  // namespace tivok
