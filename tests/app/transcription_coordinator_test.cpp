// The coordinator's decisions, driven with send-side instants and a recording action table.
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "actions.h"
#include "fw/app.h"
#include "base/log.h"
#include "transcription_coordinator.h"

namespace tivok {
namespace {
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr auto Toggle = ShortcutActivation::Toggle;
constexpr auto Ptt = ShortcutActivation::PushToTalk;
constexpr auto Hold = ShortcutActivation::HoldOrToggle;

// Shared by the test thread and the coordinator thread. The mutex guards the two lists and both
// flags, so a test also takes it to change refuse_start.
struct Journal {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> actions, logs;
  bool recording = false;
  bool refuse_start = false;

  // The target must be one of this journal's own lists, since the lock covers nothing else. The
  // lock is released before the notification, so a woken waiter can take it at once.
  void add(std::vector<std::string>& to, std::string s) {
    {
      std::lock_guard lock(mu);
      to.push_back(std::move(s));
    }
    cv.notify_all();
  }
  // The predicate runs with the mutex held and so must not lock it or call add. The result is
  // false if it still fails after ten seconds.
  bool wait(const std::function<bool()>& pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, pred);
  }
};

class RecordingAction : public ShortcutAction {
 public:
  explicit RecordingAction(Journal& j) : j_(j) {}
  // The flag is set before the action is listed, so whoever sees "start:" in the list also sees
  // the matching recording state. The lock is given up in between because add takes the same
  // non-recursive mutex.
  void start(fw::App&, const std::string& id, const std::string&) const override {
    {
      std::lock_guard lock(j_.mu);
      // With refuse_start set the action still runs and is listed, but recording stays false. That
      // is how a failed start looks to the coordinator, which asks through is_recording.
      j_.recording = !j_.refuse_start;
    }
    j_.add(j_.actions, "start:" + id);
  }
  void stop(fw::App&, const std::string& id, const std::string&) const override {
    {
      std::lock_guard lock(j_.mu);
      j_.recording = false;
    }
    j_.add(j_.actions, "stop:" + id);
  }

 private:
  Journal& j_;
};

class CoordinatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* id : {"transcribe", "handsfree", "paste_raw"})
      map.actions[id] = std::make_shared<RecordingAction>(journal);
    // The second callback accepts every level, and the first keeps only the coordinator's target,
    // so lines from other parts of the program don't reach the journal.
    log_output = fw::log::add_output(
        [this](const fw::log::Record& r, const std::string&) {
          if (r.target == "kelvo_app_lib::transcription_coordinator") journal.add(journal.logs, std::string(r.message));
        },
        [](fw::log::Level, std::string_view) { return true; });
    CoordinatorEnv env;
    env.actions = &map;
    env.is_recording = [this](fw::App&) {
      std::lock_guard lock(journal.mu);
      return journal.recording;
    };
    env.cancel_operation = [this](fw::App&) { journal.add(journal.actions, "cancel"); };
    // Started last, when the map, the journal and the environment are ready. The environment is
    // copied into the thread, but its callbacks and its map pointer still refer to the fixture, so
    // the thread must end before the fixture does.
    thread = std::thread([this, env] { coordinator_loop(channel, app, env); });
  }
  void TearDown() override {
    // Closing the channel makes the loop return, and the log output is removed only after the
    // join, so the thread never runs without its journal.
    channel->close();
    thread.join();
    fw::log::remove_output(log_output);
  }

  // Times are offsets from one base instant and travel inside the message. Presses at 1000 and
  // 1020 are 20 ms apart for the coordinator however fast the test sends them, so no test has to
  // sleep.
  void in(const std::string& id, bool pressed, ShortcutActivation a, int at_ms, int threshold_ms = 0,
          bool synthetic = false) {
    channel->send(CoordinatorInput{id, "ctrl+space", pressed, synthetic, a, std::chrono::milliseconds(threshold_ms),
                                   base + std::chrono::milliseconds(at_ms)});
  }
  void finished() { channel->send(ProcessingFinished{}); }
  // Waits for the log line, then compares every action so far.
  void expect_after_log(const std::string& line, std::vector<std::string> actions) {
    // A match from earlier in the same test also satisfies this wait, so each expected line should
    // be new at the point where it is used. The wait gives the mutex back, hence the second lock
    // for the comparison.
    ASSERT_TRUE(journal.wait([&] { return std::find(journal.logs.begin(), journal.logs.end(), line) != journal.logs.end(); }))
        << line;
    std::lock_guard lock(journal.mu);
    EXPECT_EQ(journal.actions, actions);
  }
  // Waits for at least as many actions as expected and then compares the whole list. A surplus
  // action that comes later is seen only by the next comparison in the test.
  void expect_actions(std::vector<std::string> actions) {
    EXPECT_TRUE(journal.wait([&] { return journal.actions.size() >= actions.size(); }));
    std::lock_guard lock(journal.mu);
    EXPECT_EQ(journal.actions, actions);
  }

  Journal journal;
  ActionMap map;
  fw::App app;
  std::shared_ptr<CoordinatorChannel> channel = std::make_shared<CoordinatorChannel>();
  std::thread thread;
  int log_output = 0;
  Clock::time_point base = Clock::now();
};

