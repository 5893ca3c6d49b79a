/*
 * Runs a state machine on one thread: `run` takes messages from the channel one at a time, and the
 * matching `handle` moves the stage from Idle to Recording to Processing and back. Senders only
 * stamp and queue; decisions and the actions they cause happen on the loop's thread, so the
 * coordinator's own fields need no lock. A release is parked for a short grace period before it
 * counts, which is why the loop sometimes waits with a timeout. Only ProcessingFinished leaves
 * Processing, so a stopped session has to end with finish_transcription_session.
 */
#include "transcription_coordinator.h"

#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "fw/app.h"
#include "base/log.h"
#include "managers/audio/recording_manager.h"
#include "managers/transcription/transcription_manager.h"
#include "log_target.h"
#include "utils/action_hooks.h"

namespace tivok {
namespace {
constexpr const char* kLog = TIVOK_LOG_TARGET("transcription_coordinator");
using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;
// How long a release waits before it counts. A press of the same binding inside this time cancels
// it, so a release at 500 ms and a press at 520 ms read as one unbroken hold.
constexpr auto kReleaseGrace = std::chrono::milliseconds(50);
constexpr auto kDebounce = std::chrono::milliseconds(30);
constexpr auto kTakeoverWindow = std::chrono::milliseconds(1500);

struct Recording {
  std::string binding_id;
  Clock::time_point pressed_at;
  bool locked = false;
};
struct Processing {};
struct Idle {};
using Stage = std::variant<Idle, Recording, Processing>;

struct PendingRelease {
  std::string binding_id, shortcut;
  // released_at is kept apart from deadline so that the grace period does not count as holding: a
  // key down for 290 ms is judged as 290 ms, though the decision falls 50 ms later.
  Clock::time_point deadline, released_at;
  nanoseconds hold_threshold{0};
};
struct RememberedPress {
  std::string binding_id, shortcut;
  Clock::time_point pressed_at;
  bool locked = false;
};
struct LastPress {
  std::string binding_id;
  Clock::time_point time;
};

enum class ActionKind { Start, Stop, CancelThenStart };

std::mutex g_release_mu;
std::optional<Clock::time_point> g_stopping_release;

void note_stopping_release(Clock::time_point released_at) {
  std::lock_guard lock(g_release_mu);
  g_stopping_release = released_at;
}

// Stamps are taken before a message enters the channel, so senders on different threads can
// deliver them out of order; a release stamped before its press becomes a hold of zero.
nanoseconds non_negative(Clock::duration d) { return d.count() < 0 ? nanoseconds(0) : nanoseconds(d); }

class Coordinator {
 public:
  Coordinator(fw::App& app, CoordinatorEnv env) : app_(app), env_(std::move(env)) {
    if (!env_.is_recording)
      env_.is_recording = [](fw::App& a) {
        auto audio = a.try_state<AudioRecordingManager>();
        return audio && audio->recording_active.load(std::memory_order_acquire);
      };
    // The cancel must not reach this loop: a CoordinatorCancel queued here would be handled after
    // the takeover has set the new Recording and would put the stage back to Idle.
    if (!env_.cancel_operation) env_.cancel_operation = [](fw::App& a) { send_cancel(a, false); };
  }

  void run(CoordinatorChannel& rx) {
    for (;;) {
      std::optional<CoordinatorMessage> msg;
      if (!pending_) {
        msg = rx.recv();
      } else {
        auto now = Clock::now();
        msg = rx.recv_for(pending_->deadline > now ? pending_->deadline - now : Clock::duration(0));
      }
      if (!msg) {
        // An empty result means either a timeout or a closed channel. The loop ends only once the
        // queue is drained too; a release still parked at that moment is dropped undecided.
        if (rx.closed() && rx.size() == 0) {
          fw::log::debug(kLog, "Transcription coordinator exited");
          return;
        }
        if (pending_ && Clock::now() >= pending_->deadline) on_deadline();
        continue;
      }
      std::visit([this](auto& m) { handle(m); }, *msg);
    }
  }

