/*
 * Matches the focused window's class against two fixed lists of terminals and replaces the user's
 * chord with the one that terminal reads. With another window, or no known focus, the user's
 * choice stands.
 */
#include "input/paste_route.h"

#include "base/ascii.h"
#include "base/log.h"
#include "base/quoted.h"
#include "input/frontmost_target.h"
#include "input/key_chords.h"
#include "log_target.h"

namespace tivok {
namespace {

constexpr const char* kLog = TIVOK_LOG_TARGET("input");

// Window classes, in lower case, of terminals whose Shift+Insert pastes PRIMARY.
constexpr std::string_view kPrimaryTerminals[] = {"xterm", "uxterm", "urxvt", "rxvt", "rxvt-unicode", "aterm"};

// Terminals whose Ctrl+Shift+V pastes the clipboard.
constexpr std::string_view kShiftTerminals[] = {
    "gnome-terminal", "gnome-terminal-server", "org.gnome.terminal", "xfce4-terminal", "lxterminal",
    "mate-terminal", "terminator", "tilix", "com.gexperts.tilix", "konsole", "org.kde.konsole", "yakuake",
    "alacritty", "kitty", "wezterm", "org.wezfurlong.wezterm", "st", "st-256color", "sakura", "terminology",
    "qterminal", "guake", "tilda", "roxterm", "kgx", "org.gnome.console", "foot", "deepin-terminal",
    "io.elementary.terminal", "ptyxis", "org.gnome.ptyxis", "cool-retro-term", "tabby", "contour",
    "com.raggesilver.blackbox"};

// Compares whole names only, and the class arrives in lower case, so a list entry with a capital
// letter would never match.
bool listed(std::string_view cls, const auto& list) {
  for (std::string_view c : list)
    if (c == cls) return true;
  return false;
}

}  // namespace

PasteRoute paste_route_for(PasteMethod chosen, std::optional<std::string_view> window_class) {
  if (window_class) {
    const std::string cls = fw::ascii_lower(*window_class);
    // "XTerm" becomes "xterm" and gives ShiftInsert with primary set, whatever method was chosen.
    if (listed(cls, kPrimaryTerminals)) return {PasteMethod::ShiftInsert, true};
    if (listed(cls, kShiftTerminals)) return {PasteMethod::CtrlShiftV, false};
  }
  return {chosen, false};
}

PasteRoute focused_paste_route(fw::App& app, PasteMethod chosen) {
  const auto focused = frontmost_target(app);
  // The view points into the focused target, which outlives the call; the returned route keeps no
  // reference to it.
  const PasteRoute route =
      paste_route_for(chosen, focused ? std::optional<std::string_view>(focused->bundle_id) : std::nullopt);
  // Logs only a real change: CtrlShiftV chosen for kitty is silent, while ShiftInsert chosen for
  // xterm is logged because primary differs.
  if (focused && route != PasteRoute{chosen, false})
    fw::log::info(kLog, "The focused window ({}) pastes with {}{}", fw::quoted(focused->bundle_id),
                  paste_method_display_name(route.method), route.primary ? " from the primary selection" : "");
  return route;
}

}  // namespace tivok
