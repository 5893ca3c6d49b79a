#pragma once
// A floating panel on a Wayland compositor with the layer shell: a surface of the overlay layer,
// above every window, that never takes the keyboard focus and is placed by its top-left corner on
// a monitor. Elsewhere (X11, a compositor without the layer shell) nothing of this applies.
#include <gtk/gtk.h>

#include <utility>

namespace fw::gtk {

// Makes the not yet realized `window` a layer panel; false where the display cannot have one.
bool make_layer_panel(GtkWindow* window);
bool is_layer_panel(GtkWindow* window);
// Puts the panel's top-left corner at (x, y) of the display (logical units), on the monitor that
// holds the point (the nearest one when none does).
void move_layer_panel(GtkWindow* window, int x, int y);
// Makes the panel `width` x `height` (logical units).
void resize_layer_panel(GtkWindow* window, int width, int height);
// Where the panel's top-left corner was put, in the display's logical units.
std::pair<int, int> layer_panel_position(GtkWindow* window);

}  // namespace fw::gtk
