#pragma once
// The one thread that turns presses and releases of the dictation bindings into recordings:
// push-to-talk, toggle, tap-to-lock, debounce, and a press remembered while a dictation is busy.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include "base/channel.h"
#include "settings/enums.h"

namespace fw {
class App;
}

namespace tivok {

struct ActionMap;

struct CoordinatorInput {
  std::string binding_id;
  std::string shortcut;
  bool pressed = false;
  bool synthetic = false;
  ShortcutActivation activation = ShortcutActivation::Toggle;
  std::chrono::nanoseconds hold_threshold{0};
  std::chrono::steady_clock::time_point time;
};
struct CoordinatorCancel {
  bool was_recording = false;
};
struct ProcessingFinished {};
using CoordinatorMessage = std::variant<CoordinatorInput, CoordinatorCancel, ProcessingFinished>;
using CoordinatorChannel = fw::Channel<CoordinatorMessage>;

// Set once by the coordinator thread when its loop has returned.
class LoopEnded {
 public:
  void set();
  void wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;
};

// Managed state: the sending end. Destroying it closes the channel, which ends the thread.
class TranscriptionCoordinator {
 public:
  explicit TranscriptionCoordinator(std::shared_ptr<CoordinatorChannel> channel,
                                    std::shared_ptr<LoopEnded> ended = nullptr)
      : channel_(std::move(channel)), ended_(std::move(ended)) {}
  ~TranscriptionCoordinator() { channel_->close(); }
  TranscriptionCoordinator(const TranscriptionCoordinator&) = delete;
  TranscriptionCoordinator& operator=(const TranscriptionCoordinator&) = delete;

  void send_input(const std::string& binding_id, const std::string& shortcut, bool pressed,
                  ShortcutActivation activation, std::chrono::nanoseconds hold_threshold, bool synthetic);
  // Logs "Transcription coordinator channel closed" when the thread is gone.
  void send(CoordinatorMessage message);
  // Closes the channel and waits until the thread has left its loop, so that no action starts
  // or stops afterwards.
  void shut_down();

 private:
  std::shared_ptr<CoordinatorChannel> channel_;
  std::shared_ptr<LoopEnded> ended_;
};

// What the loop calls outside itself; the defaults use the application's managed state.
struct CoordinatorEnv {
  const ActionMap* actions = nullptr;                    // null: the installed ACTION_MAP
  std::function<bool(fw::App&)> is_recording;            // null: AudioRecordingManager's flag
  std::function<void(fw::App&)> cancel_operation;        // null: the installed cancel, not telling the coordinator
};

// The key release behind the last stop the coordinator decided, taken once by the stop action.
std::optional<std::chrono::steady_clock::time_point> take_stopping_release();

// The thread body; returns when the channel is closed.
void coordinator_loop(std::shared_ptr<CoordinatorChannel> receiver, fw::App& app, CoordinatorEnv env = {});

// Creates the channel, manages the sender as TranscriptionCoordinator and starts the detached thread.
std::shared_ptr<TranscriptionCoordinator> start_transcription_coordinator(fw::App& app);

// The end of a dictation's session: an "immediately" model is unloaded and the coordinator told.
void finish_transcription_session(fw::App& app);

// Calls finish_transcription_session when destroyed, however the transcription task ends.
class TranscriptionSessionGuard {
 public:
  explicit TranscriptionSessionGuard(fw::App& app) : app_(&app) {}
  ~TranscriptionSessionGuard() {
    if (app_) finish_transcription_session(*app_);
  }
  TranscriptionSessionGuard(TranscriptionSessionGuard&& o) noexcept : app_(std::exchange(o.app_, nullptr)) {}
  TranscriptionSessionGuard(const TranscriptionSessionGuard&) = delete;
  TranscriptionSessionGuard& operator=(const TranscriptionSessionGuard&) = delete;
  TranscriptionSessionGuard& operator=(TranscriptionSessionGuard&&) = delete;

 private:
  fw::App* app_;
};

}  // namespace tivok
