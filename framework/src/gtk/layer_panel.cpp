#include "layer_panel.h"

#include <gdk/gdkwayland.h>
#include <gtk-layer-shell.h>

#include <algorithm>
#include <climits>

#include "base/log.h"

namespace fw::gtk {
namespace {

constexpr const char* kPlace = "fw-layer-place";

struct Place {
  int x = 0, y = 0;
};

// The monitor holding (x, y), else the one whose frame is nearest to it.
GdkMonitor* monitor_for(GdkDisplay* display, int x, int y) {
  GdkMonitor* best = nullptr;
  long best_distance = LONG_MAX;
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    GdkRectangle g{};
    gdk_monitor_get_geometry(m, &g);
    const long dx = x < g.x ? g.x - x : (x >= g.x + g.width ? x - (g.x + g.width - 1) : 0);
    const long dy = y < g.y ? g.y - y : (y >= g.y + g.height ? y - (g.y + g.height - 1) : 0);
    const long d = dx * dx + dy * dy;
    if (d < best_distance) {
      best = m;
      best_distance = d;
    }
  }
  return best;
}

}  // namespace

bool make_layer_panel(GtkWindow* window) {
  if (!GDK_IS_WAYLAND_DISPLAY(gtk_widget_get_display(GTK_WIDGET(window)))) return false;
  if (!gtk_layer_is_supported()) {
    log::info("fw::window", "the Wayland compositor has no layer shell: the panel is an ordinary window");
    return false;
  }
  gtk_layer_init_for_window(window);
  gtk_layer_set_namespace(window, "tivok-derizur");
  gtk_layer_set_layer(window, GTK_LAYER_SHELL_LAYER_OVERLAY);
  gtk_layer_set_keyboard_mode(window, GTK_LAYER_SHELL_KEYBOARD_MODE_NONE);
  // Placed against the output's own edges, not beside the panels that reserve room.
  gtk_layer_set_exclusive_zone(window, -1);
  gtk_layer_set_anchor(window, GTK_LAYER_SHELL_EDGE_TOP, TRUE);
  gtk_layer_set_anchor(window, GTK_LAYER_SHELL_EDGE_LEFT, TRUE);
  g_object_set_data_full(G_OBJECT(window), kPlace, new Place{}, +[](gpointer p) { delete static_cast<Place*>(p); });
  int width = 0, height = 0;
  gtk_window_get_default_size(window, &width, &height);
  resize_layer_panel(window, width, height);
  log::debug("fw::window", "window {} is a panel of the layer shell's overlay layer", gtk_window_get_title(window));
  return true;
}

bool is_layer_panel(GtkWindow* window) {
  return g_object_get_data(G_OBJECT(window), kPlace) != nullptr && gtk_layer_is_layer_window(window);
}

void move_layer_panel(GtkWindow* window, int x, int y) {
  auto* place = static_cast<Place*>(g_object_get_data(G_OBJECT(window), kPlace));
  if (!place) return;
  place->x = x;
  place->y = y;
  GdkMonitor* monitor = monitor_for(gtk_widget_get_display(GTK_WIDGET(window)), x, y);
  if (!monitor) return;
  GdkRectangle g{};
  gdk_monitor_get_geometry(monitor, &g);
  gtk_layer_set_monitor(window, monitor);
  gtk_layer_set_margin(window, GTK_LAYER_SHELL_EDGE_LEFT, std::max(0, x - g.x));
  gtk_layer_set_margin(window, GTK_LAYER_SHELL_EDGE_TOP, std::max(0, y - g.y));
}

void resize_layer_panel(GtkWindow* window, int width, int height) {
  // The surface is as large as the window asks to be. A web view asks for nothing, and GTK never
  // draws a layer window that asks for no size, so the window asks for the panel's own.
  gtk_widget_set_size_request(GTK_WIDGET(window), std::max(1, width), std::max(1, height));
  gtk_window_resize(window, std::max(1, width), std::max(1, height));
}

std::pair<int, int> layer_panel_position(GtkWindow* window) {
  auto* place = static_cast<Place*>(g_object_get_data(G_OBJECT(window), kPlace));
  if (!place) return {0, 0};
  return {place->x, place->y};
}

}  // namespace fw::gtk
