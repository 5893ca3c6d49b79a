/*
 * Holds the keyboard for one window at a time and gives it up once that window is hidden, closed,
 * reloaded or loses the focus. A successful grab fills one shared record and hooks signal
 * handlers, plus an event filter on X11; they all lead to one teardown, which then calls the
 * holder's callback. A release by the application, or a new grab replacing the old one, uses the
 * same teardown but drops the callback. The record has no lock; a separate atomic flag tells
 * whether a grab is held.
 */
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

#include <atomic>
#include <utility>
#include <vector>

#include "base/log.h"
#include "fw/gtk.h"

namespace fw::gtk {
namespace {

constexpr const char* kLog = "fw::keyboard";

// A non-null `window` is the mark that a grab is held. The pointers carry no reference of their
// own, so the "destroy" handler has to end the grab before the widget is gone.
struct Grab {
  GtkWidget* window = nullptr;
  GdkSeat* seat = nullptr;
  GdkWindow* x_window = nullptr;  // where the focus filter sits (X11 only)
  std::vector<std::pair<GObject*, gulong>> handlers;
  std::function<void()> lost;
};
Grab g_grab;
// Follows `g_grab.window`: set once a grab succeeded, cleared in end_grab(), so a query need not
// read the unguarded record.
std::atomic<bool> g_held{false};

GdkFilterReturn watch_focus(GdkXEvent* xevent, GdkEvent*, gpointer);

// Ends the grab; the caller decides whether `lost` runs.
std::function<void()> end_grab() {
  if (!g_grab.window) return nullptr;
  // Without this a late signal of the old window would end a grab that another window holds by
  // then.
  for (auto& [object, id] : g_grab.handlers) g_signal_handler_disconnect(object, id);
  if (g_grab.x_window) gdk_window_remove_filter(g_grab.x_window, watch_focus, nullptr);
  gdk_seat_ungrab(g_grab.seat);
  // Taken out before the reset and run by the caller afterwards: the callback finds no grab held
  // and may start a new one.
  auto lost = std::move(g_grab.lost);
  g_grab = Grab{};
  g_held = false;
  return lost;
}

void lose(const char* why) {
  // One event can have several causes, as hiding a window both unmaps and deactivates it. The
  // first one ends the grab, the others stop here.
  if (!g_grab.window) return;
  log::debug(kLog, "keyboard grab ended: {}", why);
  if (auto lost = end_grab()) lost();
}

// Under a grab GTK keeps the window active when the window manager gives the focus to another
// window (the server reports it as a change while grabbed): the server's own event tells.
GdkFilterReturn watch_focus(GdkXEvent* xevent, GdkEvent*, gpointer) {
  const auto* e = static_cast<XEvent*>(xevent);
  // No notify mode is -1, so an event that is no focus loss falls through the test below.
  int mode = -1, detail = -1;
  if (e->type == FocusOut) {
    mode = e->xfocus.mode;
    detail = e->xfocus.detail;
  } else if (e->type == GenericEvent && e->xcookie.evtype == XI_FocusOut && e->xcookie.data) {
    // GTK reads the focus through XInput 2 where the server has it (GDK fetched the data).
    const auto* f = static_cast<const XIFocusOutEvent*>(e->xcookie.data);
    mode = f->mode;
    detail = f->detail;
  }
  // The grab itself also causes a FocusOut, with mode NotifyGrab, which must not end it.
  // NotifyInferior means the focus went to a child of this same window.
  if (mode == NotifyWhileGrabbed && detail != NotifyInferior) lose("the focus went to another window");
  return GDK_FILTER_CONTINUE;
}

const char* status_text(GdkGrabStatus s) {
  switch (s) {
    case GDK_GRAB_ALREADY_GRABBED: return "another program holds it";
    case GDK_GRAB_INVALID_TIME: return "invalid time";
    case GDK_GRAB_NOT_VIEWABLE: return "the window is not shown";
    case GDK_GRAB_FROZEN: return "the keyboard is frozen by another grab";
    case GDK_GRAB_FAILED: return "refused";
    default: return "unknown";
  }
}

}  // namespace

Result<void> grab_keyboard(const std::string& label, std::function<void()> lost) {
  GtkWindow* handle = window_handle(label);
  if (!handle) return err("no window labelled {}", label);
  GtkWidget* w = GTK_WIDGET(handle);
  // The returned callback is dropped, so the earlier holder is not told. This comes before the
  // checks below: a call that fails there leaves no grab either.
  if (g_grab.window) end_grab();
  GdkWindow* native = gtk_widget_get_window(w);
  if (!native || !gtk_widget_get_mapped(w)) return err("window {} is not shown", label);
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(w));
  if (!seat) return err("the display has no keyboard");
  // Events of the application's own windows go where they would without the grab.
  const GdkGrabStatus status =
      gdk_seat_grab(seat, native, GDK_SEAT_CAPABILITY_KEYBOARD, TRUE, nullptr, nullptr, nullptr, nullptr);
  if (status != GDK_GRAB_SUCCESS) return err("the keyboard could not be held: {}", status_text(status));
  g_grab.window = w;
  g_grab.seat = seat;
  g_grab.lost = std::move(lost);
  g_held = true;
  const auto on = [](gpointer object, const char* signal, GCallback callback) {
    g_grab.handlers.emplace_back(G_OBJECT(object), g_signal_connect(object, signal, callback, nullptr));
  };
  on(w, "unmap", G_CALLBACK(+[](GtkWidget*, gpointer) { lose("the window was hidden"); }));
  on(w, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { lose("the window was closed"); }));
  // The property changes both ways, so the handler asks for the present state and ends the grab
  // just on a loss.
  on(w, "notify::is-active", G_CALLBACK(+[](GObject* window, GParamSpec*, gpointer) {
       if (!gtk_window_is_active(GTK_WINDOW(window))) lose("the window lost the focus");
     }));
  if (GtkWidget* view = gtk_bin_get_child(GTK_BIN(w)); view && WEBKIT_IS_WEB_VIEW(view))
    on(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
         if (event == WEBKIT_LOAD_STARTED) lose("the page loads anew");
       }));
  if (GDK_IS_X11_WINDOW(native)) {
    gdk_window_add_filter(native, watch_focus, nullptr);
    g_grab.x_window = native;
  }
  log::debug(kLog, "keyboard held for window {}", label);
  return {};
}

void release_keyboard() {
  if (!g_grab.window) return;
  end_grab();
  log::debug(kLog, "keyboard released");
}

bool keyboard_grabbed() { return g_held.load(); }

}  // namespace fw::gtk
