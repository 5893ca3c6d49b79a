#pragma once
// The recording journal's place: `inflight.wav` in the `recovery` folder of the data directory.
#include <filesystem>

namespace tivok::recovery {

// Relative to the current folder when the data directory is unknown (empty). Creates nothing.
std::filesystem::path inflight_path(const std::filesystem::path& data_dir);
// Deletes the journal once a dictation is stored or cancelled.
void clear_inflight(const std::filesystem::path& data_dir);

}  // namespace tivok::recovery
