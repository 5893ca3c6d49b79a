/*
 * Opens and runs the application's top-level windows, each with one web view inside, addressed by
 * label. Opening builds the window, hooks its signals, starts the page load and enters it in a
 * label map, where the other functions look it up. Per-window state, such as the label, the last
 * position and a show that waits for the page, hangs on the widgets as object data. GTK objects
 * are for the main thread; other threads read a locked set of labels and an atomic dark flag.
 * Closing a window hides it, and it stays in the map.
 */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <set>

#include "base/private_dirs.h"
#include "base/quoted.h"
#include "fw/assets.h"
#include "fw/file_dialogs.h"
#include "fw/gtk.h"
#include "base/log.h"
#include "layer_panel.h"
#include "user_drag.h"
#include "x_shape.h"

namespace fw::gtk {
namespace {

// Filled by open_web_window() once a window is complete. The pointers are borrowed: GTK holds the
// reference to a top-level window until it is destroyed.
std::map<std::string, GtkWidget*>& windows() {
  static std::map<std::string, GtkWidget*> w;
  return w;
}

// Empty until the application sets one, so it is tested before each call, like the three handlers
// below.
WindowEventHandler& event_handler() {
  static WindowEventHandler h;
  return h;
}

WindowMovedHandler& moved_handler() {
  static WindowMovedHandler h;
  return h;
}

WindowFocusHandler& focus_handler() {
  static WindowFocusHandler h;
  return h;
}

FileDropHandler& drop_handler() {
  static FileDropHandler h;
  return h;
}

struct WebProcessPreload {
  std::string library;
  std::string outside;  // LD_PRELOAD as the caller gave it
};
WebProcessPreload& web_process_preload() {
  static WebProcessPreload p;
  return p;
}

// While it lives, the processes WebKit starts load the preload library as well. WebKit starts
// them from the main thread, copying the environment, while the view is made and its page asked
// for. The variable exists already, so the value is replaced in place and the environment array
// is never moved under another thread reading it.
class PreloadWhileStarting {
 public:
  explicit PreloadWhileStarting(WebKitWebContext* context) {
    const auto& p = web_process_preload();
    // With no library set, or with WebKit's sandbox on, the guard stays inactive and end() leaves
    // the environment alone.
    if (p.library.empty() || webkit_web_context_get_sandbox_enabled(context)) return;
    active_ = true;
    // The library comes first and so wins over the caller's own: "/a.so" with an outside value of
    // "/b.so" gives "/a.so:/b.so".
    const std::string value = p.outside.empty() ? p.library : p.library + ":" + p.outside;
    setenv("LD_PRELOAD", value.c_str(), 1);
  }
  ~PreloadWhileStarting() { end(); }
  void end() {
    // Set back even when the outside value is empty, not removed: removing a variable shifts the
    // entries of the environment array.
    if (active_) setenv("LD_PRELOAD", web_process_preload().outside.c_str(), 1);
    // Makes a second call harmless, so end() can come early and the destructor still covers the
    // paths that return before it.
    active_ = false;
  }
  PreloadWhileStarting(const PreloadWhileStarting&) = delete;
  PreloadWhileStarting& operator=(const PreloadWhileStarting&) = delete;

 private:
  bool active_ = false;
};

// Files dragged in from another program go to the application as paths, never to WebKit (which
// would load them, and which asks for the data while the pointer only passes over the window).
// Drags that start inside the process stay WebKit's.
bool foreign_file_drag(GdkDragContext* context) {
  // GTK knows a source widget just for drags that began in this process.
  if (gtk_drag_get_source_widget(context) != nullptr) return false;
  const GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next)
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list) return true;
  return false;
}

constexpr const char* kPendingDrop = "fw-pending-drop";

// Returning TRUE ends the emission, so WebKit's own handler does not see the drag; FALSE leaves it
// to WebKit.
gboolean on_drag_motion(GtkWidget* view, GdkDragContext* context, gint, gint, guint time, gpointer) {
  if (!foreign_file_drag(context)) return FALSE;
  // A drag the user does not make (messages another client sends on its own) is refused.
  gdk_drag_status(context, user_drag_motion(view, context) ? GDK_ACTION_COPY : GdkDragAction(0), time);
  return TRUE;
}

void on_drag_leave(GtkWidget* view, GdkDragContext* context, guint, gpointer) {
  // This signal has no return value to claim it with, so its emission is stopped by name. WebKit
  // is thus spared a leave for a drag whose motion it was not shown.
  if (foreign_file_drag(context)) g_signal_stop_emission_by_name(view, "drag-leave");
}

