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

bool memo::is_recording() {
  auto& cell = MEMO_STATE();
  std::lock_guard lock(cell.mu);
  return cell.state.phase == MemoPhase::Recording;
}

}  // namespace tivok
