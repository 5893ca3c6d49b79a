#pragma once
// Process-wide switches written at start-up and by their settings commands, read without a lock.
#include <atomic>

namespace tivok {

// The stored debug_mode, or --debug.
inline std::atomic<bool> DEBUG_LOGGING_ENABLED{false};
// The overlay style is not "none": the microphone level reaches the overlay.
inline std::atomic<bool> OVERLAY_ENABLED{true};

}  // namespace tivok
