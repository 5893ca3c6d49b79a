/*
 * Holds the single memo state of the process, created on first use, and collects the live
 * transcriber's result.
 */
#include "tivok/memo_state.h"

namespace tivok {

const char* to_string(MemoPhase phase) {
  switch (phase) {
    case MemoPhase::Idle: return "idle";
    case MemoPhase::Recording: return "recording";
    case MemoPhase::Transcribing: return "transcribing";
    case MemoPhase::Done: return "done";
    case MemoPhase::Failed: return "failed";
  }
  return "idle";
}

MemoStateCell& MEMO_STATE() {
  static MemoStateCell cell;
  return cell;
}

std::optional<LiveResult> LiveWorker::join() {
  if (thread_.joinable()) thread_.join();
  try {
    // get() rethrows an exception stored by the worker; swallowing it makes a failed live pass
    // look like no result.
    if (result_.valid()) return result_.get();
  } catch (...) {
  }
  return std::nullopt;
}

bool memo::is_recording() {
  auto& cell = MEMO_STATE();
  std::lock_guard lock(cell.mu);
  return cell.state.phase == MemoPhase::Recording;
}

}  // namespace tivok
