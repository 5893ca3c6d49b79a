#pragma once
// The system's sound output mute, through PulseAudio's `pactl` on the default sink.
#include <optional>
#include <string>

namespace tivok {

inline constexpr const char* kPactlPath = "/usr/bin/pactl";

// The default sink's mute, or nothing when it cannot be read.
std::optional<bool> read_system_output_muted(const std::string& pactl);
// Sets the default sink's mute; the outcome is ignored.
void set_system_output_muted(const std::string& pactl, bool muted);

}  // namespace tivok
