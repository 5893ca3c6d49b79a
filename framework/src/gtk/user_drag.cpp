/*
 * Checks a drag's messages against what the X server itself reports about pointer, buttons and
 * selection owner. Each motion gets the full check and, when it passes, leaves a mark on the drag
 * context. The drop needs that mark and checks pointer and source again. Without an X11 display
 * both answers are true.
 */
#include "user_drag.h"

#include <gdk/gdkx.h>
#include <X11/Xlib.h>

namespace fw::gtk {
namespace {

constexpr const char* kUserMotion = "fw-user-drag-motion";

struct Pointer {
  int x = 0, y = 0;  // on the root window
  unsigned mask = 0;
};

// False when the pointer is on another X screen; the coordinates then mean nothing.
bool query_pointer(Display* d, Pointer& p) {
  Window root = 0, child = 0;
  int wx = 0, wy = 0;
  return XQueryPointer(d, DefaultRootWindow(d), &root, &child, &p.x, &p.y, &wx, &wy, &p.mask) != 0;
}

// Whether the root point (x, y) lies on `widget`.
bool over(GtkWidget* widget, int x, int y) {
  GdkWindow* w = gtk_widget_get_window(widget);
  if (!w || !gtk_widget_get_mapped(widget)) return false;
  int ox = 0, oy = 0;
  gdk_window_get_origin(w, &ox, &oy);
  GtkAllocation a{};
  gtk_widget_get_allocation(widget, &a);
  const int scale = gtk_widget_get_scale_factor(widget);
  if (!gtk_widget_get_has_window(widget)) {  // its allocation lies within its parent's window
    ox += a.x;
    oy += a.y;
  }
  // X counts device pixels, GTK logical ones. With origin (100, 50), size 400 x 300 and scale 2, x
  // from 200 to 999 and y from 100 to 699 lie on the widget.
  const int left = ox * scale, top = oy * scale;
  return x >= left && y >= top && x < left + a.width * scale && y < top + a.height * scale;
}

// The drag's source: a window of another client (GDK made a foreign window for it) that still
// exists and owns the drag's selection.
bool source_is_another_client(Display* d, GdkDragContext* context) {
  GdkWindow* source = gdk_drag_context_get_source_window(context);
  if (!source || gdk_window_get_window_type(source) != GDK_WINDOW_FOREIGN) return false;
  const Window xid = gdk_x11_window_get_xid(source);
  GdkDisplay* display = gdk_window_get_display(source);
  // The source window may vanish at any moment, and an X error on a dead id would by default end
  // the process. The trap turns it into `failed`.
  gdk_x11_display_error_trap_push(display);
  XWindowAttributes attrs;
  const bool exists = XGetWindowAttributes(d, xid, &attrs) != 0;
  const Window owner = XGetSelectionOwner(d, XInternAtom(d, "XdndSelection", False));
  const bool failed = gdk_x11_display_error_trap_pop(display) != 0;
  return exists && !failed && owner == xid;
}

Display* x_display_of(GtkWidget* widget) {
  GdkDisplay* display = gtk_widget_get_display(widget);
  if (!display || !GDK_IS_X11_DISPLAY(display)) return nullptr;
  return gdk_x11_display_get_xdisplay(display);
}

}  // namespace

bool user_drag_motion(GtkWidget* widget, GdkDragContext* context) {
  Display* d = x_display_of(widget);
  if (!d) return true;
  Pointer p;
  // The order matters: query_pointer() fills the mask and the coordinates that the later
  // conditions read.
  const bool user = query_pointer(d, p) && (p.mask & (Button1Mask | Button2Mask | Button3Mask)) != 0 &&
                    over(widget, p.x, p.y) && source_is_another_client(d, context);
  // Once set, the mark stays on this context, even if a later motion does not pass.
  if (user) g_object_set_data(G_OBJECT(context), kUserMotion, GINT_TO_POINTER(1));
  return user;
}

bool user_drop(GtkWidget* widget, GdkDragContext* context) {
  Display* d = x_display_of(widget);
  if (!d) return true;
  if (!g_object_get_data(G_OBJECT(context), kUserMotion)) return false;
  Pointer p;
  // The buttons are not asked for here, since releasing the button is what causes the drop.
  return query_pointer(d, p) && over(widget, p.x, p.y) && source_is_another_client(d, context);
}

}  // namespace fw::gtk