TEST_F(CoordinatorTest, ToggleStartsLockedAndTheNextPressStops) {
  in("transcribe", true, Toggle, 0);
  in("transcribe", false, Toggle, 100);
  in("transcribe", true, Toggle, 500);
  expect_actions({"start:transcribe", "stop:transcribe"});
  // While processing a press is remembered and started when the pipeline drains.
  in("transcribe", true, Toggle, 700);
  expect_after_log("Remembering press for 'transcribe': pipeline busy", {"start:transcribe", "stop:transcribe"});
  // Only one press is remembered: 'transcribe' holds the place, so a different binding is turned
  // away and only 'transcribe' starts after the drain.
  in("paste_raw", true, Toggle, 800);
  expect_after_log("Ignoring input for 'paste_raw': 'transcribe' is already pending",
                   {"start:transcribe", "stop:transcribe"});
  finished();
  expect_actions({"start:transcribe", "stop:transcribe", "start:transcribe"});
  in("transcribe", true, Toggle, 1200);
  expect_actions({"start:transcribe", "stop:transcribe", "start:transcribe", "stop:transcribe"});
}

TEST_F(CoordinatorTest, PushToTalkReleaseStopsUnlessPressedAgainWithinTheGrace) {
  in("transcribe", true, Ptt, 0);
  in("transcribe", false, Ptt, 1000);
  in("transcribe", true, Ptt, 1020);  // within 50 ms: the release never happened
  // 80 ms after the previous press is too late for the debounce, so this press gets as far as the
  // held-key check. The next one follows after only 10 ms and is debounced.
  in("transcribe", true, Ptt, 1100);  // auto-repeat
  expect_after_log("Ignoring press for 'transcribe': key is held", {"start:transcribe"});
  in("transcribe", true, Ptt, 1110);  // a bounce
  expect_after_log("Debounced press for 'transcribe'", {"start:transcribe"});
  // No input follows this release, so the stop has to come from the grace period running out and
  // not from a later message.
  in("transcribe", false, Ptt, 1200);
  expect_actions({"start:transcribe", "stop:transcribe"});
}

TEST_F(CoordinatorTest, HoldOrToggleTapLocksAndLongHoldStops) {
  in("transcribe", true, Hold, 0, 300);
  // Held for 200 ms, below the 300 ms threshold, so this counts as a tap. The second round below
  // holds from 2000 to 2400, which is 400 ms, and its release stops the recording.
  in("transcribe", false, Hold, 200, 300);
  expect_after_log("Tap (200ms) for 'transcribe': recording locked on until the next press", {"start:transcribe"});
  in("transcribe", false, Hold, 300, 300);  // locked: releases do nothing
  in("transcribe", true, Hold, 900, 300);
  expect_actions({"start:transcribe", "stop:transcribe"});
  finished();
  in("transcribe", true, Hold, 2000, 300);
  in("transcribe", false, Hold, 2400, 300);
  expect_actions({"start:transcribe", "stop:transcribe", "start:transcribe", "stop:transcribe"});
}

TEST_F(CoordinatorTest, PressesWhileBusyFollowTheirRelease) {
  in("transcribe", true, Toggle, 0);
  in("transcribe", true, Toggle, 100);
  expect_actions({"start:transcribe", "stop:transcribe"});
  // A held push-to-talk press released before the drain is forgotten.
  in("transcribe", true, Ptt, 200);
  // The hold is counted from the remembered press: 700 - 200 = 500 ms, the figure in the log line.
  // The place is then free for the next press.
  in("transcribe", false, Ptt, 700);
  expect_after_log("Forgetting remembered press for 'transcribe': released after a 500ms hold while busy",
                   {"start:transcribe", "stop:transcribe"});
  // A hold-or-toggle tap while busy starts locked once drained: a release no longer stops it.
  in("transcribe", true, Hold, 800, 300);
  in("transcribe", false, Hold, 900, 300);
  expect_after_log("Tap (100ms) for 'transcribe' while busy: will start locked on when the pipeline drains",
                   {"start:transcribe", "stop:transcribe"});
  finished();
  expect_actions({"start:transcribe", "stop:transcribe", "start:transcribe"});
  in("transcribe", false, Hold, 1500, 300);
  in("transcribe", true, Hold, 1600, 300);
  expect_actions({"start:transcribe", "stop:transcribe", "start:transcribe", "stop:transcribe"});
}

