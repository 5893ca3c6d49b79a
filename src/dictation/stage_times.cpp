/*
 * Formats the time points of one dictation into a single line of millisecond figures and adds up
 * the stages that count as overhead.
 */
#include "dictation/stage_times.h"

#include <fmt/format.h>

namespace tivok {

std::string StageTimes::line() const {
  const auto ms = [](Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
  };
  // Without a key release the grace is 0.0 and the overhead starts at stop_called.
  const double grace = released ? ms(*released, stop_called) : 0.0;
  // Paired by index with `names`, so both arrays must change together. The span from
  // recorder_stopped to model_done is left out: with 900 ms from release to pasted text and 700 ms
  // of model, the overhead is 200 ms.
  const double stages[] = {grace,
                           ms(stop_called, task_queued),
                           ms(task_queued, task_started),
                           ms(task_started, recorder_stopped),
                           ms(model_done, wav_done),
                           ms(wav_done, post_processed),
                           ms(post_processed, paste_queued),
                           ms(paste_queued, paste_started),
                           ms(paste_started, pasted)};
  const char* names[] = {"release_grace", "stop_action", "task_queue",  "recorder_stop", "wav_wait",
                         "post_process",  "paste_prep",  "main_thread", "paste"};
  std::string out;
  double overhead = 0;
  for (size_t i = 0; i < std::size(stages); ++i) {
    out += fmt::format("{}={:.1f}ms ", names[i], stages[i]);
    overhead += stages[i];
  }
  out += fmt::format("history={:.1f}ms statistics={:.1f}ms ", ms(pasted, history_done), ms(history_done, statistics_done));
  out += fmt::format("model={:.1f}ms overhead={:.1f}ms", ms(recorder_stopped, model_done), overhead);
  return out;
}

}  // namespace tivok
