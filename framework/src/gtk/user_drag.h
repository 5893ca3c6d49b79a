#pragma once
// Whether a file drag that reaches a window is the user's own. On X11 any client can send the
// drag-and-drop messages, so they are taken only as the X server shows a user's drag: the drag's
// source window is another client's, that window owns the drag's selection, and while the
// messages tell of motion over the window, the pointer really is over it with a button held.
// Other displays (Wayland) carry no drag a client could forge: everything is the user's there.
#include <gtk/gtk.h>

namespace fw::gtk {

// At each motion message: true when the drag so far is the user's; remembered on `context`.
bool user_drag_motion(GtkWidget* widget, GdkDragContext* context);
// At the drop: true when motion of the user's drag came over `widget` before and the pointer is
// still over it.
bool user_drop(GtkWidget* widget, GdkDragContext* context);

}  // namespace fw::gtk