// The drop itself: the list is fetched now, and handed over when it arrives.
gboolean on_drag_drop(GtkWidget* view, GdkDragContext* context, gint, gint, guint time, gpointer) {
  if (!foreign_file_drag(context)) return FALSE;
  if (!user_drop(view, context)) {
    const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(gtk_widget_get_toplevel(view)), "fw-label"));
    log::warn("fw::window", "Refused a file drop on window {} that no drag of the user's brought", label ? label : "?");
    // A refused drop is finished too, as failed, so the source is not left waiting. The TRUE below
    // keeps WebKit from taking it up.
    gtk_drag_finish(context, FALSE, FALSE, time);
    return TRUE;
  }
  // Set before the request, so on_drag_data_received() can tell the answer to it from data that
  // WebKit asked for itself.
  g_object_set_data(G_OBJECT(view), kPendingDrop, context);
  gtk_drag_get_data(view, context, gdk_atom_intern_static_string("text/uri-list"), time);
  return TRUE;
}

void on_drag_data_received(GtkWidget* view, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint,
                           guint time, gpointer window) {
  // Data for another drag context passes on to WebKit untouched.
  if (g_object_get_data(G_OBJECT(view), kPendingDrop) != context) return;
  g_object_set_data(G_OBJECT(view), kPendingDrop, nullptr);
  g_signal_stop_emission_by_name(view, "drag-data-received");
  const guchar* raw = gtk_selection_data_get_data(data);
  const gint length = gtk_selection_data_get_length(data);
  std::vector<std::string> paths;
  // A failed transfer gives no data or a negative length; the list then stays empty and the drag
  // is finished as failed.
  if (raw && length > 0) paths = paths_from_uri_list(std::string_view(reinterpret_cast<const char*>(raw), length));
  // The second FALSE tells the source not to delete the files, as this is a copy. The drag is
  // finished before the handler runs, so a slow handler does not hold up the source.
  gtk_drag_finish(context, !paths.empty(), FALSE, time);
  if (paths.empty()) return;
  const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(window), "fw-label"));
  if (drop_handler() && label) drop_handler()(label, std::move(paths));
}

// What other threads may ask: which windows exist and the appearance they show.
std::mutex g_known_mu;
// Guarded by `g_known_mu`. A copy of the labels in windows(), which has no lock.
std::set<std::string> g_known;
// One flag for all windows, because the theme settings it comes from hold for the whole process.
std::atomic<int> g_dark{0};
// Declared ahead because watch_theme() uses it; the body stands after dark_appearance(), which it
// calls.
void remember_appearance();

// The string belongs to the window and goes with it; null for a widget that has no label.
const char* label_of(GtkWidget* w) { return static_cast<const char*>(g_object_get_data(G_OBJECT(w), "fw-label")); }

std::mutex g_focused_mu;
std::set<std::string> g_focused;  // labels of the windows that hold the focus

// Both the unmap and the activity handler report here. Adding or removing a label twice changes
// nothing, so their order does not matter.
void note_focus(GtkWidget* w, bool focused) {
  const char* label = label_of(w);
  if (!label) return;
  std::lock_guard lock(g_focused_mu);
  if (focused) g_focused.insert(label);
  else g_focused.erase(label);
}

// The desktop's own dark preference, read before the first change.
std::optional<gboolean>& desktop_preference() {
  // Empty means not read yet, which is different from a desktop that prefers light.
  static std::optional<gboolean> v;
  return v;
}

void watch_theme() {
  // Called for each window opened, but the settings are shared: connecting again would send every
  // change several times.
  static bool watching = false;
  if (watching) return;
  watching = true;
  auto on_change = +[](GObject*, GParamSpec*, gpointer) {
    // Comes before the handler, so a handler that asks for a window's appearance already gets the
    // new one.
    remember_appearance();
    if (!event_handler()) return;
    for (const auto& [label, w] : windows()) event_handler()(label, WindowEvent::ThemeChanged);
  };
  GtkSettings* settings = gtk_settings_get_default();
  g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(on_change), nullptr);
  g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(on_change), nullptr);
}

// Moves a window's frame, or a layer panel's corner, to (x, y).
void place(GtkWindow* w, int x, int y) {
  if (is_layer_panel(w))
    move_layer_panel(w, x, y);
  else
    gtk_window_move(w, x, y);
}

std::pair<int, int> position_of(GtkWindow* w) {
  if (is_layer_panel(w)) return layer_panel_position(w);
  int x = 0;
  int y = 0;
  gtk_window_get_position(w, &x, &y);
  return {x, y};
}

GtkWindow* find(const std::string& label) {
  auto it = windows().find(label);
  return it == windows().end() ? nullptr : GTK_WINDOW(it->second);
}