 private:
  Recording* recording() { return std::get_if<Recording>(&stage_); }
  bool processing() const { return std::holds_alternative<Processing>(stage_); }

  std::optional<std::string> busy_binding() {
    if (auto* r = recording()) return r->binding_id;
    if (processing() && remembered_) return remembered_->binding_id;
    return std::nullopt;
  }

  void on_deadline() {
    PendingRelease p = std::move(*pending_);
    pending_.reset();
    if (auto* r = recording(); r && r->binding_id == p.binding_id) {
      release_decision(p.binding_id, p.shortcut, p.released_at, p.hold_threshold);
    } else if (processing() && remembered_ && remembered_->binding_id == p.binding_id) {
      nanoseconds hold = non_negative(p.released_at - remembered_->pressed_at);
      // With a 300 ms threshold, a key held for 800 ms was let go before anything could record, so
      // its press is dropped; one held for 120 ms becomes a locked start. With a zero threshold
      // any release drops the press.
      if (hold >= p.hold_threshold) {
        fw::log::debug(kLog, "Forgetting remembered press for '{}': released after a {} hold while busy", p.binding_id,
                       format_duration(hold));
        remembered_.reset();
      } else {
        fw::log::debug(kLog, "Tap ({}) for '{}' while busy: will start locked on when the pipeline drains",
                       format_duration(hold), p.binding_id);
        remembered_->locked = true;
      }
    }
  }

  // Needs a current recording, which both callers check, since the pointer is used unchecked. A
  // hold equal to the threshold stops, and a zero threshold makes every release stop because no
  // hold is below zero.
  void release_decision(const std::string& binding, const std::string& shortcut, Clock::time_point released_at,
                        nanoseconds threshold) {
    Recording* r = recording();
    nanoseconds hold = non_negative(released_at - r->pressed_at);
    if (hold < threshold) {
      fw::log::debug(kLog, "Tap ({}) for '{}': recording locked on until the next press", format_duration(hold),
                     binding);
      r->locked = true;
      return;
    }
    stage_ = Processing{};
    // Stored before dispatch, so that it is already there when the stop action asks for it.
    note_stopping_release(released_at);
    dispatch(ActionKind::Stop, binding, shortcut);
  }

  void handle(CoordinatorCancel&) {
    pending_.reset();
    remembered_.reset();
    // A busy pipeline stays Processing after a cancel; its ProcessingFinished still has to arrive,
    // and then finds no remembered press from before the cancel.
    if (recording()) stage_ = Idle{};
  }

  void handle(ProcessingFinished&) {
    stage_ = Idle{};
    if (!remembered_) return;
    RememberedPress r = std::move(*remembered_);
    remembered_.reset();
    fw::log::debug(kLog, "Pipeline drained; starting remembered press for '{}'", r.binding_id);
    // The original press time is kept and pending_ is left alone: a release that came in just
    // before the pipeline drained is then judged against this recording with the true length of
    // the hold.
    stage_ = Recording{r.binding_id, r.pressed_at, r.locked};
    dispatch(ActionKind::Start, r.binding_id, r.shortcut);
  }

