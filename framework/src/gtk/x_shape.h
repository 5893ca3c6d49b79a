#pragma once
// The X server's bounding shape of a window, set straight through the shape extension.
#include <gtk/gtk.h>

#include <array>
#include <vector>

namespace fw::gtk {

// Sets the bounding shape of `w`'s X window to `rows` ({x, y, width, height} each; none cuts it
// to nothing). GDK keeps its own idea of a toplevel's shape and, while it takes the window for not
// viewable, sends the server nothing: this request does not depend on it. False off X11 or before
// the window is realized.
bool set_x_bounding_shape(GtkWindow* w, const std::vector<std::array<int, 4>>& rows);

}  // namespace fw::gtk