// Reports a window's new position once per move.
gboolean on_configure(GtkWidget* w, GdkEventConfigure*, gpointer) {
  const auto [x, y] = position_of(GTK_WINDOW(w));
  auto* last = static_cast<int*>(g_object_get_data(G_OBJECT(w), "fw-last-pos"));
  // Configure events come for resizes as well, so the position is compared with the last one. The
  // first event finds none stored and is reported.
  if (last && last[0] == x && last[1] == y) return FALSE;
  if (!last) {
    last = g_new0(int, 2);
    g_object_set_data_full(G_OBJECT(w), "fw-last-pos", last, g_free);
  }
  // Stored before the handler runs: if that leads to another configure event, it is compared with
  // this position and not the old one.
  last[0] = x;
  last[1] = y;
  if (moved_handler()) moved_handler()(label_of(w), x, y);
  return FALSE;
}

// What a page's load and its web process went through, in the log under the window's label.
void watch_page(GtkWidget* view, GtkWidget* window) {
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer w) {
                     if (event == WEBKIT_LOAD_FINISHED) log::debug("fw::window", "page of window {} loaded", label_of(GTK_WIDGET(w)));
                   }),
                   window);
  g_signal_connect(view, "load-failed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar*, GError* e, gpointer w) -> gboolean {
                     log::warn("fw::window", "page of window {} failed to load: {}", label_of(GTK_WIDGET(w)),
                               e ? e->message : "unknown error");
                     // FALSE lets WebKit go on with its own handling, which shows an error page.
                     return FALSE;
                   }),
                   window);
  g_signal_connect(view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer w) {
                     // The application ended the process itself, so there is nothing to report.
                     if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
                     log::error("fw::window", "web process of window {} ended: {}", label_of(GTK_WIDGET(w)),
                                reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory limit" : "crashed");
                   }),
                   window);
}

// Whether the machine has a GPU render node. Without one WebKit's composited path runs on a
// software GL, which draws nothing faster and holds back the first paint.
bool has_render_node() {
  // Looked up once and kept for the life of the process. A missing or unreadable folder counts as
  // no render node.
  static const bool found = [] {
    GDir* dir = g_dir_open("/dev/dri", 0, nullptr);
    if (!dir) return false;
    bool any = false;
    while (const char* name = g_dir_read_name(dir)) any = any || g_str_has_prefix(name, "renderD");
    g_dir_close(dir);
    return any;
  }();
  return found;
}

void make_floating_panel(GtkWidget* window) {
  GtkWindow* w = GTK_WINDOW(window);
  // map_now() reads this setting back to decide whether a shown window may also be raised.
  gtk_window_set_accept_focus(w, FALSE);
  gtk_window_set_focus_on_map(w, FALSE);
  // On Wayland a toplevel is the compositor's to place and focus: a layer surface is neither.
  if (make_layer_panel(w)) return;
  // Reached when there is no layer surface: the rest are hints to the window manager, asking for a
  // panel above other windows, on every workspace and out of the taskbar and pager.
  gtk_window_set_type_hint(w, GDK_WINDOW_TYPE_HINT_NOTIFICATION);
  gtk_window_set_keep_above(w, TRUE);
  gtk_window_stick(w);
  gtk_window_set_skip_taskbar_hint(w, TRUE);
  gtk_window_set_skip_pager_hint(w, TRUE);
}

void make_transparent(GtkWidget* window) {
  // The visual has to be chosen before the window is realized. Without one that has an alpha
  // channel the window keeps its default visual.
  if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window))) gtk_widget_set_visual(window, rgba);
  gtk_widget_set_app_paintable(window, TRUE);
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "window { background-color: transparent; }", -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The style context holds its own reference, so the provider lives on with the window.
  g_object_unref(css);
}

// A window whose first show waits for its page: "fw-page-ready" once the page said it drew,
// "fw-show-pending" while a show waits for that.
bool waits_for_page(GtkWidget* w) {
  // "fw-page-wait" holds the longest wait in milliseconds, at least 1, so a non-null value also
  // says that this window waits at all.
  return g_object_get_data(G_OBJECT(w), "fw-page-wait") && !g_object_get_data(G_OBJECT(w), "fw-page-ready");
}

void map_now(GtkWidget* w, bool present) {
  gtk_widget_show_all(w);
  // A panel that never takes the focus is shown where it is, not raised and activated.
  if (present && gtk_window_get_accept_focus(GTK_WINDOW(w))) gtk_window_present(GTK_WINDOW(w));
}

// The page is ready, or waited for long enough: a pending show happens now.
void page_ready(GtkWidget* w, const char* why) {
  // Both the page's message and the timer end up here; whichever comes second finds the mark and
  // does nothing.
  if (g_object_get_data(G_OBJECT(w), "fw-page-ready")) return;
  g_object_set_data(G_OBJECT(w), "fw-page-ready", GINT_TO_POINTER(1));
  const bool pending = g_object_get_data(G_OBJECT(w), "fw-show-pending") != nullptr;
  // "fw-show-pending" is 0 for no waiting show, 1 for a plain one and 2 for one that also raises
  // the window.
  const bool present = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(w), "fw-show-pending")) == 2;
  g_object_set_data(G_OBJECT(w), "fw-show-pending", nullptr);
  log::debug("fw::window", "page of window {} {}", label_of(w), why);
  if (pending) map_now(w, present);
}

