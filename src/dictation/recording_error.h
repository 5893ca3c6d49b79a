#pragma once
// What a dictation's start tells the interface when the recorder refuses: "recording-error".
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tivok {

struct RecordingErrorEvent {
  std::string error_type;  // "microphone_permission_denied", "no_input_device" or "unknown"
  std::optional<std::string> detail;
};

nlohmann::ordered_json to_json(const RecordingErrorEvent& event);

// The error type of a recorder's refusal.
std::string classify_recording_error(const std::string& error);

}  // namespace tivok
