// The tray as a StatusNotifierItem: ayatana appindicator exports the item and its menu
// (com.canonical.dbusmenu) on the session bus. The indicator takes icons by file name, so each
// image is written as a PNG into a private folder first.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>

#include "platform/tray.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

GdkPixbuf* pixbuf_of(const TrayImage& image) {
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height,
                                            image.width * 4);
  g_bytes_unref(bytes);
  return pb;
}

class AppIndicatorTray final : public Tray {
 public:
  AppIndicatorTray(AppIndicator* indicator, fs::path folder, TrayMenuHandler on_item)
      : indicator_(indicator), folder_(std::move(folder)), on_item_(std::move(on_item)) {}

  ~AppIndicatorTray() override {
    if (menu_) gtk_widget_destroy(GTK_WIDGET(menu_));
    g_object_unref(indicator_);
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }

  fw::Result<void> set_icon(const TrayImage& image, bool) override {
    if (image.width <= 0 || image.height <= 0 || image.rgba.size() != size_t(image.width) * image.height * 4)
      return fw::err("the image is {}x{} with {} bytes", image.width, image.height, image.rgba.size());
    // A new name each time: the panel caches icons by name.
    const fs::path file = folder_ / fmt::format("icon-{}.png", ++icon_serial_);
    GdkPixbuf* pb = pixbuf_of(image);
    GError* error = nullptr;
    const bool saved = gdk_pixbuf_save(pb, file.c_str(), "png", &error, nullptr);
    g_object_unref(pb);
    if (!saved) {
      std::string text = error ? error->message : "unknown error";
      g_clear_error(&error);
      return fw::err("cannot write {}: {}", file.string(), text);
    }
    app_indicator_set_icon_full(indicator_, file.c_str(), "Tivok Derizur");
    std::error_code ec;
    if (!current_icon_.empty()) fs::remove(current_icon_, ec);
    current_icon_ = file;
    return {};
  }

  fw::Result<void> set_menu(const TrayMenu& menu) override {
    GtkWidget* built = gtk_menu_new();
    for (const auto& item : menu) append(GTK_MENU_SHELL(built), item);
    gtk_widget_show_all(built);
    app_indicator_set_menu(indicator_, GTK_MENU(built));
    if (menu_) gtk_widget_destroy(GTK_WIDGET(menu_));
    menu_ = GTK_MENU(g_object_ref_sink(built));
    return {};
  }

  // The item's title is what panels show on hover.
  fw::Result<void> set_tooltip(const std::string& text) override {
    app_indicator_set_title(indicator_, text.c_str());
    return {};
  }

  fw::Result<void> set_visible(bool visible) override {
    app_indicator_set_status(indicator_, visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
    return {};
  }

 private:
  void append(GtkMenuShell* shell, const TrayMenuItem& item) {
    using K = TrayMenuItem::Kind;
    GtkWidget* w = nullptr;
    switch (item.kind) {
      case K::Separator: w = gtk_separator_menu_item_new(); break;
      case K::Check:
        w = gtk_check_menu_item_new_with_label(item.text.c_str());
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), item.checked);
        break;
      case K::Plain: w = gtk_menu_item_new_with_label(item.text.c_str()); break;
      case K::Submenu: {
        w = gtk_menu_item_new_with_label(item.text.c_str());
        GtkWidget* sub = gtk_menu_new();
        for (const auto& child : item.children) append(GTK_MENU_SHELL(sub), child);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), sub);
        break;
      }
    }
    if (item.kind != K::Separator) {
      gtk_widget_set_sensitive(w, item.enabled);
      gtk_widget_set_name(w, item.id.c_str());
    }
    if (item.kind == K::Plain || item.kind == K::Check) {
      g_object_set_data_full(G_OBJECT(w), "tray-item-id", g_strdup(item.id.c_str()), g_free);
      g_signal_connect(w, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer self) {
                         const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "tray-item-id"));
                         auto* tray = static_cast<AppIndicatorTray*>(self);
                         if (id && tray->on_item_) tray->on_item_(id);
                       }),
                       this);
    }
    gtk_menu_shell_append(shell, w);
  }

  AppIndicator* indicator_;
  fs::path folder_;
  TrayMenuHandler on_item_;
  GtkMenu* menu_ = nullptr;
  fs::path current_icon_;
  unsigned icon_serial_ = 0;
};

}  // namespace

fw::Result<TrayImage> decode_image_file(const std::string& path) {
  GError* error = nullptr;
  GdkPixbuf* pb = gdk_pixbuf_new_from_file(path.c_str(), &error);
  if (!pb) {
    std::string text = error ? error->message : "unknown error";
    g_clear_error(&error);
    return fw::err("{}", text);
  }
  GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(pb) ? GDK_PIXBUF(g_object_ref(pb)) : gdk_pixbuf_add_alpha(pb, FALSE, 0, 0, 0);
  g_object_unref(pb);
  TrayImage image;
  image.width = gdk_pixbuf_get_width(rgba);
  image.height = gdk_pixbuf_get_height(rgba);
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
  image.rgba.resize(size_t(image.width) * image.height * 4);
  for (int y = 0; y < image.height; ++y)
    std::copy_n(pixels + size_t(y) * stride, size_t(image.width) * 4, image.rgba.data() + size_t(y) * image.width * 4);
  g_object_unref(rgba);
  return image;
}

fw::Result<std::unique_ptr<Tray>> make_linux_tray(const std::string& id, const std::string& title,
                                                 const TrayImage& first_image, TrayMenuHandler on_item) {
  const char* runtime = g_get_user_runtime_dir();
  std::string pattern = (fs::path(runtime && *runtime ? runtime : g_get_tmp_dir()) / (id + "-tray-XXXXXX")).string();
  if (!g_mkdtemp_full(pattern.data(), 0700)) return fw::err("cannot create a folder for the tray icons: {}", g_strerror(errno));
  AppIndicator* indicator = app_indicator_new(id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!indicator) return fw::err("the indicator could not be created");
  auto tray = std::make_unique<AppIndicatorTray>(indicator, fs::path(pattern), std::move(on_item));
  app_indicator_set_title(indicator, title.c_str());
  FW_TRY(tray->set_icon(first_image, true));
  FW_TRY(tray->set_menu({}));  // the indicator shows nothing until it has a menu
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  return std::unique_ptr<Tray>(std::move(tray));
}

}  // namespace platform