// Shows `w` now, or once its page is ready; `present` also raises and focuses it.
void show_or_defer(GtkWidget* w, bool present) {
  if (!waits_for_page(w)) {
    map_now(w, present);
    return;
  }
  const int already = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(w), "fw-show-pending"));
  // A stronger wish is kept: a plain show followed by a presenting one goes from 1 to 2, and
  // another plain show leaves it at 2.
  g_object_set_data(G_OBJECT(w), "fw-show-pending", GINT_TO_POINTER(present || already == 2 ? 2 : 1));
  // The timer was started by the first deferred show and serves this one as well.
  if (already) return;
  const int wait_ms = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(w), "fw-page-wait"));
  // The timer holds a reference to the window, given back in the callback, so the pointer is still
  // valid when it fires.
  g_timeout_add(static_cast<guint>(wait_ms), +[](gpointer data) -> gboolean {
    page_ready(GTK_WIDGET(data), "did not say it drew in time; shown all the same");
    g_object_unref(data);
    return G_SOURCE_REMOVE;
  }, g_object_ref(w));
}

// Puts the cookie into the view's cookie store, then loads `url`: the first request carries it.
void load_with_cookie(GtkWidget* view, const std::string& url, const std::pair<std::string, std::string>& cookie) {
  GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
  // An address that does not parse, or has no host, leaves the host empty.
  const std::string host = uri && g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
  if (uri) g_uri_unref(uri);
  // The -1 makes it a session cookie, without an expiry date.
  SoupCookie* c = soup_cookie_new(cookie.first.c_str(), cookie.second.c_str(), host.c_str(), "/", -1);
  soup_cookie_set_http_only(c, TRUE);
  soup_cookie_set_same_site_policy(c, SOUP_SAME_SITE_POLICY_STRICT);
  // Carries what the callback needs past the end of this function: a referenced view and a copy of
  // the address.
  struct FirstLoad {
    GtkWidget* view;
    std::string url;
  };
  WebKitWebContext* context = webkit_web_view_get_context(WEBKIT_WEB_VIEW(view));
  WebKitCookieManager* cookies = webkit_website_data_manager_get_cookie_manager(
      webkit_web_context_get_website_data_manager(context));
  webkit_cookie_manager_add_cookie(
      cookies, c, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<FirstLoad> first(static_cast<FirstLoad*>(data));
        GError* e = nullptr;
        // A failure is logged and the page is loaded all the same, just without the cookie.
        if (!webkit_cookie_manager_add_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result, &e)) {
          const char* label = label_of(gtk_widget_get_toplevel(first->view));
          log::error("fw::window", "the page of window {} gets no cookie: {}", label ? label : "?",
                     e ? e->message : "unknown error");
          if (e) g_error_free(e);
        }
        // The guard in open_web_window() has ended by the time this callback runs, so the load
        // needs one of its own.
        PreloadWhileStarting preload(webkit_web_view_get_context(WEBKIT_WEB_VIEW(first->view)));
        webkit_web_view_load_uri(WEBKIT_WEB_VIEW(first->view), first->url.c_str());
        g_object_unref(first->view);
      },
      new FirstLoad{GTK_WIDGET(g_object_ref(view)), url});
  soup_cookie_free(c);
}

}  // namespace

void set_web_process_preload(const std::string& library) {
  auto& p = web_process_preload();
  if (const char* outside = std::getenv("LD_PRELOAD")) p.outside = outside;
  // Creates the variable even when it is empty, so that PreloadWhileStarting later replaces a
  // value and does not add one. Adding one can move the environment array, so this belongs before
  // other threads read the environment.
  setenv("LD_PRELOAD", p.outside.c_str(), 1);
  p.library = library;
}

void set_default_window_icon(const std::string& icon_name) {
  // Lets an icon installed since the theme was read be found.
  if (GtkIconTheme* theme = gtk_icon_theme_get_default()) gtk_icon_theme_rescan_if_needed(theme);
  gtk_window_set_default_icon_name(icon_name.c_str());
}

