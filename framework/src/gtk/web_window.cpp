#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>

#include "fw/assets.h"
#include "fw/gtk.h"
#include "base/log.h"

namespace fw::gtk {
namespace {

std::map<std::string, GtkWidget*>& windows() {
  static std::map<std::string, GtkWidget*> w;
  return w;
}

}  // namespace

Result<void> open_web_window(const WindowOptions& o) {
  if (windows().count(o.label)) return err("a window labelled {} exists already", o.label);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), o.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), o.width, o.height);
  gtk_window_set_resizable(GTK_WINDOW(window), o.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window), o.decorations);
  GtkWidget* view = webkit_web_view_new();
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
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
                     if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
                         type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
                       return FALSE;
                     auto* action = webkit_navigation_policy_decision_get_navigation_action(
                         WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                     const char* target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                     const char* page = static_cast<const char*>(g_object_get_data(G_OBJECT(v), "tivok-page-url"));
                     if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && target && page &&
                         navigation_allowed(page, target))
                       return FALSE;
                     log::warn("fw::window", "Blocked navigation to {}", target ? target : "");
                     webkit_policy_decision_ignore(decision);
                     return TRUE;
                   }),
                   nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), o.url.c_str());
  // Closing hides the window; the application decides when to quit.
  g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                     gtk_widget_hide(w);
                     return TRUE;
                   }),
                   nullptr);
  windows()[o.label] = window;
  if (o.visible) gtk_widget_show_all(window);
  log::debug("fw::window", "opened window {}", o.label);
  return {};
}

void show_window(const std::string& label) {
  auto it = windows().find(label);
  if (it == windows().end()) return;
  gtk_widget_show_all(it->second);
  gtk_window_present(GTK_WINDOW(it->second));
}

void hide_window(const std::string& label) {
  auto it = windows().find(label);
  if (it != windows().end()) gtk_widget_hide(it->second);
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
  gtk_widget_show_all(it->second);
  return {};
}

Result<void> focus_window(const std::string& label) {
  auto it = windows().find(label);
  if (it == windows().end()) return err("no window labelled {}", label);
  gtk_window_present(GTK_WINDOW(it->second));
  return {};
}

bool window_visible(const std::string& label) {
  auto it = windows().find(label);
  return it != windows().end() && gtk_widget_get_visible(it->second);
}

}  // namespace fw::gtk
