// A small GTK window with one entry, the target of the X11 and Wayland paste tests. It prints
// "focused" once the entry has the keyboard focus, "text <json>" on every change and "activate" on
// Return; with TIVOK_TARGET_KEYS set also "press <key>" and "release <key>" for every key event,
// with " +ctrl", " +shift", " +super" for the modifiers that were down. On standard input it takes
// "clear", "select <text>" (set and select all), "password" (hide the text) and "quit".
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

namespace {

GtkWidget* g_entry = nullptr;
bool g_focused = false;

void say(const std::string& line) {
  std::cout << line << std::endl;
}

gboolean on_stdin(GIOChannel* ch, GIOCondition, gpointer) {
  gchar* line = nullptr;
  gsize len = 0;
  if (g_io_channel_read_line(ch, &line, &len, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
    gtk_main_quit();
    return FALSE;
  }
  std::string cmd(line, len);
  g_free(line);
  while (!cmd.empty() && (cmd.back() == '\n' || cmd.back() == '\r')) cmd.pop_back();
  if (cmd == "clear") {
    gtk_entry_set_text(GTK_ENTRY(g_entry), "");
    say("cleared");
  } else if (cmd.rfind("select ", 0) == 0) {
    gtk_entry_set_text(GTK_ENTRY(g_entry), cmd.substr(7).c_str());
    gtk_editable_select_region(GTK_EDITABLE(g_entry), 0, -1);
    say("selected");
  } else if (cmd == "password") {
    gtk_entry_set_visibility(GTK_ENTRY(g_entry), FALSE);
    say("password");
  } else if (cmd == "quit") {
    gtk_main_quit();
  }
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), "Paste target");
  gtk_window_set_default_size(GTK_WINDOW(win), 600, 80);
  g_entry = gtk_entry_new();
  gtk_container_add(GTK_CONTAINER(win), g_entry);
  g_signal_connect(g_entry, "changed", G_CALLBACK(+[](GtkEditable* e, gpointer) {
                     say("text " + nlohmann::json(std::string(gtk_entry_get_text(GTK_ENTRY(e)))).dump());
                   }),
                   nullptr);
  g_signal_connect(g_entry, "activate", G_CALLBACK(+[](GtkEntry*, gpointer) { say("activate"); }), nullptr);
  g_signal_connect(g_entry, "focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                     if (!g_focused) say("focused");
                     g_focused = true;
                     return FALSE;
                   }),
                   nullptr);
  g_signal_connect(win, "map-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                     gdk_window_focus(gtk_widget_get_window(w), GDK_CURRENT_TIME);
                     return FALSE;
                   }),
                   nullptr);
  if (getenv("TIVOK_TARGET_KEYS")) {
    auto report = +[](GtkWidget*, GdkEventKey* e, gpointer) -> gboolean {
      std::string line = std::string(e->type == GDK_KEY_PRESS ? "press " : "release ") + gdk_keyval_name(e->keyval);
      if (e->state & GDK_CONTROL_MASK) line += " +ctrl";
      if (e->state & GDK_SHIFT_MASK) line += " +shift";
      if (e->state & (GDK_SUPER_MASK | GDK_MOD4_MASK)) line += " +super";
      say(line);
      return FALSE;
    };
    g_signal_connect(win, "key-press-event", G_CALLBACK(report), nullptr);
    g_signal_connect(win, "key-release-event", G_CALLBACK(report), nullptr);
  }
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), on_stdin, nullptr);
  gtk_widget_show_all(win);
  gtk_widget_grab_focus(g_entry);
  gtk_main();
  return 0;
}