Result<void> open_web_window(const WindowOptions& o) {
  // Checked before any widget exists, so a duplicate leaves the first window as it was.
  if (windows().count(o.label)) return err("a window labelled {} exists already", o.label);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), o.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), o.width, o.height);
  // Both sides must be given; with one of them zero there is no lower limit at all.
  if (o.min_width > 0 && o.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = o.min_width;
    hints.min_height = o.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(GTK_WINDOW(window), o.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window), o.decorations);
  if (o.floating_panel) make_floating_panel(window);
  if (o.transparent) make_transparent(window);
  // Comes after make_floating_panel(), since place() treats a window as a layer panel only once it
  // has been made one.
  if (o.position) place(GTK_WINDOW(window), o.position->first, o.position->second);
  g_object_set_data_full(G_OBJECT(window), "fw-label", g_strdup(o.label.c_str()), g_free);
  WebKitWebContext* context = nullptr;
  // An ephemeral data manager keeps cookies, storage and cache in memory, so nothing of the
  // session reaches the disk.
  if (o.private_session) {
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
    context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
  } else if (!o.data_dir.empty()) {
    // WebKit's web and network processes make their files private themselves (the preload
    // library); its own process here makes the media keys' folder, so that one is made first.
    if (auto made = create_private_dirs(std::string(o.data_dir) + "/mediakeys/v1"); !made) {
      // The window is not in the map yet, so nothing else would ever destroy it.
      gtk_widget_destroy(window);
      return err("the web data of window {}: {}", o.label, made.error());
    }
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", o.data_dir.c_str(),
                                                                     "base-cache-directory", o.data_dir.c_str(), nullptr);
    context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    // The pages come from this machine: nothing of them is kept in a disk cache.
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  } else {
    // The default context is borrowed, while the other two branches own theirs. The extra
    // reference lets the single unref below fit all three.
    context = WEBKIT_WEB_CONTEXT(g_object_ref(webkit_web_context_get_default()));
  }
  PreloadWhileStarting preload(context);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  g_object_unref(context);
  if (o.show_when_page_ready) {
    // At least 1, because a stored 0 would read as null and so as no wait. A page_wait_ms of 0
    // therefore waits one millisecond.
    g_object_set_data(G_OBJECT(window), "fw-page-wait", GINT_TO_POINTER(std::max(1, o.page_wait_ms)));
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(WEBKIT_WEB_VIEW(view));
    // Connected before the handler is registered, so no message can come in unheard.
    g_signal_connect(content, "script-message-received::pageReady",
                     G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult*, gpointer w) {
                       page_ready(GTK_WIDGET(w), "drew its content");
                     }),
                     window);
    webkit_user_content_manager_register_script_message_handler(content, "pageReady");
  }
  if (o.transparent) {
    // The view paints a background of its own, which would cover the transparent window behind it.
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &clear);
  }
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  // Setting the environment variable, to whatever value, leaves the policy at WebKit's default.
  if (!has_render_node() && !std::getenv("WEBKIT_FORCE_COMPOSITING_MODE"))
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
#ifdef NDEBUG
  webkit_settings_set_enable_developer_extras(settings, FALSE);
#else
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
  // The pages stay on the application's own origin: other addresses open nowhere.
  g_object_set_data_full(G_OBJECT(view), "tivok-page-url", g_strdup(o.url.c_str()), g_free);
  g_signal_connect(view, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView* v, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer) -> gboolean {
                     // Decisions about responses are left to WebKit; just navigations and new
                     // windows are judged here.
                     if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
                         type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
                       return FALSE;
                     auto* action = webkit_navigation_policy_decision_get_navigation_action(
                         WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                     const char* target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                     const char* page = static_cast<const char*>(g_object_get_data(G_OBJECT(v), "tivok-page-url"));
                     // A new window is refused whatever its address, and so is a navigation whose
                     // target or page address is missing.
                     if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && target && page &&
                         navigation_allowed(page, target))
                       return FALSE;
                     log::warn("fw::window", "Blocked navigation to {}", fw::quoted(target ? target : ""));
                     webkit_policy_decision_ignore(decision);
                     return TRUE;
                   }),
                   nullptr);
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), nullptr);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), nullptr);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), nullptr);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data_received), window);
  watch_page(view, window);
  gtk_container_add(GTK_CONTAINER(window), view);
  if (o.start_cookie)
    load_with_cookie(view, o.url, *o.start_cookie);
  else
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), o.url.c_str());
  // Ends the preload as soon as the load was asked for, so that the rest of the function runs with
  // the caller's value. With a start cookie the load comes later, under its own guard.
  preload.end();
  // Closing hides the window; the application decides when to quit.
  g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                     // The TRUE below keeps GTK from destroying the window, so its pointer in the
                     // map stays valid and it can be shown again.
                     gtk_widget_hide(w);
                     if (event_handler()) event_handler()(label_of(w), WindowEvent::CloseRequested);
                     return TRUE;
                   }),
                   nullptr);
  g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), nullptr);
  // A hidden window cannot hold the focus, so its label is taken out here without waiting for a
  // change of activity.
  g_signal_connect(window, "unmap", G_CALLBACK(+[](GtkWidget* w, gpointer) { note_focus(w, false); }), nullptr);
  g_signal_connect(window, "notify::is-active", G_CALLBACK(+[](GObject* w, GParamSpec*, gpointer) {
                     note_focus(GTK_WIDGET(w), gtk_window_is_active(GTK_WINDOW(w)));
                     if (focus_handler()) focus_handler()(label_of(GTK_WIDGET(w)), gtk_window_is_active(GTK_WINDOW(w)));
                   }),
                   nullptr);
  watch_theme();
  // Entered before the window is shown, so that handlers called while it appears can already find
  // it by its label.
  windows()[o.label] = window;
  {
    std::lock_guard lock(g_known_mu);
    g_known.insert(o.label);
  }
  remember_appearance();
  if (o.visible)
    show_or_defer(window, false);
  else
    gtk_widget_realize(window);  // the native window exists, unmapped, from the start
  log::debug("fw::window", "opened window {}", o.label);
  return {};
}

