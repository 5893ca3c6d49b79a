/*
 * Shows a GTK message box for a dialog request and tells whether the user agreed. On the main
 * thread the box runs at once in a nested loop; from another thread it is posted to the main loop
 * while the caller blocks on a future. While it runs, the box is registered as an open modal, so a
 * quit can cancel it.
 */
#include <gtk/gtk.h>

#include <future>

#include "fw/app.h"
#include "fw/dialog.h"
#include "fw/gtk.h"

namespace fw {
namespace {

GtkWindow* window_of(const std::string& label) {
  GList* all = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* it = all; it && !found; it = it->next) {
    const char* own = static_cast<const char*>(g_object_get_data(G_OBJECT(it->data), "fw-label"));
    if (own && label == own) found = GTK_WINDOW(it->data);
  }
  g_list_free(all);
  return found;
}

bool run_box(const DialogRequest& r) {
  using B = DialogRequest::Buttons;
  const GtkMessageType type = r.kind == "error" ? GTK_MESSAGE_ERROR : r.kind == "warning" ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO;
  const GtkButtonsType buttons = r.buttons == B::YesNo ? GTK_BUTTONS_YES_NO : r.buttons == B::OkCancel ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK;
  GtkWindow* parent = window_of(r.window);
  // The text goes through "%s", so a percent sign in it is not read as a format. Without a title
  // the message itself becomes the main text.
  GtkWidget* box = gtk_message_dialog_new(parent, parent ? GTK_DIALOG_MODAL : GtkDialogFlags{}, type, buttons, "%s",
                                          r.title.empty() ? r.message.c_str() : r.title.c_str());
  if (!r.title.empty()) {
    gtk_window_set_title(GTK_WINDOW(box), r.title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(box), "%s", r.message.c_str());
  }
  int answer = GTK_RESPONSE_CANCEL;
  // Once a quit is under way no nested loop starts, and the preset cancel makes the result false.
  if (!gtk::quit_requested()) {
    // The guard's scope ends before the box is destroyed, so its callback cannot reach a dead
    // widget.
    gtk::ModalDialog open([box] { gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_CANCEL); });
    answer = gtk_dialog_run(GTK_DIALOG(box));
  }
  gtk_widget_destroy(box);
  return answer == GTK_RESPONSE_YES || answer == GTK_RESPONSE_OK;
}

}  // namespace

DialogBackend gtk_dialog_backend(App& app) {
  return [&app](const DialogRequest& r) -> Result<bool> {
    // Waiting for a posted task here would block the very loop that has to run it.
    if (app.main_loop().on_main_thread()) return run_box(r);
    auto done = std::make_shared<std::promise<bool>>();
    auto answer = done->get_future();
    app.main_loop().post([done, r] { done->set_value(run_box(r)); });
    return answer.get();
  };
}

}  // namespace fw
