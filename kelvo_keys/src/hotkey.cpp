/*
 * Turns hotkey text such as "ctrl_left+shift+a" into modifier bits plus an optional key, writes
 * that pair back in several text forms, and decides whether the modifiers held satisfy those a
 * hotkey asks for. One table of modifier families, each with a left and a right bit, drives the
 * display form, the binding form and the matching, so the three treat sides alike. Parsing goes by
 * two alias tables with lower-case entries, hence the lower-casing before the lookups.
 */
#include "kelvo_keys/hotkey.h"

#include <fmt/format.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>

#include <unordered_map>
#include <vector>

#include "base/utf8.h"
#include "key_table.h"

namespace kelvo {
namespace {

// The spellings carry no side: the writers append "Left" or "_left" and so on, and use the bare
// word when both bits are set.
struct Family {
  uint32_t left, right;
  const char* binding;  // "ctrl"
  const char* display;  // "Ctrl"
  const char* flag;     // "CTRL"
};
// Control, Option, Shift, Command: the order of every written form.
constexpr Family kFamilies[] = {
    {Modifiers::CTRL_LEFT, Modifiers::CTRL_RIGHT, "ctrl", "Ctrl", "CTRL"},
    {Modifiers::OPT_LEFT, Modifiers::OPT_RIGHT, "option", "Opt", "OPT"},
    {Modifiers::SHIFT_LEFT, Modifiers::SHIFT_RIGHT, "shift", "Shift", "SHIFT"},
    {Modifiers::CMD_LEFT, Modifiers::CMD_RIGHT, "command", "Cmd", "CMD"},
};

// Filled once, on the first call, and read-only afterwards. Entries must be lower-case, as
// parse_hotkey lowers a token before the lookup, and a name listed twice would keep its first
// meaning because emplace does not overwrite.
const std::unordered_map<std::string, uint32_t>& modifier_aliases() {
  static const auto map = [] {
    std::unordered_map<std::string, uint32_t> m;
    auto add = [&](uint32_t flags, std::initializer_list<const char*> names) {
      for (const char* n : names) m.emplace(n, flags);
    };
    add(Modifiers::CMD, {"cmd", "command", "win", "windows", "meta", "super"});
    add(Modifiers::CMD_LEFT, {"lcmd", "lcommand", "cmdleft", "cmd_left", "commandleft", "command_left", "winleft",
                              "win_left", "windowsleft", "windows_left", "metaleft", "meta_left", "superleft",
                              "super_left"});
    add(Modifiers::CMD_RIGHT, {"rcmd", "rcommand", "cmdright", "cmd_right", "commandright", "command_right",
                               "winright", "win_right", "windowsright", "windows_right", "metaright", "meta_right",
                               "superright", "super_right"});
    add(Modifiers::CTRL, {"ctrl", "control"});
    add(Modifiers::CTRL_LEFT, {"lctrl", "lcontrol", "ctrlleft", "ctrl_left", "controlleft", "control_left"});
    add(Modifiers::CTRL_RIGHT, {"rctrl", "rcontrol", "ctrlright", "ctrl_right", "controlright", "control_right"});
    add(Modifiers::SHIFT, {"shift"});
    add(Modifiers::SHIFT_LEFT, {"lshift", "shiftleft", "shift_left"});
    add(Modifiers::SHIFT_RIGHT, {"rshift", "shiftright", "shift_right"});
    add(Modifiers::OPT, {"opt", "option", "alt"});
    add(Modifiers::OPT_LEFT, {"lopt", "lalt", "loption", "optleft", "opt_left", "altleft", "alt_left", "optionleft",
                              "option_left"});
    add(Modifiers::OPT_RIGHT, {"ropt", "ralt", "roption", "altgr", "optright", "opt_right", "altright", "alt_right",
                               "optionright", "option_right"});
    add(Modifiers::FN, {"fn", "function"});
    return m;
  }();
  return map;
}

// The root locale keeps the result the same for every user: under Turkish rules the "I" of "SHIFT"
// would become a dotless letter and miss the "shift" entry. Malformed bytes come out as U+FFFD,
// which no alias contains.
std::string lower(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// The parts are views into `text`, so they live no longer than its buffer. Empty parts are kept:
// "ctrl++a" gives "ctrl", "" and "a", and empty text gives one empty part.
std::vector<std::string_view> split_plus(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t p = text.find('+', start);
    parts.push_back(text.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  return parts;
}

// No side required means neither may be held; both required means either one will do, which is how
// a plain "ctrl" is matched; one side required means that side must be held, whether or not the
// other is down too.
bool family_matches(uint32_t required, uint32_t actual, uint32_t left, uint32_t right) {
  const bool rl = required & left, rr = required & right;
  const bool al = actual & left, ar = actual & right;
  if (!rl && !rr) return !al && !ar;
  if (rl && rr) return al || ar;
  if (rl) return al;
  return ar;
}

}  // namespace

// CTRL_LEFT with both Shift bits gives "CtrlLeft+Shift". No bits give an empty string, which
// Hotkey::fmt tests for.
std::string Modifiers::fmt() const {
  std::string out;
  auto put = [&](const std::string& name) {
    if (!out.empty()) out += '+';
    out += name;
  };
  for (const auto& f : kFamilies) {
    const bool l = bits & f.left, r = bits & f.right;
    if (l && r)
      put(f.display);
    else if (l)
      put(std::string(f.display) + "Left");
    else if (r)
      put(std::string(f.display) + "Right");
  }
  if (bits & FN) put("Fn");
  return out;
}

std::string Modifiers::debug() const {
  static const std::pair<uint32_t, const char*> kFlags[] = {
      {CMD_LEFT, "CMD_LEFT"},   {SHIFT_LEFT, "SHIFT_LEFT"},   {CTRL_LEFT, "CTRL_LEFT"},   {OPT_LEFT, "OPT_LEFT"},
      {FN, "FN"},               {CMD_RIGHT, "CMD_RIGHT"},     {SHIFT_RIGHT, "SHIFT_RIGHT"}, {CTRL_RIGHT, "CTRL_RIGHT"},
      {OPT_RIGHT, "OPT_RIGHT"},
  };
  std::string names;
  for (const auto& [flag, name] : kFlags) {
    if (!(bits & flag)) continue;
    if (!names.empty()) names += " | ";
    names += name;
  }
  return "Modifiers(" + (names.empty() ? std::string("0x0") : names) + ")";
}

std::string Hotkey::fmt() const {
  std::string m = modifiers.fmt();
  if (!m.empty() && key) return m + "+" + std::string(key_display(*key));
  if (key) return std::string(key_display(*key));
  if (!m.empty()) return m;
  return "(none)";
}

std::string Hotkey::debug() const {
  return fmt::format("Hotkey {{ modifiers: {}, key: {} }}", modifiers.debug(),
                     key ? fmt::format("Some({})", key_name(*key)) : std::string("None"));
}

std::string HotkeyId::debug() const { return fmt::format("HotkeyId({})", value); }

// Only some kinds use `detail`, and NotFound prints `id` instead, so the code that builds an error
// must fill the field its kind reads here.
std::string HotkeyError::message() const {
  switch (kind) {
    case HotkeyErrorKind::Io: return "IO error: " + detail;
    case HotkeyErrorKind::AccessibilityNotGranted:
      return "Accessibility permission not granted. Please enable it in System Settings > Privacy & Security > "
             "Accessibility";
    case HotkeyErrorKind::EventTapCreation: return "Failed to create event tap: " + detail;
    case HotkeyErrorKind::RunLoopSource: return "Failed to create run loop source";
    case HotkeyErrorKind::NotFound: return fmt::format("Hotkey with id {} not found", id.debug());
    case HotkeyErrorKind::AlreadyRegistered: return "Hotkey already registered: " + detail;
    case HotkeyErrorKind::EventLoopNotRunning: return "Event loop not running";
    case HotkeyErrorKind::Timeout: return "Operation timed out";
    case HotkeyErrorKind::RecordingFailed: return "Failed to start recording";
    case HotkeyErrorKind::Platform: return "Platform error: " + detail;
    case HotkeyErrorKind::EmptyHotkey: return "Hotkey cannot be empty (must have at least a key or modifiers)";
    case HotkeyErrorKind::InvalidFormat: return "Invalid hotkey format: " + detail;
    case HotkeyErrorKind::UnknownKey: return "Unknown key: " + detail;
    case HotkeyErrorKind::UnknownModifier: return "Unknown modifier: " + detail;
    case HotkeyErrorKind::MutexPoisoned: return "Internal error: Mutex poisoned";
    case HotkeyErrorKind::HeldElsewhere:
      return detail +
             " is taken by another program on this desktop (a window manager or desktop shortcut), which would "
             "get the keys too; choose another shortcut";
  }
  return detail;
}

HotkeyResult<Hotkey> parse_hotkey(std::string_view text) {
  // Malformed UTF-8 is left untrimmed here; the part holding the bad bytes later matches no alias,
  // so the call still ends in an error.
  const std::string_view whole = fw::is_valid_utf8(text) ? fw::trim_unicode_space(text) : text;
  if (whole.empty()) return HotkeyError{HotkeyErrorKind::EmptyHotkey, {}, {}};
  Hotkey h;
  for (std::string_view raw : split_plus(whole)) {
    const std::string_view part = fw::is_valid_utf8(raw) ? fw::trim_unicode_space(raw) : raw;
    // Stray separators are dropped, so "ctrl++a" reads as "ctrl+a" and a plus sign can never stand
    // for a key itself.
    if (part.empty()) continue;
    const std::string low = lower(part);
    // Modifiers come first: a name in both tables would count as a modifier. Bits are merged by
    // OR, so order and repeats do not matter, and "lctrl+rctrl" equals "ctrl".
    if (auto m = modifier_aliases().find(low); m != modifier_aliases().end()) {
      h.modifiers.bits |= m->second;
      continue;
    }
    // Tested before the key lookup, so a second non-modifier part is an InvalidFormat even when it
    // is unknown or repeats the first key.
    if (h.key)
      return HotkeyError{HotkeyErrorKind::InvalidFormat,
                         fmt::format("Multiple keys specified: already have a key, found '{}'", part), {}};
    auto k = key_aliases().find(low);
    if (k == key_aliases().end()) return HotkeyError{HotkeyErrorKind::UnknownKey, std::string(part), {}};
    h.key = k->second;
  }
  // Text such as "+" passes the first emptiness test but leaves neither modifier nor key.
  if (h.empty()) return HotkeyError{HotkeyErrorKind::EmptyHotkey, {}, {}};
  return h;
}

// The tokens are spellings the alias tables hold, so parse_hotkey reads the result back to the
// same bits and key. CTRL_LEFT, both Shift bits and LeftArrow give "ctrl_left+shift+left"; nothing
// set gives an empty string.
std::string hotkey_to_binding_string(Modifiers modifiers, std::optional<Key> key) {
  std::vector<std::string> tokens;
  for (const auto& f : kFamilies) {
    const bool l = modifiers.bits & f.left, r = modifiers.bits & f.right;
    if (l && r)
      tokens.emplace_back(f.binding);
    else if (l)
      tokens.push_back(std::string(f.binding) + "_left");
    else if (r)
      tokens.push_back(std::string(f.binding) + "_right");
  }
  if (modifiers.bits & Modifiers::FN) tokens.emplace_back("fn");
  if (key) tokens.push_back(lower(key_display(*key)));
  std::string out;
  for (const auto& t : tokens) {
    if (!out.empty()) out += '+';
    out += t;
  }
  return out;
}

// Every family must agree, so extra modifiers spoil a match: a required Ctrl with Ctrl and Shift
// held is false. Fn has no sides and must simply be equal in both.
bool modifiers_match(Modifiers required, Modifiers actual) {
  for (const auto& f : kFamilies)
    if (!family_matches(required.bits, actual.bits, f.left, f.right)) return false;
  return (required.bits & Modifiers::FN) == (actual.bits & Modifiers::FN);
}

}  // namespace kelvo