void show_window(const std::string& label) {
  auto it = windows().find(label);
  if (it == windows().end()) return;
  // Asks for raising and focus as well; present_window() goes the same way without them.
  show_or_defer(it->second, true);
}

// Calls `then` at once, inside this call, when the window is already on screen, else at its next
// map. For an unknown label `then` is dropped without a call.
void when_window_shown(const std::string& label, std::function<void()> then) {
  auto it = windows().find(label);
  if (it == windows().end()) return;
  if (gtk_widget_get_mapped(it->second)) {
    then();
    return;
  }
  struct Once {
    std::function<void()> then;
    gulong id = 0;
  };
  auto* once = new Once{std::move(then)};
  // The destroy notification frees the box in either case: after the one call, or when the window
  // goes without ever being mapped.
  once->id = g_signal_connect_data(
      it->second, "map", G_CALLBACK(+[](GtkWidget* w, gpointer data) {
        auto* o = static_cast<Once*>(data);
        // Moved out first, because the disconnect gives up the box that holds it. Running it last
        // lets it register for a later map.
        auto then = std::move(o->then);
        g_signal_handler_disconnect(w, o->id);  // frees `o`
        then();
      }),
      once, +[](gpointer data, GClosure*) { delete static_cast<Once*>(data); }, GConnectFlags(0));
}

void hide_window(const std::string& label) {
  auto it = windows().find(label);
  if (it == windows().end()) return;
  // Withdraws a show that still waits for the page; otherwise page_ready() would bring up a window
  // that was hidden in the meantime.
  g_object_set_data(G_OBJECT(it->second), "fw-show-pending", nullptr);
  gtk_widget_hide(it->second);
}

std::vector<std::string> window_labels() {
  std::vector<std::string> out;
  for (const auto& [label, w] : windows()) out.push_back(label);
  return out;
}

Result<void> unminimize_window(const std::string& label) {
  auto it = windows().find(label);
  if (it == windows().end()) return err("no window labelled {}", label);
  gtk_window_deiconify(GTK_WINDOW(it->second));
  return {};
}

Result<void> present_window(const std::string& label) {
  auto it = windows().find(label);
  if (it == windows().end()) return err("no window labelled {}", label);
  show_or_defer(it->second, false);
  return {};
}

Result<void> focus_window(const std::string& label) {
  auto it = windows().find(label);
  if (it == windows().end()) return err("no window labelled {}", label);
  // gtk_window_present() also shows a hidden window, which would bypass the wait for the page, so
  // the wish to focus is stored with the deferred show.
  if (waits_for_page(it->second))
    show_or_defer(it->second, true);
  else
    gtk_window_present(GTK_WINDOW(it->second));
  return {};
}

void set_window_event_handler(WindowEventHandler handler) { event_handler() = std::move(handler); }

void set_dark_preference(std::optional<bool> dark) {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return;
  // Read just once, before the first override; a later read would return the application's own
  // choice.
  if (!desktop_preference()) {
    gboolean current = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &current, nullptr);
    desktop_preference() = current;
  }
  // No value means going back to the desktop: if it preferred light, true gives TRUE, and an empty
  // value afterwards gives FALSE again.
  const gboolean value = dark ? (*dark ? TRUE : FALSE) : *desktop_preference();
  g_object_set(settings, "gtk-application-prefer-dark-theme", value, nullptr);
  // The handlers of watch_theme() exist only once a window was opened, so a change made earlier
  // has to be recorded here.
  remember_appearance();
}

bool dark_appearance() {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return false;
  gboolean prefer_dark = FALSE;
  gchar* theme = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &theme, nullptr);
  // Themes such as Adwaita-dark are dark by name, even where the preference is off.
  const bool dark_theme = theme && g_str_has_suffix(theme, "-dark");
  g_free(theme);
  return prefer_dark || dark_theme;
}

