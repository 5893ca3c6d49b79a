#pragma once
// The one process-wide record of the voice memo. Its transitions belong to the memo code; the
// tray only asks whether a memo records.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tivok/files/segment.h"

namespace tivok {

enum class MemoPhase : uint8_t { Idle = 0, Recording = 1, Transcribing = 2, Done = 3, Failed = 4 };

// The interface's names: "idle", "recording", "transcribing", "done", "failed".
const char* to_string(MemoPhase phase);

// What the live transcriber hands to whoever joins it: its segments in memo order, and whether a
// piece failed.
struct LiveResult {
  std::vector<files::Segment> segments;
  bool failed = false;
};

// The live transcriber's thread and its result. Dropping the handle detaches the thread, which
// then finishes on its own; join() reports an abnormal end as nothing.
class LiveWorker {
 public:
  LiveWorker(std::thread thread, std::future<LiveResult> result)
      : thread_(std::move(thread)), result_(std::move(result)) {}
  LiveWorker(LiveWorker&&) = default;
  LiveWorker& operator=(LiveWorker&& other) noexcept {
    if (thread_.joinable()) thread_.detach();
    thread_ = std::move(other.thread_);
    result_ = std::move(other.result_);
    return *this;
  }
  ~LiveWorker() {
    if (thread_.joinable()) thread_.detach();
  }
  std::optional<LiveResult> join();

 private:
  std::thread thread_;
  std::future<LiveResult> result_;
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
  std::optional<LiveWorker> live_worker;
  std::optional<std::vector<files::Segment>> result;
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
