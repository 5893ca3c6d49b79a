#include "gen/permissions.h"

#include <filesystem>

namespace {

using Ops = std::initializer_list<const char*>;

struct Area {
  const char* plugin;
  Ops operations;
};

// What the recording overlay's page calls: the drag, place and size of its own window. It gets
// nothing else.
constexpr std::string_view kOverlayOperations[] = {"window:start_dragging", "window:outer_position",
                                                   "window:outer_size", "window:scale_factor"};

// Every operation granted to `main`, by plugin. Everything else the platform offers is refused.
const std::initializer_list<Area>& areas() {
  static const std::initializer_list<Area> list = {
      {"app", {"bundle_type", "identifier", "name", "version", "platform_version", "supports_multiple_windows",
               "register_listener", "remove_listener"}},
      {"autostart", {"enable", "disable", "is_enabled"}},
      {"dialog", {"ask", "confirm", "message", "open", "save"}},
      {"event", {"listen", "unlisten", "emit", "emit_to"}},
      {"fs", {"exists", "stat", "lstat", "fstat", "open", "read", "seek", "read_file", "read_text_file",
              "read_text_file_lines", "read_text_file_lines_next", "read_dir", "watch", "unwatch"}},
      {"global-shortcut", {"register", "unregister", "unregister_all", "is_registered"}},
      {"image", {"new", "from_bytes", "from_path", "rgba", "size"}},
      {"macos-permissions",
       {"check_accessibility_permission", "request_accessibility_permission", "check_camera_permission",
        "request_camera_permission", "check_full_disk_access_permission", "request_full_disk_access_permission",
        "check_input_monitoring_permission", "request_input_monitoring_permission",
        "check_microphone_permission", "request_microphone_permission", "check_screen_recording_permission",
        "request_screen_recording_permission"}},
      {"menu", {"new", "create_default", "append", "prepend", "insert", "remove", "remove_at", "items", "get",
                "popup", "text", "set_text", "is_enabled", "set_enabled", "is_checked", "set_checked",
                "set_accelerator", "set_icon", "set_as_app_menu", "set_as_window_menu", "set_as_help_menu_for_nsapp",
                "set_as_windows_menu_for_nsapp"}},
      {"os", {"locale"}},
      {"opener", {"open_url", "open_path", "reveal_item_in_dir"}},
      {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
                "resolve_directory"}},
      {"process", {"exit", "restart"}},
      {"resources", {"close"}},
      {"store", {"load", "get_store", "get", "has", "keys", "values", "entries", "length", "set", "delete", "clear",
                 "reset", "reload", "save"}},
      {"tray", {"new", "get_by_id", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
                "set_menu", "set_title", "set_tooltip", "set_visible", "set_show_menu_on_left_click",
                "set_temp_dir_path"}},
      {"updater", {"check", "download", "install", "download_and_install"}},
#ifndef NDEBUG
      {"webview", {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
#else
      {"webview", {"get_all_webviews", "webview_position", "webview_size"}},
#endif
      {"window", {"title", "theme", "inner_position", "outer_position", "inner_size", "outer_size", "scale_factor",
                  "current_monitor", "primary_monitor", "available_monitors", "monitor_from_point",
                  "cursor_position", "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
                  "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
                  "is_resizable", "is_visible", "activity_name", "scene_identifier", "get_all_windows",
                  "internal_toggle_maximize", "start_dragging"}},
  };
  return list;
}

constexpr uint64_t kOpenPathScope = 1;

std::string plugin_of(std::string_view op) { return std::string(op.substr(0, op.find(':'))); }

bool window_matches(const OperationGrant& g, std::string_view window) {
  for (const auto& w : g.windows)
    if (w == window) return true;
  return false;
}

// Lexically normal absolute form; a relative path or one that climbs above the root has none.
std::optional<std::string> normal_path(const std::string& path) {
  std::filesystem::path p(path);
  if (!p.is_absolute()) return std::nullopt;
  for (const auto& part : p)
    if (part == "..") {
      auto n = p.lexically_normal();
      for (const auto& q : n)
        if (q == "..") return std::nullopt;
      return n.string();
    }
  return p.lexically_normal().string();
}

std::string expand(const std::string& pattern, const ScopeFolders& folders) {
  auto replace = [&](std::string_view var, const std::string& dir) -> std::optional<std::string> {
    if (pattern.rfind(var, 0) != 0) return std::nullopt;
    if (dir.empty()) return std::string("\x01");  // an unknown folder matches nothing
    return dir + pattern.substr(var.size());
  };
  if (auto r = replace("$RESOURCE", folders.resource)) return *r;
  if (auto r = replace("$APPDATA", folders.app_data)) return *r;
  return pattern;
}

bool glob(std::string_view pat, std::string_view s, bool cross_slash) {
  // Iterative wildcard match; "*" stops at "/" unless cross_slash.
  size_t p = 0, i = 0, star_p = std::string_view::npos, star_i = 0;
  while (i < s.size()) {
    if (p < pat.size() && pat[p] == '*') {
      star_p = p++;
      star_i = i;
    } else if (p < pat.size() && pat[p] == s[i]) {
      ++p, ++i;
    } else if (star_p != std::string_view::npos && (cross_slash || s[star_i] != '/')) {
      p = star_p + 1;
      i = ++star_i;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  return p == pat.size();
}

std::vector<std::string_view> split(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find('/', start);
    if (end == std::string_view::npos) end = s.size();
    parts.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

bool match_parts(const std::vector<std::string_view>& pat, size_t pi, const std::vector<std::string_view>& s, size_t si) {
  if (pi == pat.size()) return si == s.size();
  if (pat[pi] == "**") {
    for (size_t k = si; k <= s.size(); ++k)
      if (match_parts(pat, pi + 1, s, k)) return true;
    return false;
  }
  if (si == s.size()) return false;
  return glob(pat[pi], s[si], false) && match_parts(pat, pi + 1, s, si + 1);
}

bool scope_allows(const std::vector<const GrantScope*>& scopes, const PermissionRequest& r, const ScopeFolders& f,
                  const std::string& normal) {
  auto matches = [&](const ScopeEntry& e) {
    if (r.path) return !e.path.empty() && path_pattern_matches(expand(e.path, f), normal);
    return !e.url.empty() && url_pattern_matches(e.url, *r.url);
  };
  bool allowed = false;
  for (const GrantScope* s : scopes) {
    for (const auto& e : s->deny)
      if (matches(e)) return false;
    for (const auto& e : s->allow)
      if (matches(e)) allowed = true;
  }
  return allowed;
}

}  // namespace

bool path_pattern_matches(std::string_view pattern, std::string_view path) {
  return match_parts(split(pattern), 0, split(path), 0);
}

bool url_pattern_matches(std::string_view pattern, std::string_view url) { return glob(pattern, url, true); }

PermissionTable build_permission_table() {
  PermissionTable t;
  for (const Area& a : areas())
    for (const char* op : a.operations) {
      OperationGrant g;
      const std::string name = std::string(a.plugin) + ":" + op;
      g.windows = {"main"};
      for (std::string_view o : kOverlayOperations)
        if (o == name) g.windows.push_back("recording_overlay");
      if (std::string_view(a.plugin) == "opener" && std::string_view(op) == "open_path") g.scope = kOpenPathScope;
      t.allowed[name].push_back(std::move(g));
    }
  t.operation_scopes[kOpenPathScope].allow = {{"$RESOURCE/NOTICE.md", ""}, {"$RESOURCE/LICENSE", ""}};
  t.plugin_scopes["fs"].allow = {{"$RESOURCE", ""}, {"$RESOURCE/**", ""}, {"$APPDATA", ""}, {"$APPDATA/**/*", ""}};
  // The data folder's own stores (with their journals, temporary and moved-aside copies) are the
  // application's alone.
  t.plugin_scopes["fs"].deny = {{"$APPDATA/settings_store.json*", ""}, {"$APPDATA/history.db*", ""}};
  t.plugin_scopes["opener"].allow = {{"", "mailto:*"}, {"", "tel:*"}, {"", "http://*"}, {"", "https://*"}};
  return t;
}

fw::Result<void> PermissionTable::check(const PermissionRequest& r, const ScopeFolders& folders) const {
  const std::string op(r.operation);
  auto refused = [&](std::string_view why) {
    return fw::err("{} not allowed on window `{}`: {}", op, r.window, why);
  };
  if (auto d = denied.find(op); d != denied.end())
    for (const auto& g : d->second)
      if (g.local_origin == r.local_origin && window_matches(g, r.window)) return refused("denied");
  auto a = allowed.find(op);
  if (a == allowed.end()) return refused("no grant for the operation");
  std::vector<const GrantScope*> scopes;
  bool granted = false;
  for (const auto& g : a->second) {
    if (!r.local_origin || !g.local_origin || !window_matches(g, r.window)) continue;
    granted = true;
    if (g.scope)
      if (auto s = operation_scopes.find(*g.scope); s != operation_scopes.end()) scopes.push_back(&s->second);
  }
  if (!granted) return refused(r.local_origin ? "the window has no grant" : "the page is not one of ours");
  if (!r.path && !r.url) return {};
  if (auto s = plugin_scopes.find(plugin_of(op)); s != plugin_scopes.end()) scopes.push_back(&s->second);
  if (scopes.empty()) return {};
  std::string normal;
  if (r.path) {
    auto n = normal_path(*r.path);
    if (!n) return refused("the path is not absolute");
    normal = *n;
  }
  if (!scope_allows(scopes, r, folders, normal)) return refused(r.path ? "the path is outside the scope" : "the URL is outside the scope");
  return {};
}
