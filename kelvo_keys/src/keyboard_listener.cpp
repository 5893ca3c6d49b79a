/*
 * Receives raw key and button events from a tap, keeps track of which modifier sides are down, and
 * puts the resulting KeyboardEvents on a channel for readers. The tracked modifiers belong to the
 * tap's callback, while the channel and the delivery counter are shared with the listener.
 * Separately, each change to the blocked set calls an observer that compares the wanted chords
 * with those already grabbed, then grabs or releases the difference.
 */
#include "kelvo_keys/keyboard_listener.h"

#include <atomic>

#include <algorithm>

namespace kelvo {

namespace keys = platform::keys;

void BlockedHotkeys::insert(const Hotkey& h) {
  {
    std::lock_guard lock(mu_);
    if (!set_.insert(h).second) return;
  }
  // Outside mu_, because the observer takes a snapshot, which locks mu_ again. A hotkey already in
  // the set returned above without a call.
  changed();
}

void BlockedHotkeys::erase(const Hotkey& h) {
  {
    std::lock_guard lock(mu_);
    if (set_.erase(h) == 0) return;
  }
  changed();
}

std::unordered_set<Hotkey> BlockedHotkeys::snapshot() const {
  std::lock_guard lock(mu_);
  return set_;
}

void BlockedHotkeys::set_observer(std::function<void()> observer) {
  // Waits for a running observer to finish, as changed() calls it under this lock; after
  // set_observer(nullptr) returns, the old one will not run again. An observer must therefore not
  // change the set or replace itself.
  std::lock_guard lock(observer_mu_);
  observer_ = std::move(observer);
}

void BlockedHotkeys::changed() {
  std::lock_guard lock(observer_mu_);
  if (observer_) observer_();
}

std::vector<keys::Grab> grabs_for(const Hotkey& h) {
  if (!h.key || is_mouse_key(*h.key) || h.modifiers.any(Modifiers::FN)) return {};
  auto sym = keysym_for_key(*h.key);
  if (!sym) return {};
  uint32_t mask = 0;
  // A grab knows no sides: CTRL_LEFT with Space grabs Space with the control mask, so the right
  // Ctrl chord is taken as well.
  if (h.modifiers.any(Modifiers::CTRL)) mask |= keys::kControlMask;
  if (h.modifiers.any(Modifiers::SHIFT)) mask |= keys::kShiftMask;
  if (h.modifiers.any(Modifiers::OPT)) mask |= keys::kMod1Mask;
  if (h.modifiers.any(Modifiers::CMD)) mask |= keys::kMod4Mask;
  return {keys::Grab{*sym, mask}};
}

namespace {

// Families of the resynchronisation: the core mask bit and the two sides.
struct FamilyMask {
  uint32_t core;
  uint32_t left, right;
};
// Alt also covers Mod5, since AltGr is tracked as the right Alt and commonly sits on that bit.
constexpr FamilyMask kFamilyMasks[] = {
    {keys::kControlMask, Modifiers::CTRL_LEFT, Modifiers::CTRL_RIGHT},
    {keys::kShiftMask, Modifiers::SHIFT_LEFT, Modifiers::SHIFT_RIGHT},
    {keys::kMod4Mask, Modifiers::CMD_LEFT, Modifiers::CMD_RIGHT},
    {keys::kMod1Mask | keys::kMod5Mask, Modifiers::OPT_LEFT, Modifiers::OPT_RIGHT},
};

// A family reported up clears both sides; one reported down while neither side is tracked
// counts as its left key (a modifier held before the tap started).
uint32_t resync(uint32_t tracked, uint32_t core_mods) {
  for (const auto& f : kFamilyMasks)
    if (!(core_mods & f.core)) tracked &= ~(f.left | f.right);
  // With CTRL_LEFT tracked and only Shift reported, Ctrl was cleared above and SHIFT_LEFT is added
  // here. A side already tracked is left alone, so a known right key is not turned into a left
  // one.
  for (const auto& f : kFamilyMasks)
    if ((core_mods & f.core) && !(tracked & (f.left | f.right))) tracked |= f.left;
  return tracked;
}

uint32_t family_of(uint32_t flag) {
  for (uint32_t f : {Modifiers::CTRL, Modifiers::SHIFT, Modifiers::OPT, Modifiers::CMD})
    if (flag & f) return f;
  return 0;
}

// X numbers the middle button 2 and the right one 3; 4 to 7 are scrolling and yield nothing.
std::optional<Key> button_key(uint32_t button) {
  switch (button) {
    case 1: return Key::MouseLeft;
    case 3: return Key::MouseRight;
    case 2: return Key::MouseMiddle;
    case 8: return Key::MouseX1;
    case 9: return Key::MouseX2;
    default: return std::nullopt;
  }
}

}  // namespace

struct KeyboardListener::Impl {
  std::shared_ptr<fw::Channel<KeyboardEvent>> events = std::make_shared<fw::Channel<KeyboardEvent>>();
  std::shared_ptr<std::atomic<uint64_t>> sent = std::make_shared<std::atomic<uint64_t>>(0);
  std::shared_ptr<BlockedHotkeys> blocked;
  std::unique_ptr<keys::KeyTap> tap;
  mutable std::mutex grab_mu;
  std::vector<keys::Grab> grabbed;
  std::vector<keys::Grab> held_elsewhere;  // refused: another client has them

