#pragma once
// The one process-wide record of the voice memo. Its transitions belong to the memo code; the
// tray only asks whether a memo records.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tivok {

enum class MemoPhase : uint8_t { Idle = 0, Recording = 1, Transcribing = 2, Done = 3, Failed = 4 };

// The interface's names: "idle", "recording", "transcribing", "done", "failed".
const char* to_string(MemoPhase phase);

struct MemoSegment {
  double start_secs = 0;
  double end_secs = 0;
  std::string text;
  std::optional<std::string> speaker;
};

struct MemoState {
  MemoPhase phase = MemoPhase::Idle;
  uint64_t start_count = 0;
  std::optional<std::chrono::steady_clock::time_point> started_at;
  uint32_t secs = 0;
  bool hit_limit = false;
  bool diarize = false;
  uint32_t speakers = 0;
  std::vector<std::string> live_texts;
  std::optional<std::thread> live_worker;
  std::optional<std::vector<MemoSegment>> result;
  std::optional<std::string> error;
  std::optional<std::filesystem::path> kept_audio;
};

// Locked for short sections only, before the live-sample lock and the recorder's locks; never held
// while the tray is synchronised.
struct MemoStateCell {
  std::mutex mu;
  MemoState state;
};
MemoStateCell& MEMO_STATE();

namespace memo {
// True while the phase is recording.
bool is_recording();
}  // namespace memo

}  // namespace tivok
