#pragma once
// Where a dictation spends its time after the key is released, stage by stage, told in one debug
// line once the text is pasted and stored ("Dictation stages after the release: ...").
#include <chrono>
#include <optional>
#include <string>

namespace tivok {

struct StageTimes {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> released;  // none: the stop came without a key release
  Clock::time_point stop_called, task_queued, task_started, recorder_stopped, model_done, wav_done, post_processed,
      paste_queued, paste_started, pasted, history_done, statistics_done;

  // "release_grace=50.2ms stop_action=3.1ms ... overhead=120.4ms", every figure in milliseconds;
  // `model` is the transcription itself, and `history` and `statistics` come after the paste:
  // the overhead (release to pasted text) leaves the three out.
  std::string line() const;
};

}  // namespace tivok
