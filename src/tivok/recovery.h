#pragma once
// The recording journal: `inflight.wav` in the `recovery` folder of the data directory, and what
// the next start makes of one that a killed or crashed run left behind.
#include <filesystem>
#include <functional>

#include <nlohmann/json.hpp>

namespace tivok {
class HistoryManager;
}

namespace tivok::recovery {

// Relative to the current folder when the data directory is unknown (empty). Creates nothing.
std::filesystem::path inflight_path(const std::filesystem::path& data_dir);
// Deletes the journal once a dictation is stored or cancelled.
void clear_inflight(const std::filesystem::path& data_dir);

using Emit = std::function<void(const std::string& event, const nlohmann::json& payload)>;

// Turns a left-over journal of at least one second into "recovered-<epoch>.wav" in the
// recordings folder with a history entry and "dictation-recovered"; deletes a journal that is
// too short or not a WAV file. A journal that cannot be read or moved is kept for the next start.
void recover_interrupted_dictation(const std::filesystem::path& data_dir, HistoryManager& history, const Emit& emit);

}  // namespace tivok::recovery
