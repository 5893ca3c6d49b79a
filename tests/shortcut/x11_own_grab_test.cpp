// A menu of this process open on a private X server: its keyboard grab is this process's own, not
// secure input; another client's grab still is. The probe runs on a thread of its own while the
// test's thread iterates GTK, as the monitor's polls run beside the application's main loop.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <future>

#include "kelvo_keys/x_session.h"
#include "platform/key_events.h"
// Last: Xlib's macros would clash with the names above.
#include <X11/Xlib.h>

namespace {

namespace keys = platform::keys;

// `work` on another thread, answered once it is done; GTK runs meanwhile.
template <class F>
auto beside_main_loop(F work) {
  auto done = std::async(std::launch::async, std::move(work));
  // Wakes the iteration below now and then so that it sees the answer.
  const guint tick = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return done.get();
}

void iterate_until(const std::function<bool()>& condition) {
  const guint tick = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!condition()) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
}

TEST(OwnKeyboardGrab, AMenuOfOursIsNoSecureInputAnotherClientsGrabIs) {
  kelvo::testing::XSession x;
  ASSERT_TRUE(x.start()) << "Xvfb did not start";
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  auto source = keys::make_x11_key_event_source();

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 200, 100);
  gtk_widget_show_all(window);
  iterate_until([&] { return gtk_widget_get_mapped(window); });
  GtkWidget* menu = gtk_menu_new();
  for (const char* label : {"Copy Last Transcript", "Quit"})
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_menu_item_new_with_label(label));
  gtk_widget_show_all(menu);
  gtk_menu_attach_to_widget(GTK_MENU(menu), window, nullptr);
  const GdkRectangle at{10, 10, 1, 1};
  gtk_menu_popup_at_rect(GTK_MENU(menu), gtk_widget_get_window(window), &at, GDK_GRAVITY_SOUTH_WEST,
                         GDK_GRAVITY_NORTH_WEST, nullptr);
  GdkDisplay* display = gdk_display_get_default();
  GdkDevice* keyboard = gdk_seat_get_keyboard(gdk_display_get_default_seat(display));
  iterate_until([&] { return gtk_widget_get_mapped(menu) && gdk_display_device_is_grabbed(display, keyboard); });

  // Without asking GDK the grab looks like anyone's.
  keys::set_own_keyboard_grab_check(nullptr);
  EXPECT_TRUE(beside_main_loop([&] { return source->keyboard_grabbed_elsewhere(); }));
  keys::set_own_keyboard_grab_check(keys::make_gtk_keyboard_grab_check(std::chrono::minutes(2)));
  EXPECT_FALSE(beside_main_loop([&] { return source->keyboard_grabbed_elsewhere(); })) << "the menu is ours";

  // The menu closes; a screen locker grabs the keyboard.
  gtk_menu_popdown(GTK_MENU(menu));
  iterate_until([&] { return !gdk_display_device_is_grabbed(display, keyboard); });
  gdk_display_sync(display);
  Display* locker = XOpenDisplay(nullptr);
  ASSERT_NE(locker, nullptr);
  ASSERT_EQ(XGrabKeyboard(locker, DefaultRootWindow(locker), False, GrabModeAsync, GrabModeAsync, CurrentTime),
            GrabSuccess);
  XSync(locker, False);
  EXPECT_TRUE(beside_main_loop([&] { return source->keyboard_grabbed_elsewhere(); })) << "the locker's grab";
  XUngrabKeyboard(locker, CurrentTime);
  XCloseDisplay(locker);
  EXPECT_FALSE(beside_main_loop([&] { return source->keyboard_grabbed_elsewhere(); }));

  keys::set_own_keyboard_grab_check(nullptr);
  gtk_widget_destroy(menu);
  gtk_widget_destroy(window);
  gdk_display_close(display);  // before the server goes
}

}  // namespace
