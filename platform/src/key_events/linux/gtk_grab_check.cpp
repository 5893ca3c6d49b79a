// Whether GDK, in this process, holds the keyboard: a menu or a drop-down grabs it while open.
// GDK is asked on the thread that runs the default main context, the only one it may be used on.
#include <gtk/gtk.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/key_events.h"

namespace platform::keys {
namespace {

struct Question {
  std::mutex mu;
  std::condition_variable cv;
  bool answered = false;
  bool grabbed = false;
};

gboolean ask_gdk(gpointer data) {
  auto& q = *static_cast<std::shared_ptr<Question>*>(data);
  bool grabbed = false;
  if (GdkDisplay* display = gdk_display_get_default())
    if (GdkSeat* seat = gdk_display_get_default_seat(display))
      if (GdkDevice* keyboard = gdk_seat_get_keyboard(seat))
        grabbed = gdk_display_device_is_grabbed(display, keyboard);
  {
    std::lock_guard lock(q->mu);
    q->answered = true;
    q->grabbed = grabbed;
  }
  q->cv.notify_all();
  return G_SOURCE_REMOVE;
}

void forget(gpointer data) { delete static_cast<std::shared_ptr<Question>*>(data); }

}  // namespace

std::function<bool()> make_gtk_keyboard_grab_check(std::chrono::milliseconds limit) {
  return [limit] {
    auto q = std::make_shared<Question>();
    GMainContext* main = g_main_context_default();
    if (g_main_context_is_owner(main)) {
      std::shared_ptr<Question> here = q;
      ask_gdk(&here);
      return q->grabbed;
    }
    // Queued, never run here: GDK belongs to the thread that iterates the context.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_HIGH);
    g_source_set_callback(source, ask_gdk, new std::shared_ptr<Question>(q), forget);
    g_source_attach(source, main);
    g_source_unref(source);
    std::unique_lock lock(q->mu);
    return q->cv.wait_for(lock, limit, [&] { return q->answered; }) && q->grabbed;
  };
}

}  // namespace platform::keys
