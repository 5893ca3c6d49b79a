// Images through gdk-pixbuf.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstring>

#include "platform/image.h"

namespace platform {
namespace {

std::string take_message(GError* error, const char* fallback) {
  std::string message = error && error->message ? error->message : fallback;
  if (error) g_error_free(error);
  return message;
}

}  // namespace

fw::Result<RgbaImage> decode_image(std::string_view bytes) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* error = nullptr;
  const bool written = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), &error);
  if (!written) {
    gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
    return fw::err("{}", take_message(error, "the image could not be decoded"));
  }
  if (!gdk_pixbuf_loader_close(loader, &error)) {
    g_object_unref(loader);
    return fw::err("{}", take_message(error, "the image could not be decoded"));
  }
  GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader);
  if (!decoded) {
    g_object_unref(loader);
    return fw::err("the image could not be decoded");
  }
  GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(decoded) ? GDK_PIXBUF(g_object_ref(decoded))
                                                       : gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0);
  g_object_unref(loader);
  RgbaImage image;
  image.width = gdk_pixbuf_get_width(rgba);
  image.height = gdk_pixbuf_get_height(rgba);
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guchar* data = gdk_pixbuf_read_pixels(rgba);
  const size_t row = static_cast<size_t>(image.width) * 4;
  image.pixels.resize(row * static_cast<size_t>(image.height));
  for (int y = 0; y < image.height; ++y)
    std::memcpy(image.pixels.data() + row * static_cast<size_t>(y), data + static_cast<size_t>(stride) * static_cast<size_t>(y), row);
  g_object_unref(rgba);
  return image;
}

fw::Result<std::string> encode_png(const RgbaImage& image) {
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() != static_cast<size_t>(image.width) * static_cast<size_t>(image.height) * 4)
    return fw::err("the image has no pixels");
  GBytes* bytes = g_bytes_new(image.pixels.data(), image.pixels.size());
  GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height, image.width * 4);
  g_bytes_unref(bytes);
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save_to_buffer(pb, &buffer, &size, "png", &error, nullptr);
  g_object_unref(pb);
  if (!saved) return fw::err("{}", take_message(error, "the image could not be encoded"));
  std::string out(buffer, size);
  g_free(buffer);
  return out;
}

}  // namespace platform
