#include <gtk/gtk.h>

#include "fw/services.h"
#include "service_plugin.h"

namespace fw {
namespace fs = std::filesystem;
using plugins_detail::ServicePlugin;

Result<void> Clipboard::write_text(const std::string& text) const {
  GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (!cb) return err("no clipboard");
  gtk_clipboard_set_text(cb, text.c_str(), static_cast<gint>(text.size()));
  gtk_clipboard_store(cb);
  return {};
}

Result<std::string> Clipboard::read_text() const {
  GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (!cb) return err("no clipboard");
  gchar* text = gtk_clipboard_wait_for_text(cb);
  if (!text) return std::string();
  std::string out(text);
  g_free(text);
  return out;
}

std::unique_ptr<Plugin> make_clipboard_plugin(bool display) {
  return std::make_unique<ServicePlugin>(
      "clipboard",
      [](App& app) -> Result<void> {
        app.manage(std::make_shared<Clipboard>());
        return {};
      },
      display);
}

}  // namespace fw
