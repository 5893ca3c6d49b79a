#include "fw/global_shortcut.h"

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/log.h"
#include "base/utf8.h"
#include "fw/app.h"
#include "platform/key_events.h"

namespace fw {
namespace {

constexpr const char* kLog = "fw::global_shortcut";

// Only these bits tell shortcuts apart; the lock keys (Caps, Num, Scroll) are ignored.
constexpr uint32_t kChordMask = ShortcutModifiers::Shift | ShortcutModifiers::Control | ShortcutModifiers::Alt |
                                ShortcutModifiers::Super | platform::keys::kMod5Mask;

struct Modifier {
  const char* word;
  uint32_t bit;
};
constexpr Modifier kModifiers[] = {
    {"ctrl", ShortcutModifiers::Control},  {"control", ShortcutModifiers::Control},
    {"shift", ShortcutModifiers::Shift},   {"alt", ShortcutModifiers::Alt},
    {"option", ShortcutModifiers::Alt},    {"super", ShortcutModifiers::Super},
    {"cmd", ShortcutModifiers::Super},     {"command", ShortcutModifiers::Super},
    {"meta", ShortcutModifiers::Super},    {"win", ShortcutModifiers::Super},
    {"windows", ShortcutModifiers::Super},
};

struct NamedKey {
  const char* name;  // the first name of a keysym is its text form
  uint32_t keysym;
};
constexpr NamedKey kNamedKeys[] = {
    {"space", 0x20},          {"enter", 0xff0d},       {"return", 0xff0d},        {"tab", 0xff09},
    {"escape", 0xff1b},       {"esc", 0xff1b},         {"backspace", 0xff08},     {"delete", 0xffff},
    {"del", 0xffff},          {"insert", 0xff63},      {"home", 0xff50},          {"end", 0xff57},
    {"pageup", 0xff55},       {"pagedown", 0xff56},    {"up", 0xff52},            {"arrowup", 0xff52},
    {"down", 0xff54},         {"arrowdown", 0xff54},   {"left", 0xff51},          {"arrowleft", 0xff51},
    {"right", 0xff53},        {"arrowright", 0xff53},  {"printscreen", 0xff61},   {"pause", 0xff13},
    {"comma", ','},           {"period", '.'},         {"slash", '/'},            {"backslash", '\\'},
    {"semicolon", ';'},       {"quote", '\''},         {"backquote", '`'},        {"grave", '`'},
    {"minus", '-'},           {"equal", '='},          {"bracketleft", '['},      {"bracketright", ']'},
    {"mediaplaypause", 0x1008ff14}, {"mediastop", 0x1008ff15}, {"mediaprevioustrack", 0x1008ff16},
    {"medianexttrack", 0x1008ff17}, {"audiovolumeup", 0x1008ff13}, {"audiovolumedown", 0x1008ff11},
    {"audiovolumemute", 0x1008ff12},
};
constexpr uint32_t kF1 = 0xffbe;

// The shortcut modifier a modifier key's keysym stands for, or 0.
uint32_t modifier_bit(uint32_t keysym) {
  switch (keysym) {
    case 0xffe1: case 0xffe2: return ShortcutModifiers::Shift;
    case 0xffe3: case 0xffe4: return ShortcutModifiers::Control;
    case 0xffe9: case 0xffea: case 0xffe7: case 0xffe8: return ShortcutModifiers::Alt;
    case 0xffeb: case 0xffec: return ShortcutModifiers::Super;
    default: return 0;
  }
}

std::optional<uint32_t> keysym_of(const std::string& name) {
  if (name.size() == 1) {
    const unsigned char c = static_cast<unsigned char>(name[0]);
    if (std::isalnum(c)) return c;
    if (std::string_view(",./\\;'`-=[]").find(static_cast<char>(c)) != std::string_view::npos) return c;
    return std::nullopt;
  }
  // "keya" and "digit1", the names of physical key codes.
  if (name.size() == 4 && name.starts_with("key") && std::isalpha(static_cast<unsigned char>(name[3])))
    return static_cast<uint32_t>(name[3]);
  if (name.size() == 6 && name.starts_with("digit") && std::isdigit(static_cast<unsigned char>(name[5])))
    return static_cast<uint32_t>(name[5]);
  if (name.size() >= 2 && name.size() <= 3 && name[0] == 'f' &&
      std::all_of(name.begin() + 1, name.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
    const int n = std::stoi(name.substr(1));
    if (n >= 1 && n <= 24) return kF1 + static_cast<uint32_t>(n - 1);
    return std::nullopt;
  }
  for (const auto& k : kNamedKeys)
    if (name == k.name) return k.keysym;
  return std::nullopt;
}

std::string key_text(uint32_t keysym) {
  if (keysym >= kF1 && keysym < kF1 + 24) return "f" + std::to_string(keysym - kF1 + 1);
  for (const auto& k : kNamedKeys)
    if (k.keysym == keysym && std::string_view(k.name).size() > 1) return k.name;
  if (keysym < 0x80) return std::string(1, static_cast<char>(keysym));
  return fmt::format("0x{:x}", keysym);
}

}  // namespace

std::string Shortcut::text() const {
  std::string out;
  auto add = [&](std::string_view part) {
    if (!out.empty()) out += '+';
    out += part;
  };
  if (mods & ShortcutModifiers::Control) add("ctrl");
  if (mods & ShortcutModifiers::Alt) add("alt");
  if (mods & ShortcutModifiers::Shift) add("shift");
  if (mods & ShortcutModifiers::Super) add("super");
  add(key_text(keysym));
  return out;
}

Result<Shortcut> parse_shortcut(std::string_view text) {
  Shortcut s;
  bool have_key = false;
  size_t start = 0;
  while (true) {
    const size_t plus = text.find('+', start);
    const std::string_view raw = text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
    const std::string part = fw::ascii_lower(trim_unicode_space(raw));
    if (part.empty()) return err("empty key name in '{}'", text);
    auto m = std::find_if(std::begin(kModifiers), std::end(kModifiers),
                          [&](const Modifier& mod) { return part == mod.word; });
    if (m != std::end(kModifiers)) {
      s.mods |= m->bit;
    } else {
      auto sym = keysym_of(part);
      if (!sym) return err("unknown key '{}'", std::string(trim_unicode_space(raw)));
      if (have_key) return err("more than one main key in '{}'", text);
      s.keysym = *sym;
      have_key = true;
    }
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (!have_key) return err("no main key in '{}'", text);
  return s;
}

GlobalShortcut::GlobalShortcut(App& app, std::shared_ptr<platform::keys::KeyEventSource> source)
    : app_(app), source_(std::move(source)) {}

GlobalShortcut::~GlobalShortcut() {
  std::unique_ptr<platform::keys::KeyTap> tap;
  {
    std::lock_guard lock(register_mu_);
    tap = std::move(tap_);
  }
  tap.reset();  // joins the tap's thread, which may be in on_event
}

bool GlobalShortcut::is_registered(const Shortcut& s) const {
  std::lock_guard lock(table_mu_);
  return handlers_.count(s) > 0;
}

Result<void> GlobalShortcut::register_shortcut(const Shortcut& s, Handler handler) {
  std::lock_guard reg(register_mu_);
  if (is_registered(s)) return err("the shortcut '{}' is already registered", s.text());
  bool ended = false;
  {
    std::lock_guard lock(table_mu_);
    ended = std::exchange(tap_ended_, false);
  }
  if (ended) tap_.reset();
  if (!tap_) {
    auto source = source_ ? source_ : platform::keys::key_event_source();
    auto opened = source->open([this](const platform::keys::RawEvent& e) { on_event(e); }, [this] { on_end(); });
    if (!opened) return err("cannot listen to the keyboard: {}", opened.error());
    tap_ = std::move(opened).value();
    // A tap opened anew holds none of the earlier grabs.
    std::vector<Shortcut> earlier;
    {
      std::lock_guard lock(table_mu_);
      for (const auto& [shortcut, h] : handlers_) earlier.push_back(shortcut);
    }
    for (const auto& e : earlier)
      if (auto r = tap_->grab({e.keysym, e.mods}); !r) log::warn(kLog, "could not grab '{}' again: {}", e.text(), r.error());
  }
  if (auto r = tap_->grab({s.keysym, s.mods}); !r) return std::move(r).take_error();
  std::lock_guard lock(table_mu_);
  handlers_[s] = std::make_shared<Handler>(std::move(handler));
  return {};
}

Result<void> GlobalShortcut::unregister(const Shortcut& s) {
  std::lock_guard reg(register_mu_);
  if (!is_registered(s)) return err("the shortcut '{}' is not registered", s.text());
  // A chord the session keeps grabbed keeps its handler: it may still fire.
  if (tap_)
    if (auto r = tap_->ungrab({s.keysym, s.mods}); !r) return r;
  std::lock_guard lock(table_mu_);
  handlers_.erase(s);
  for (auto it = held_.begin(); it != held_.end();) it = it->second == s ? held_.erase(it) : std::next(it);
  return {};
}

bool GlobalShortcut::listening() const {
  std::lock_guard reg(register_mu_);
  std::lock_guard lock(table_mu_);
  return tap_ && !tap_ended_;
}

void GlobalShortcut::on_event(const platform::keys::RawEvent& e) {
  using platform::keys::RawKind;
  if (e.kind != RawKind::KeyDown && e.kind != RawKind::KeyUp) return;
  struct Delivery {
    Shortcut shortcut;
    std::shared_ptr<Handler> handler;
    ShortcutState state;
  };
  std::vector<Delivery> out;
  {
    std::lock_guard lock(table_mu_);
    auto release = [&](std::map<uint32_t, Shortcut>::iterator h) {
      if (auto it = handlers_.find(h->second); it != handlers_.end())
        out.push_back({h->second, it->second, ShortcutState::Released});
      return held_.erase(h);
    };
    if (e.kind == RawKind::KeyDown) {
      // Key presses do not repeat here: a press of a held key means its release went missing.
      if (auto h = held_.find(e.keysym); h != held_.end()) release(h);
      const Shortcut s{e.mods & kChordMask, e.keysym};
      if (auto it = handlers_.find(s); it != handlers_.end()) {
        held_[e.keysym] = s;
        out.push_back({s, it->second, ShortcutState::Pressed});
      }
    } else if (auto h = held_.find(e.keysym); h != held_.end()) {
      release(h);
    } else if (const uint32_t bit = modifier_bit(e.keysym); bit != 0) {
      // Letting go of one of its modifiers ends the chord as well.
      for (auto it = held_.begin(); it != held_.end();) it = (it->second.mods & bit) ? release(it) : std::next(it);
    }
  }
  for (const auto& d : out) (*d.handler)(app_, d.shortcut, d.state);
}

void GlobalShortcut::on_end() {
  log::warn(kLog, "the keyboard tap of the global shortcuts has ended");
  std::lock_guard lock(table_mu_);
  tap_ended_ = true;
  held_.clear();
}

std::unique_ptr<Plugin> make_global_shortcut_plugin() {
  return make_plugin("global-shortcut", [](App& app) -> Result<void> {
    app.manage(std::make_shared<GlobalShortcut>(app, platform::keys::make_session_shortcut_source()));
    return {};
  });
}

}  // namespace fw