  void handle(CoordinatorInput& in) {
    const bool toggle = in.activation == ShortcutActivation::Toggle;
    // 1. Handsfree takes over a fresh, held transcribe recording.
    if (in.pressed && in.binding_id == "handsfree") {
      if (auto* r = recording(); r && r->binding_id == "transcribe" && !r->locked &&
                                 non_negative(in.time - r->pressed_at) < kTakeoverWindow) {
        fw::log::debug(kLog, "'{}' takes over from the shortcut it extends", in.binding_id);
        pending_.reset();
        // This path returns before the debounce step, so the press is noted here. Without it, a
        // bounce of the same key would find a locked recording and stop it at once.
        last_press_ = LastPress{in.binding_id, in.time};
        stage_ = Recording{in.binding_id, in.time, true};
        dispatch(ActionKind::CancelThenStart, in.binding_id, in.shortcut);
        return;
      }
    }
    // 2. Releases that may stop, and presses that undo a release.
    const bool locked_recording = recording() && recording()->locked;
    const bool locked_remembered = remembered_ && remembered_->locked;
    const bool release_sensitive = !toggle && !locked_recording && !locked_remembered;
    const nanoseconds threshold = in.activation == ShortcutActivation::HoldOrToggle ? in.hold_threshold : nanoseconds(0);
    if (release_sensitive) {
      if (in.pressed && pending_ && pending_->binding_id == in.binding_id) {
        pending_.reset();
        return;
      }
      if (!in.pressed && !pending_ && busy_binding() == in.binding_id) {
        pending_ = PendingRelease{in.binding_id, in.shortcut, in.time + kReleaseGrace, in.time, threshold};
        return;
      }
    }
    // 3. Debounce.
    if (in.pressed && !in.synthetic) {
      // Presses stamped earlier than the last accepted one are dropped as well. A dropped press
      // does not move last_press_, so a chattering key cannot extend the window: after 0 ms, 20 ms
      // is dropped and 30 ms passes.
      if (last_press_ && last_press_->binding_id == in.binding_id &&
          (in.time < last_press_->time || in.time - last_press_->time < kDebounce)) {
        fw::log::debug(kLog, "Debounced press for '{}'", in.binding_id);
        return;
      }
      last_press_ = LastPress{in.binding_id, in.time};
    }
    // 4. By stage.
    if (processing()) {
      if (!remembered_) {
        if (in.pressed) {
          fw::log::debug(kLog, "Remembering press for '{}': pipeline busy", in.binding_id);
          remembered_ = RememberedPress{in.binding_id, in.shortcut, in.time, toggle};
        } else {
          fw::log::debug(kLog, "Ignoring input for '{}': pipeline busy", in.binding_id);
        }
      } else if (remembered_->binding_id == in.binding_id) {
        // A second press takes the first one back: in toggle mode two presses while busy leave
        // nothing to start. For a key that is held, the further press is ignored, since its
        // release decides.
        if (in.pressed && (remembered_->locked || toggle)) {
          fw::log::debug(kLog, "Forgetting remembered press for '{}'", in.binding_id);
          remembered_.reset();
        } else {
          fw::log::debug(kLog, "Ignoring input for '{}': pipeline busy", in.binding_id);
        }
      } else {
        fw::log::debug(kLog, "Ignoring input for '{}': '{}' is already pending", in.binding_id,
                       remembered_->binding_id);
      }
      return;
    }
    Recording* r = recording();
    if (!r) {
      if (!in.pressed) return;
      stage_ = Recording{in.binding_id, in.time, toggle};
      dispatch(ActionKind::Start, in.binding_id, in.shortcut);
      return;
    }
    if (in.pressed) {
      if (r->binding_id != in.binding_id) {
        fw::log::debug(kLog, "Ignoring press for '{}': another binding is recording", in.binding_id);
      } else if (r->locked || locked_remembered || toggle) {
        stage_ = Processing{};
        (void)take_stopping_release();  // a press stops: no release to wait for
        dispatch(ActionKind::Stop, in.binding_id, in.shortcut);
      } else {
        fw::log::debug(kLog, "Ignoring press for '{}': key is held", in.binding_id);
      }
      return;
    }
    // A first release was parked in step 2, so this acts only when another release is already
    // pending; it is then judged without a grace period.
    if (r->binding_id == in.binding_id && release_sensitive) release_decision(in.binding_id, in.shortcut, in.time, threshold);
  }

  // The env's table, else the installed one; an empty one before install_actions().
  const ActionMap& action_map() const {
    static const ActionMap none;
    if (env_.actions) return *env_.actions;
    const ActionMap* installed = installed_action_map();
    return installed ? *installed : none;
  }

