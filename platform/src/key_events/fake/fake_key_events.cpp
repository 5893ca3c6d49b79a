// The scriptable key-event source: one thread per tap, fed by inject.
#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "base/channel.h"
#include "platform/key_events.h"

namespace platform::keys {

namespace {
// An event to deliver, or (`end`) the end of the tap.
struct TapMessage {
  bool end = false;
  RawEvent event;
  std::shared_ptr<std::promise<void>> done;
};
}  // namespace

struct FakeKeyEventSource::Shared {
  mutable std::mutex mu;
  std::string open_error;
  std::string ungrab_error;
  std::vector<Grab> held_elsewhere;
  struct Tap {
    std::shared_ptr<fw::Channel<TapMessage>> inbox;
    std::vector<Grab> grabs;
  };
  std::vector<std::shared_ptr<Tap>> taps;
  bool grabbed_elsewhere = false;
  bool hear_while_grabbed = false;
  std::optional<int32_t> holder_pid;
};

namespace {

class FakeTap : public KeyTap {
 public:
  FakeTap(std::shared_ptr<FakeKeyEventSource::Shared> shared, EventCallback on_event, EndCallback on_end)
      : shared_(std::move(shared)), tap_(std::make_shared<FakeKeyEventSource::Shared::Tap>()) {
    tap_->inbox = std::make_shared<fw::Channel<TapMessage>>();
    {
      std::lock_guard lock(shared_->mu);
      shared_->taps.push_back(tap_);
    }
    thread_ = std::thread([inbox = tap_->inbox, on_event = std::move(on_event), on_end = std::move(on_end)] {
      while (auto m = inbox->recv()) {
        if (m->end) {
          if (on_end) on_end();
          break;
        }
        on_event(m->event);
        m->done->set_value();
      }
      // Whoever still waits on a delivery is released.
      inbox->close();
      while (auto m = inbox->try_recv())
        if (!m->end) m->done->set_value();
    });
  }
  ~FakeTap() override {
    {
      std::lock_guard lock(shared_->mu);
      std::erase(shared_->taps, tap_);
    }
    tap_->inbox->close();
    thread_.join();
  }
  fw::Result<void> grab(const Grab& chord) override {
    std::lock_guard lock(shared_->mu);
    auto held = [&](const std::vector<Grab>& v) { return std::find(v.begin(), v.end(), chord) != v.end(); };
    if (held(shared_->held_elsewhere)) return fw::err(kChordHeldElsewhere);
    for (const auto& t : shared_->taps)
      if (t != tap_ && held(t->grabs)) return fw::err(kChordHeldElsewhere);
    if (!held(tap_->grabs)) tap_->grabs.push_back(chord);
    return {};
  }
  fw::Result<void> ungrab(const Grab& chord) override {
    std::lock_guard lock(shared_->mu);
    if (!shared_->ungrab_error.empty()) return fw::err(shared_->ungrab_error);
    std::erase(tap_->grabs, chord);
    return {};
  }

 private:
  std::shared_ptr<FakeKeyEventSource::Shared> shared_;
  std::shared_ptr<FakeKeyEventSource::Shared::Tap> tap_;
  std::thread thread_;
};

}  // namespace

FakeKeyEventSource::FakeKeyEventSource() : shared_(std::make_shared<Shared>()) {}
FakeKeyEventSource::~FakeKeyEventSource() = default;

fw::Result<std::unique_ptr<KeyTap>> FakeKeyEventSource::open(EventCallback on_event, EndCallback on_end) {
  {
    std::lock_guard lock(shared_->mu);
    if (!shared_->open_error.empty()) return fw::err(shared_->open_error);
  }
  return std::unique_ptr<KeyTap>(std::make_unique<FakeTap>(shared_, std::move(on_event), std::move(on_end)));
}

void FakeKeyEventSource::inject(const RawEvent& event) {
  std::vector<std::future<void>> waits;
  {
    std::lock_guard lock(shared_->mu);
    for (const auto& t : shared_->taps) {
      auto done = std::make_shared<std::promise<void>>();
      if (t->inbox->send(TapMessage{false, event, done})) waits.push_back(done->get_future());
    }
  }
  for (auto& w : waits) w.wait();
}

bool FakeKeyEventSource::keyboard_grabbed_elsewhere() {
  std::lock_guard lock(shared_->mu);
  return shared_->grabbed_elsewhere;
}

void FakeKeyEventSource::set_keyboard_grabbed_elsewhere(bool grabbed) {
  std::lock_guard lock(shared_->mu);
  shared_->grabbed_elsewhere = grabbed;
}

std::optional<int32_t> FakeKeyEventSource::keyboard_grab_holder_pid() {
  std::lock_guard lock(shared_->mu);
  return shared_->holder_pid;
}

bool FakeKeyEventSource::taps_hear_keys_while_grabbed_elsewhere() {
  std::lock_guard lock(shared_->mu);
  return shared_->hear_while_grabbed;
}

void FakeKeyEventSource::set_taps_hear_keys_while_grabbed_elsewhere(bool hear) {
  std::lock_guard lock(shared_->mu);
  shared_->hear_while_grabbed = hear;
}

void FakeKeyEventSource::set_keyboard_grab_holder_pid(std::optional<int32_t> pid) {
  std::lock_guard lock(shared_->mu);
  shared_->holder_pid = pid;
}

void FakeKeyEventSource::fail_open(std::string error) {
  std::lock_guard lock(shared_->mu);
  shared_->open_error = std::move(error);
}

void FakeKeyEventSource::fail_ungrab(std::string error) {
  std::lock_guard lock(shared_->mu);
  shared_->ungrab_error = std::move(error);
}

void FakeKeyEventSource::hold_elsewhere(const Grab& chord) {
  std::lock_guard lock(shared_->mu);
  shared_->held_elsewhere.push_back(chord);
}

std::vector<Grab> FakeKeyEventSource::grabs() const {
  std::lock_guard lock(shared_->mu);
  std::vector<Grab> all;
  for (const auto& t : shared_->taps) all.insert(all.end(), t->grabs.begin(), t->grabs.end());
  return all;
}

size_t FakeKeyEventSource::open_taps() const {
  std::lock_guard lock(shared_->mu);
  return shared_->taps.size();
}

void FakeKeyEventSource::end_all() {
  std::lock_guard lock(shared_->mu);
  for (const auto& t : shared_->taps) t->inbox->send(TapMessage{true, {}, nullptr});
}

}  // namespace platform::keys