bool window_visible(const std::string& label) {
  auto it = windows().find(label);
  // Visible means that a show was carried out, not that the window is on screen; while a show
  // waits for the page this is false.
  return it != windows().end() && gtk_widget_get_visible(it->second);
}

namespace {
void remember_appearance() { g_dark.store(dark_appearance() ? 1 : 0); }
}  // namespace

std::optional<bool> window_dark_appearance(const std::string& label) {
  {
    std::lock_guard lock(g_known_mu);
    // An unknown label gives no answer, as distinct from a light window. The lock covers just this
    // lookup, since the flag is atomic.
    if (!g_known.count(label)) return std::nullopt;
  }
  return g_dark.load() == 1;
}

bool window_exists(const std::string& label) {
  // Asks the locked copy and not windows(), so it can be called from other threads.
  std::lock_guard lock(g_known_mu);
  return g_known.count(label) > 0;
}

Result<void> print_window(const std::string& label) {
  GtkWindow* w = find(label);
  if (!w) return err("no window");
  GtkWidget* view = gtk_bin_get_child(GTK_BIN(w));
  if (!view || !WEBKIT_IS_WEB_VIEW(view)) return err("no window");
  WebKitPrintOperation* op = webkit_print_operation_new(WEBKIT_WEB_VIEW(view));
  g_signal_connect(op, "failed", G_CALLBACK(+[](WebKitPrintOperation*, GError* e, gpointer) {
                     fw::log::warn("fw::gtk", "Printing failed: {}", e ? e->message : "unknown error");
                   }),
                   nullptr);
  g_signal_connect(op, "finished", G_CALLBACK(+[](WebKitPrintOperation* o, gpointer) { g_object_unref(o); }), nullptr);
  // With a quit under way no dialog opens, and the call still counts as a success.
  if (quit_requested()) {
    g_object_unref(op);
    return {};
  }
  // The dialog runs modally and is the web view's own: a quit finds it among the window's modal
  // dialogs and cancels it. The operation is released when printing finishes or is cancelled.
  ModalDialog open([w] {
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l != nullptr; l = l->next) {
      GtkWindow* t = GTK_WINDOW(l->data);
      if (GTK_IS_DIALOG(t) && gtk_window_get_modal(t) && gtk_window_get_transient_for(t) == w)
        gtk_dialog_response(GTK_DIALOG(t), GTK_RESPONSE_CANCEL);
    }
    g_list_free(all);
  });
  if (webkit_print_operation_run_dialog(op, w) == WEBKIT_PRINT_OPERATION_RESPONSE_CANCEL) g_object_unref(op);
  return {};
}

Result<void> move_window(const std::string& label, int x, int y) {
  GtkWindow* w = find(label);
  if (!w) return err("no window labelled {}", label);
  place(w, x, y);
  return {};
}

Result<void> resize_window(const std::string& label, int width, int height) {
  GtkWindow* w = find(label);
  if (!w) return err("no window labelled {}", label);
  if (is_layer_panel(w))
    resize_layer_panel(w, width, height);
  else
    gtk_window_resize(w, width, height);
  return {};
}

// Turns a rounded rectangle into strips of {x, y, width, height}. For 10 x 10 at (0, 0) with
// radius 4 the rows sit in by 2, 1, 0 and so on, giving {2,0,6,1}, {1,1,8,1}, {0,2,10,6},
// {1,8,8,1} and {2,9,6,1}.
std::vector<std::array<int, 4>> rounded_rows(const ShapeRect& r) {
  std::vector<std::array<int, 4>> rows;
  // Rounded outwards, so a pixel that is partly covered is kept: x 0.4 with width 9.2 spans 0 to
  // 10.
  const int x0 = static_cast<int>(std::floor(r.x)), y0 = static_cast<int>(std::floor(r.y));
  const int x1 = static_cast<int>(std::ceil(r.x + r.width)), y1 = static_cast<int>(std::ceil(r.y + r.height));
  if (x1 <= x0 || y1 <= y0) return rows;
  // At most half the shorter side, or the corners would overlap: a radius of 20 on a height of 10
  // becomes 5, a negative one 0.
  const double radius = std::clamp(r.radius, 0.0, std::min(x1 - x0, y1 - y0) / 2.0);
  for (int y = y0; y < y1; ++y) {
    // How far the corner's arc sits in from the side at the middle of this pixel row.
    const double mid = y + 0.5;
    const double dy = mid < y0 + radius ? y0 + radius - mid : mid > y1 - radius ? mid - (y1 - radius) : 0;
    // The inner maximum keeps a rounding error from handing the square root a number below zero.
    const double inset = dy > 0 ? radius - std::sqrt(std::max(0.0, radius * radius - dy * dy)) : 0;
    const int left = x0 + static_cast<int>(std::lround(inset)), right = x1 - static_cast<int>(std::lround(inset));
    if (right <= left) continue;
    // A row that continues the strip above with the same sides makes it taller, so the straight
    // middle takes one entry instead of one per row.
    if (!rows.empty() && rows.back()[0] == left && rows.back()[2] == right - left && rows.back()[1] + rows.back()[3] == y)
      ++rows.back()[3];
    else
      rows.push_back({left, y, right - left, 1});
  }
  return rows;
}

