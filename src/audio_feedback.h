#pragma once
// The start and stop sounds: the file for a theme and kind, and playing it on the chosen output
// device at the chosen volume.
#include <filesystem>
#include <optional>

#include "base/result.h"
#include "settings/enums.h"

namespace fw {
class App;
}

namespace tivok {

enum class SoundKind { Start, Stop };

// Not checked for existence.
std::optional<std::filesystem::path> sound_file_path(fw::App& app, SoundTheme theme, SoundKind kind);
// Plays on the calling thread until the sound has ended; a failure is logged.
void play_feedback_sound(fw::App& app, const std::filesystem::path& path);
// Same, on a detached thread of its own.
void spawn_feedback_sound(fw::App& app, const std::filesystem::path& path);
fw::Result<void> play_sound_on_device(fw::App& app, const std::filesystem::path& path);

}  // namespace tivok
