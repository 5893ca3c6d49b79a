/*
 * Turns a recorder's refusal into an error type for the interface, and the event into JSON in
 * which a missing detail is written as null.
 */
#include "dictation/recording_error.h"

#include "audio_toolkit/audio/audio_recorder.h"
#include "base/ascii.h"

namespace tivok {

nlohmann::ordered_json to_json(const RecordingErrorEvent& event) {
  nlohmann::ordered_json j;
  j["error_type"] = event.error_type;
  j["detail"] = event.detail ? nlohmann::ordered_json(*event.detail) : nlohmann::ordered_json(nullptr);
  return j;
}

std::string classify_recording_error(const std::string& error) {
  if (is_microphone_permission_error(error)) return "microphone_permission_denied";
  const std::string lower = fw::ascii_lower(error);
  const auto has = [&](const char* s) { return lower.find(s) != std::string::npos; };
  // "Failed to fetch preferred config" alone stays "unknown"; it takes "CoreAudio" in the same
  // message, in any letter case, to mean a missing device.
  if (has("no input device found") || (has("failed to fetch preferred config") && has("coreaudio")))
    return "no_input_device";
  return "unknown";
}

}  // namespace tivok