  // Brings the tap's grabs in line with the blocked set.
  void sync_grabs() {
    if (!blocked || !tap) return;
    std::vector<keys::Grab> want;
    // Two hotkeys can need one chord, such as Ctrl+A and CtrlLeft+A; it is wanted once, so that it
    // is grabbed once and given up only when neither needs it.
    for (const auto& h : blocked->snapshot())
      for (const auto& g : grabs_for(h))
        if (std::find(want.begin(), want.end(), g) == want.end()) want.push_back(g);
    std::lock_guard lock(grab_mu);
    for (const auto& g : grabbed)
      if (std::find(want.begin(), want.end(), g) == want.end()) (void)tap->ungrab(g);
    std::vector<keys::Grab> now, refused;
    for (const auto& g : want) {
      if (std::find(grabbed.begin(), grabbed.end(), g) != grabbed.end()) {
        now.push_back(g);
        continue;
      }
      // Refused or failed chords stay out of `grabbed`, so the next sync tries them again if they
      // are still wanted; only a chord held by another client is remembered as refused.
      auto r = tap->grab(g);
      if (r.ok())
        now.push_back(g);
      else if (r.error() == keys::kChordHeldElsewhere)
        refused.push_back(g);
    }
    grabbed = std::move(now);
    held_elsewhere = std::move(refused);
  }
};

namespace {

// Turns raw events into KeyboardEvents; runs on the tap's thread.
class Translator {
 public:
  Translator(std::shared_ptr<fw::Channel<KeyboardEvent>> out, std::shared_ptr<std::atomic<uint64_t>> sent)
      : out_(std::move(out)), sent_(std::move(sent)) {}

  void operator()(const keys::RawEvent& e) {
    switch (e.kind) {
      case keys::RawKind::KeyDown:
      case keys::RawKind::KeyUp: key(e); break;
      case keys::RawKind::ButtonDown:
      case keys::RawKind::ButtonUp: button(e); break;
    }
  }

 private:
  void key(const keys::RawEvent& e) {
    const bool down = e.kind == keys::RawKind::KeyDown;
    if (auto flag = modifier_flag_from_keysym(e.keysym)) {
      const bool held = tracked_ & *flag;
      if (down && held) return;  // a repeat of a held modifier
      if (!down && !held) {
        // Released unseen: held before the tap started and counted as the family's other side.
        const uint32_t family = family_of(*flag) & tracked_;
        if (!family) return;
        tracked_ &= ~family;
        emit({KeyboardEventKind::ModifierChange, Modifiers(family), Modifiers(tracked_), false, std::nullopt});
        return;
      }
      tracked_ = down ? tracked_ | *flag : tracked_ & ~*flag;
      emit({KeyboardEventKind::ModifierChange, Modifiers(*flag), Modifiers(tracked_), down, std::nullopt});
      return;
    }
    auto k = key_from_keysym(e.keysym);
    if (!k) return;
    if (*k == Key::CapsLock) {
      // Reported as the lock state, once per toggle.
      if (down) emit({KeyboardEventKind::KeyChange, std::nullopt, Modifiers(tracked_), e.caps_locked, k});
      return;
    }
    tracked_ = resync(tracked_, e.mods);
    emit({KeyboardEventKind::KeyChange, std::nullopt, Modifiers(tracked_), down, k});
  }

