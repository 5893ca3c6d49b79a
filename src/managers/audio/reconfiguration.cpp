// Changing the channel, device, microphone mode and voice detector while the application runs:
// close the stream if it was open, change, and reopen it only if it was open.
#include "audio_toolkit/vad/lightweight_vad.h"
#include "base/log.h"
#include "managers/audio/recording_manager.h"
#include "settings/read_without_keys.h"
#include "settings/store.h"
#include "log_target.h"

namespace tivok {
namespace {
constexpr const char* kTarget = TIVOK_LOG_TARGET("managers::audio");
using Kind = RecordingState::Kind;

const char* backend_display_name(VadBackend backend) {
  return backend == VadBackend::Silero ? "Silero" : EnergyDetector::kName;
}
}  // namespace

// Holding state_mu_ to the end keeps try_start_recording out while the stream is down.
fw::Result<void> AudioRecordingManager::set_selected_channel(std::optional<uint16_t> channel) {
  std::lock_guard state(state_mu_);
  if (state_.kind != Kind::Idle) return fw::err("Cannot change the input channel while recording");
  // The rollback value comes from the stored settings, so it is the old channel only as long as
  // the new one has not been saved yet.
  const std::optional<uint16_t> previous = load_settings_without_keys(app_).selected_channel;
  const bool was_open = is_stream_open();
  if (was_open) {
    // The new generation makes a pending idle-close timer give up.
    idle_close_generation_.fetch_add(1);
    stop_microphone_stream();
  }
  {
    std::lock_guard rec(recorder_mu_);
    // Without a recorder there is nothing to change: ensure_vad builds the first one with the
    // stored channel.
    if (recorder_) recorder_->set_selected_channel(channel);
  }
  if (was_open) {
    if (auto r = start_microphone_stream(); !r.ok()) {
      std::lock_guard rec(recorder_mu_);
      if (recorder_) recorder_->set_selected_channel(previous);
      return r;
    }
  }
  return fw::ok();
}

// During a recording the running stream is left alone, so that the dictation keeps what it
// captured: the new choice takes effect when the recording has ended.
fw::Result<void> AudioRecordingManager::set_selected_device() {
  std::lock_guard state(state_mu_);
  clear_device_cache();
  if (state_.kind != Kind::Idle) {
    // apply_pending_device picks this up at the end of stop_recording or cancel_recording.
    device_change_pending_.store(true, std::memory_order_release);
    fw::log::info(kTarget, "Microphone choice stored; the next recording uses it");
    return fw::ok();
  }
  device_change_pending_.store(false, std::memory_order_release);
  if (!is_stream_open()) return fw::ok();
  idle_close_generation_.fetch_add(1);
  stop_microphone_stream();
  return start_microphone_stream();
}

// The exchange lets one caller take the request; if a new recording has begun by then,
// set_selected_device raises the flag again. That method locks state_mu_ itself, so callers come
// here after releasing it.
void AudioRecordingManager::apply_pending_device() {
  if (!device_change_pending_.exchange(false, std::memory_order_acq_rel)) return;
  if (auto r = set_selected_device(); !r.ok())
    fw::log::warn(kTarget, "Could not reopen the microphone on the newly chosen device: {}", r.error());
}

fw::Result<void> AudioRecordingManager::set_microphone_mode(MicrophoneMode mode) {
  const MicrophoneMode current = microphone_mode();
  if (current == MicrophoneMode::AlwaysOn && mode == MicrophoneMode::OnDemand) {
    bool idle = false;
    {
      std::lock_guard state(state_mu_);
      idle = state_.kind == Kind::Idle;
    }
    // During a recording the stream stays open; the mode stored below makes close_on_demand close
    // it once the recording ends.
    if (idle) {
      idle_close_generation_.fetch_add(1);
      stop_microphone_stream();
    }
  } else if (current == MicrophoneMode::OnDemand && mode == MicrophoneMode::AlwaysOn) {
    // A lazy close still waiting from on-demand use must not shut the always-on stream.
    idle_close_generation_.fetch_add(1);
    // Set first: the stream opens with the always-on buffering.
    {
      std::lock_guard lock(mode_mu_);
      mode_ = mode;
    }
    if (auto r = start_microphone_stream(); !r) {
      std::lock_guard lock(mode_mu_);
      mode_ = current;
      return r;
    }
    return fw::ok();
  }
  std::lock_guard lock(mode_mu_);
  mode_ = mode;
  return fw::ok();
}

fw::Result<void> AudioRecordingManager::set_vad_backend(VadBackend backend) {
  std::lock_guard state(state_mu_);
  if (state_.kind != Kind::Idle) return fw::err("Cannot change the VAD backend while recording");
  const AppSettings settings = load_settings_without_keys(app_);
  // Built before anything is stopped, so a failed build leaves the old recorder and its stream
  // running.
  FW_TRY_ASSIGN(auto fresh, build_for(backend, settings));
  const bool was_open = is_stream_open();
  idle_close_generation_.fetch_add(1);
  if (was_open) stop_microphone_stream();
  std::unique_ptr<AudioRecorder> old;
  {
    std::lock_guard rec(recorder_mu_);
    // The old recorder is kept until the new one has opened, as the way back.
    old = std::move(recorder_);
    recorder_ = std::move(fresh);
  }
  if (was_open) {
    if (auto r = start_microphone_stream(); !r.ok()) {
      {
        std::lock_guard rec(recorder_mu_);
        recorder_->close();
        recorder_ = std::move(old);
      }
      // Even when the old stream comes back, the caller gets an error, since the requested backend
      // is not in use.
      if (auto again = start_microphone_stream(); !again.ok())
        fw::log::error(kTarget, "Failed to restore microphone stream after VAD backend change failed: {}",
                       again.error());
      return fw::err("Failed to reopen microphone with {} VAD: {}", backend_display_name(backend), r.error());
    }
  }
  fw::log::info(kTarget, "VAD backend changed to {}", backend_display_name(backend));
  return fw::ok();
}

}  // namespace tivok
