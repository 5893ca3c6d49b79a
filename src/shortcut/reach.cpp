/*
 * Works out by which route key presses can reach the shortcuts in this session, and the commands
 * that a desktop shortcut could run instead. Session, group, commands and back end are filled in
 * first, so they are present even when the way is "none". After that the key monitor is judged by
 * whether its manager started, and the framework back end by whether its plugin listens.
 */
#include "shortcut/reach.h"

#include <grp.h>
#include <sys/stat.h>

#include <system_error>

#include "base/json_writer.h"
#include "fw/app.h"
#include "fw/global_shortcut.h"
#include "platform/key_events.h"
#include "platform/session.h"
#include "settings/read_without_keys.h"
#include "shortcut/kelvo_keys.h"
#include "shortcut/refusals.h"

namespace tivok {
namespace fs = std::filesystem;

namespace {

// Takes the first entry named "event..." whose group is not root and has a name, in the order the
// directory yields them. When none qualifies, or the directory cannot be opened, the answer is
// "input".
std::string group_of_devices(const fs::path& dir) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (entry.path().filename().string().rfind("event", 0) != 0) continue;
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) != 0 || st.st_gid == 0) continue;
    if (const group* g = ::getgrgid(st.st_gid)) return g->gr_name;
  }
  return "input";
}

// The way a tap of the process's key-event source hears keys in this session.
std::string key_source_way(bool wayland, const fs::path& input_dir) {
  // An X11 session never looks at the devices. Under Wayland, readable keyboards are preferred,
  // and without them only keys that go to X windows are left.
  if (!wayland) return "x11";
  if (platform::keys::evdev_keyboards_readable(input_dir, nullptr)) return "input_devices";
  return "x_windows";
}

}  // namespace

std::string shell_word(const std::string& arg) {
  // The empty string must not pass as plain, since unquoted it would vanish from the command line;
  // it becomes ''.
  if (!arg.empty() && arg.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-./=+,:@%") ==
                          std::string::npos)
    return arg;
  std::string out = "'";
  // Nothing can be escaped inside single quotes, so a quote closes the word, adds an escaped quote
  // and opens it again: it's becomes 'it'\''s'.
  for (char c : arg) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

ShortcutReach shortcut_reach(fw::App& app, const fs::path& exe, const fs::path& input_dir) {
  ShortcutReach r;
  const bool wayland = platform::wayland_session();
  r.session = wayland ? "wayland" : "x11";
  r.input_group = group_of_devices(input_dir);
  r.toggle_command = shell_word(exe.string()) + " --toggle-transcription";
  r.cancel_command = shell_word(exe.string()) + " --cancel";
  const bool kelvo = load_settings_without_keys(app).keyboard_implementation == KeyboardImplementation::KelvoKeys;
  r.backend = kelvo ? "kelvo_keys" : "framework";
  if (kelvo) {
    auto state = app.try_state<KelvoKeysState>();
    if (!state) {
      r.way = "none";
      r.detail = "the key monitor has not started";
      return r;
    }
    // Blocks until the manager thread has answered, so a start still under way is not reported as
    // a failure.
    if (auto started = state->wait_started(); !started) {
      r.way = "none";
      r.detail = started.error();
      return r;
    }
    r.way = key_source_way(wayland, input_dir);
    return r;
  }
  auto plugin = app.try_state<fw::GlobalShortcut>();
  if (!plugin || !plugin->listening()) {
    r.way = "none";
    r.detail = plugin ? "the global shortcuts do not listen to the keyboard" : "the global-shortcut plugin is not available";
    // The back end's own words, when a binding was refused for it.
    for (const auto& refusal : shortcut_refusals(app))
      if (!refusal.message.empty()) {
        r.detail = refusal.message;
        break;
      }
    return r;
  }
  // The portal counts only in a Wayland session; otherwise the process's own key source decides.
  r.way = wayland && platform::keys::session_shortcuts_through_portal() ? "portal" : key_source_way(wayland, input_dir);
  return r;
}

ShortcutReach shortcut_reach(fw::App& app) {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // A bare name without a slash leaves it to the shell to find the program through PATH.
  if (ec) exe = "tivok-derizur";
  return shortcut_reach(app, exe);
}

std::string ShortcutReach::write_json() const {
  fw::JsonWriter w;
  w.begin_object();
  w.key("way").string(way);
  w.key("session").string(session);
  w.key("backend").string(backend);
  w.key("detail").string(detail);
  w.key("input_group").string(input_group);
  w.key("toggle_command").string(toggle_command);
  w.key("cancel_command").string(cancel_command);
  w.end_object();
  return w.take();
}

}  // namespace tivok