bool screen_composited() {
  GdkScreen* screen = gdk_screen_get_default();
  return screen && gdk_screen_is_composited(screen);
}

Result<void> shape_window(const std::string& label, const ShapeRect& keep) {
  GtkWindow* w = find(label);
  if (!w) return err("no window labelled {}", label);
  if (is_layer_panel(w) || screen_composited()) {
    // A null region lifts the shape, including one that was cut while no compositor was running.
    gtk_widget_shape_combine_region(GTK_WIDGET(w), nullptr);
    return {};
  }
  // With no rows the region is empty, which cuts away the whole window; that differs from the null
  // region above.
  const auto rows = rounded_rows(keep);
  cairo_region_t* region = cairo_region_create();
  for (const auto& row : rows) {
    const cairo_rectangle_int_t rect{row[0], row[1], row[2], row[3]};
    cairo_region_union_rectangle(region, &rect);
  }
  // GTK keeps the shape for a later realize; the server gets it at once whatever GDK thinks of
  // the window's visibility (under load it could skip an empty cut).
  gtk_widget_shape_combine_region(GTK_WIDGET(w), region);
  cairo_region_destroy(region);
  set_x_bounding_shape(w, rows);
  return {};
}

Result<std::pair<int, int>> window_size(const std::string& label) {
  GtkWindow* w = find(label);
  if (!w) return err("no window labelled {}", label);
  int width = 0, height = 0;
  gtk_window_get_size(w, &width, &height);
  return std::pair{width, height};
}

Result<std::pair<int, int>> window_position(const std::string& label) {
  GtkWindow* w = find(label);
  if (!w) return err("no window labelled {}", label);
  return position_of(w);
}

Result<int> window_scale(const std::string& label) {
  GtkWindow* w = find(label);
  if (!w) return err("no window labelled {}", label);
  return gtk_widget_get_scale_factor(GTK_WIDGET(w));
}

std::optional<std::pair<int, int>> pointer_position() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  // Callers must expect no position: there may be no display, no seat or no pointer device.
  if (!pointer) return std::nullopt;
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  return std::pair{x, y};
}

Result<void> start_dragging(const std::string& label) {
  GtkWindow* w = find(label);
  if (!w) return err("no window labelled {}", label);
  if (is_layer_panel(w)) return err("a panel of the layer shell cannot be dragged");
  auto p = pointer_position();
  if (!p) return err("no pointer");
  // The 1 is the primary mouse button, the one taken to be held. No event is at hand, hence the
  // current time.
  gtk_window_begin_move_drag(w, 1, p->first, p->second, GDK_CURRENT_TIME);
  return {};
}

std::vector<Monitor> monitors() {
  std::vector<Monitor> out;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return out;
  // Can be null, for instance on Wayland; the first monitor is then marked as primary, so a
  // non-empty list still has one.
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    GdkRectangle g{}, a{};
    gdk_monitor_get_geometry(m, &g);
    // The work area is the monitor without the room that desktop panels reserve, so it can be
    // smaller than the geometry.
    gdk_monitor_get_workarea(m, &a);
    out.push_back({g.x, g.y, g.width, g.height, a.x, a.y, a.width, a.height, gdk_monitor_get_scale_factor(m),
                   m == primary || (!primary && i == 0)});
  }
  return out;
}

void set_window_moved_handler(WindowMovedHandler handler) { moved_handler() = std::move(handler); }

void set_window_focus_handler(WindowFocusHandler handler) { focus_handler() = std::move(handler); }

// Reads the locked set that note_focus() keeps, while window_focused() asks GTK itself.
bool any_window_focused() {
  std::lock_guard lock(g_focused_mu);
  return !g_focused.empty();
}

Result<bool> window_focused(const std::string& label) {
  GtkWindow* w = find(label);
  if (!w) return err("no window labelled {}", label);
  return gtk_widget_get_visible(GTK_WIDGET(w)) && gtk_window_is_active(w);
}
void set_file_drop_handler(FileDropHandler handler) { drop_handler() = std::move(handler); }

// The pointer is borrowed, and null for an unknown label; grab_keyboard() turns that into its own
// error.
GtkWindow* window_handle(const std::string& label) { return find(label); }

}  // namespace fw::gtk