  bool start_action(const std::string& binding, const std::string& shortcut) {
    const ShortcutAction* action = action_map().find(binding);
    if (!action) {
      fw::log::warn(kLog, "No action in ACTION_MAP for '{}'", binding);
      return false;
    }
    action->start(app_, binding, shortcut);
    // Success is read from the recording flag right after the call, so an action must have begun
    // recording by the time its start returns.
    if (env_.is_recording(app_)) return true;
    fw::log::debug(kLog, "Start for '{}' did not begin recording; staying idle", binding);
    return false;
  }

  void dispatch(ActionKind kind, const std::string& binding, const std::string& shortcut) {
    if (kind == ActionKind::Stop) {
      if (const ShortcutAction* action = action_map().find(binding))
        action->stop(app_, binding, shortcut);
      else
        fw::log::warn(kLog, "No action in ACTION_MAP for '{}'", binding);
      return;
    }
    if (kind == ActionKind::CancelThenStart) env_.cancel_operation(app_);
    if (!start_action(binding, shortcut))
      if (auto* r = recording(); r && r->binding_id == binding) stage_ = Idle{};
  }

  fw::App& app_;
  CoordinatorEnv env_;
  Stage stage_ = Idle{};
  std::optional<PendingRelease> pending_;
  std::optional<RememberedPress> remembered_;
  std::optional<LastPress> last_press_;
};

}  // namespace

void TranscriptionCoordinator::send_input(const std::string& binding_id, const std::string& shortcut, bool pressed,
                                          ShortcutActivation activation, std::chrono::nanoseconds hold_threshold,
                                          bool synthetic) {
  // Stamped on the calling thread, so a queue held up by a slow action does not lengthen the
  // measured hold.
  send(CoordinatorInput{binding_id, shortcut, pressed, synthetic, activation, hold_threshold, Clock::now()});
}

void TranscriptionCoordinator::send(CoordinatorMessage message) {
  if (!channel_->send(std::move(message))) fw::log::warn(kLog, "Transcription coordinator channel closed");
}

void coordinator_loop(std::shared_ptr<CoordinatorChannel> receiver, fw::App& app, CoordinatorEnv env) {
  Coordinator(app, std::move(env)).run(*receiver);
}

void LoopEnded::set() {
  {
    std::lock_guard lock(mu_);
    ended_ = true;
  }
  cv_.notify_all();
}

std::optional<Clock::time_point> take_stopping_release() {
  std::lock_guard lock(g_release_mu);
  // Emptied on reading, so that one release is not credited to two stops.
  return std::exchange(g_stopping_release, std::nullopt);
}

void LoopEnded::wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return ended_; });
}

// Must not be called from an action on the coordinator thread: the wait ends only after the loop
// has returned, which it cannot do while that action is running.
void TranscriptionCoordinator::shut_down() {
  channel_->close();
  if (ended_) ended_->wait();
}

std::shared_ptr<TranscriptionCoordinator> start_transcription_coordinator(fw::App& app) {
  auto channel = std::make_shared<CoordinatorChannel>();
  auto ended = std::make_shared<LoopEnded>();
  auto coordinator = std::make_shared<TranscriptionCoordinator>(channel, ended);
  app.manage(coordinator);
  std::thread([channel, ended, &app] {
    coordinator_loop(channel, app);
    ended->set();
  }).detach();
  return coordinator;
}

void finish_transcription_session(fw::App& app) {
  // The unload comes first: ProcessingFinished may start the remembered press at once, and a later
  // unload could fall into that new recording.
  if (auto tm = app.try_state<TranscriptionManager>()) tm->maybe_unload_immediately("transcription session");
  if (auto c = app.try_state<TranscriptionCoordinator>()) c->send(ProcessingFinished{});
}

}  // namespace tivok
