#include "x_shape.h"

#include <gdk/gdkx.h>
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

namespace fw::gtk {

bool set_x_bounding_shape(GtkWindow* w, const std::vector<std::array<int, 4>>& rows) {
  GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(w));
  if (!window || !GDK_IS_X11_WINDOW(window)) return false;
  std::vector<XRectangle> rects;
  rects.reserve(rows.size());
  for (const auto& r : rows)
    rects.push_back({static_cast<short>(r[0]), static_cast<short>(r[1]), static_cast<unsigned short>(r[2]),
                     static_cast<unsigned short>(r[3])});
  Display* display = GDK_WINDOW_XDISPLAY(window);
  XShapeCombineRectangles(display, GDK_WINDOW_XID(window), ShapeBounding, 0, 0, rects.data(),
                          static_cast<int>(rects.size()), ShapeSet, YXBanded);
  XFlush(display);
  return true;
}

}  // namespace fw::gtk