TEST_F(CoordinatorTest, DebounceAppliesToKeysOnly) {
  in("transcribe", true, Toggle, 0);
  in("transcribe", true, Toggle, 20);
  expect_after_log("Debounced press for 'transcribe'", {"start:transcribe"});
  // Only 30 ms after the last key press, yet it stops the recording because it is synthetic. The
  // next one comes 20 ms later and finds the pipeline busy.
  in("transcribe", true, Toggle, 50, 0, true);
  in("transcribe", true, Toggle, 70, 0, true);  // the second synthetic toggle is remembered, not debounced
  expect_after_log("Remembering press for 'transcribe': pipeline busy", {"start:transcribe", "stop:transcribe"});
}

TEST_F(CoordinatorTest, HandsfreeTakesOverAFreshHeldRecording) {
  in("transcribe", true, Ptt, 0);
  in("handsfree", true, Toggle, 1000);
  // The held recording is dropped through cancel_operation, so there is no "stop:transcribe"
  // between the two starts.
  expect_actions({"start:transcribe", "cancel", "start:handsfree"});
  in("transcribe", true, Ptt, 1100);
  expect_after_log("Ignoring press for 'transcribe': another binding is recording",
                   {"start:transcribe", "cancel", "start:handsfree"});
  in("handsfree", true, Toggle, 2000);
  expect_actions({"start:transcribe", "cancel", "start:handsfree", "stop:handsfree"});
  finished();
  // At 1.5 s the window has closed.
  in("transcribe", true, Ptt, 3000);
  // 4500 - 3000 = 1500 ms after the held press, which is already too late. The takeover above came
  // after 1000 ms.
  in("handsfree", true, Toggle, 4500);
  expect_after_log("Ignoring press for 'handsfree': another binding is recording",
                   {"start:transcribe", "cancel", "start:handsfree", "stop:handsfree", "start:transcribe"});
}

TEST_F(CoordinatorTest, FailedStartsCancelsAndUnknownBindings) {
  {
    std::lock_guard lock(journal.mu);
    journal.refuse_start = true;
  }
  in("transcribe", true, Toggle, 0);
  // The log line also orders the two threads: once it is there, the coordinator has seen the
  // refused start, and the flag can be reset without changing that outcome.
  expect_after_log("Start for 'transcribe' did not begin recording; staying idle", {"start:transcribe"});
  {
    std::lock_guard lock(journal.mu);
    journal.refuse_start = false;
  }
  in("transcribe", true, Toggle, 100);  // idle again: starts afresh
  expect_actions({"start:transcribe", "start:transcribe"});
  // The message only makes the coordinator idle. It doesn't call cancel_operation, so no "cancel"
  // appears in the list.
  channel->send(CoordinatorCancel{true});
  in("transcribe", true, Toggle, 200);  // idle after the cancel: starts rather than stops
  expect_actions({"start:transcribe", "start:transcribe", "start:transcribe"});
  in("nobody", true, Toggle, 300);
  in("nobody", true, Toggle, 400);
  expect_after_log("Ignoring press for 'nobody': another binding is recording",
                   {"start:transcribe", "start:transcribe", "start:transcribe"});
  // Sent while 'transcribe' is recording. The coordinator must become idle on it, or the press
  // below would be ignored again and never reach the action lookup.
  finished();
  in("nobody", true, Toggle, 500);
  expect_after_log("No action in ACTION_MAP for 'nobody'", {"start:transcribe", "start:transcribe", "start:transcribe"});
}

TEST(ActionTable, BindingsAndTheirFlags) {
  const ActionMap& m = ACTION_MAP();
  // Five transcribing bindings and four others, all named below. A new binding changes this number
  // and needs an entry in one of the two lists.
  EXPECT_EQ(m.actions.size(), 9u);
  struct Case {
    const char* id;
    bool post_process, raw, voice_edit;
  } cases[] = {{"transcribe", false, false, false},
               {"handsfree", false, false, false},
               {"paste_raw", false, true, false},
               {"transcribe_with_post_process", true, false, false},
               {"command", false, false, true}};
  for (const auto& c : cases) {
    auto* a = dynamic_cast<const TranscribeAction*>(m.find(c.id));
    ASSERT_NE(a, nullptr) << c.id;
    EXPECT_EQ(a->post_process, c.post_process) << c.id;
    EXPECT_EQ(a->raw, c.raw) << c.id;
    EXPECT_EQ(a->voice_edit, c.voice_edit) << c.id;
  }
  for (const char* id : {"paste_last", "memo", "cancel", "test"}) {
    // Needed before the cast: dynamic_cast of a null pointer is null too, so the check below would
    // also pass for a missing binding.
    EXPECT_NE(m.find(id), nullptr) << id;
    EXPECT_EQ(dynamic_cast<const TranscribeAction*>(m.find(id)), nullptr) << id;
  }
}

}  // namespace
}  // namespace tivok