  void button(const keys::RawEvent& e) {
    tracked_ = resync(tracked_, e.mods);
    auto k = button_key(e.button);
    if (!k) return;
    // Plain left and right clicks are nobody's business.
    if ((*k == Key::MouseLeft || *k == Key::MouseRight) && tracked_ == 0) return;
    emit({KeyboardEventKind::KeyChange, std::nullopt, Modifiers(tracked_), e.kind == keys::RawKind::ButtonDown, k});
  }

  void emit(KeyboardEvent e) {
    out_->send(std::move(e));
    // Counted after the send, so a reader waiting for delivered() events does not wait for one
    // still to be queued.
    sent_->fetch_add(1);
  }
  std::shared_ptr<fw::Channel<KeyboardEvent>> out_;
  std::shared_ptr<std::atomic<uint64_t>> sent_;
  uint32_t tracked_ = 0;
};

}  // namespace

KeyboardListener::KeyboardListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

KeyboardListener::~KeyboardListener() {
  // The observer holds a bare pointer to Impl and uses the tap, so it goes first; then the tap,
  // whose callback feeds the channel; the channel is closed last to end any waiting read.
  if (impl_->blocked) impl_->blocked->set_observer(nullptr);
  impl_->tap.reset();
  impl_->events->close();
}

std::optional<KeyboardEvent> KeyboardListener::try_recv() { return impl_->events->try_recv(); }

void KeyboardListener::close() { impl_->events->close(); }

uint64_t KeyboardListener::delivered() const { return impl_->sent->load(); }

bool KeyboardListener::held_elsewhere(const Hotkey& h) const {
  std::lock_guard lock(impl_->grab_mu);
  for (const auto& g : grabs_for(h))
    if (std::find(impl_->held_elsewhere.begin(), impl_->held_elsewhere.end(), g) != impl_->held_elsewhere.end())
      return true;
  return false;
}

std::string desktop_chord_name(const Hotkey& h) {
  std::string out;
  auto put = [&](std::string_view name) {
    if (!out.empty()) out += '+';
    out += name;
  };
  if (h.modifiers.any(Modifiers::CTRL)) put("Ctrl");
  if (h.modifiers.any(Modifiers::OPT)) put("Alt");
  if (h.modifiers.any(Modifiers::SHIFT)) put("Shift");
  if (h.modifiers.any(Modifiers::CMD)) put("Super");
  if (h.modifiers.any(Modifiers::FN)) put("Fn");
  if (h.key) put(key_display(*h.key));
  return out;
}

std::variant<KeyboardEvent, KeyboardListener::Timeout, KeyboardListener::Closed> KeyboardListener::recv_for(
    std::chrono::milliseconds limit) {
  // A queued event wins over the closed state, so events sent before the close are still read.
  if (auto e = impl_->events->recv_for(limit)) return *e;
  if (impl_->events->closed()) return Closed{};
  return Timeout{};
}

HotkeyResult<std::unique_ptr<KeyboardListener>> spawn_event_tap_thread(std::shared_ptr<BlockedHotkeys> blocked,
                                                                       std::shared_ptr<keys::KeyEventSource> source) {
  if (!source) source = keys::key_event_source();
  auto impl = std::make_unique<KeyboardListener::Impl>();
  impl->blocked = std::move(blocked);
  auto events = impl->events;
  auto translate = std::make_shared<Translator>(events, impl->sent);
  // The callbacks own the translator and the channel, not Impl, so they can run before `impl->tap`
  // is set and do not keep the listener alive.
  auto tap = source->open([translate](const keys::RawEvent& e) { (*translate)(e); }, [events] { events->close(); });
  if (!tap) return HotkeyError{HotkeyErrorKind::EventTapCreation, tap.error(), {}};
  impl->tap = std::move(tap).value();
  if (impl->blocked) {
    KeyboardListener::Impl* raw = impl.get();
    // Observer first, then one sync for hotkeys already in the set: a change made between the two
    // is still noticed. The pointer stays good because moving the unique_ptr does not move Impl.
    impl->blocked->set_observer([raw] { raw->sync_grabs(); });
    impl->sync_grabs();
  }
  return std::make_unique<KeyboardListener>(std::move(impl));
}

}  // namespace kelvo
