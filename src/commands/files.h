#pragma once
// The interface's commands for transcribing files and for transcript and text files.
#include <nlohmann/json.hpp>

#include "base/result.h"
#include "tivok/files/segment.h"

namespace fw {
class App;
}

namespace tivok {

// One segment as the interface sends it: {"start_secs", "end_secs", "text", "speaker"?} or an
// array of three or four elements in that order.
fw::Result<files::Segment> segment_from_json(const nlohmann::json& value);

void register_file_commands(fw::App& app);

}  // namespace tivok
