#include "dictation/shutdown.h"

#include "accessibility.h"
#include "utils/dictation_threads.h"
#include "base/log.h"
#include "fw/app.h"
#include "log_target.h"
#include "managers/audio/recording_manager.h"
#include "managers/transcription/transcription_manager.h"
#include "transcription_coordinator.h"

namespace tivok {
namespace {
constexpr const char* kLog = TIVOK_LOG_TARGET("actions");
}

void shut_down_dictation(fw::App& app) {
  if (auto coordinator = app.try_state<TranscriptionCoordinator>()) coordinator->shut_down();
  FOCUS_CAPTURE_GENERATION.fetch_add(1);  // ends a focus polling loop
  const size_t running = running_dictation_threads();
  if (running == 0) return;
  fw::log::debug(kLog, "Quitting: cancelling the dictation and waiting for {} of its threads", running);
  if (auto audio = app.try_state<AudioRecordingManager>()) audio->cancel_recording();
  // A run that begins after a cancel is not stopped by it: ask again until the work is gone.
  auto tm = app.try_state<TranscriptionManager>();
  do {
    if (tm) tm->cancel_transcription();
  } while (!wait_for_dictation_threads(std::chrono::milliseconds(100)));
  fw::log::debug(kLog, "Quitting: the dictation has ended");
}

}  // namespace tivok
