// PNG through gdk-pixbuf, which GTK loads anyway.
#include <cstring>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "linux/backend.hpp"
#include "png_codec.hpp"

namespace murla::shell::detail {
namespace {

// Takes ownership of the GError and frees it. A null error yields "unknown error".
Error gerror_to_error(std::string_view what, GError* error) {
  Error e(fmt::format("{}: {}", what, error ? error->message : "unknown error"));
  if (error) g_error_free(error);
  return e;
}

}  // namespace

GdkPixbuf* pixbuf_from(const Image& image) {
  // g_bytes_new copies the pixels, so the pixbuf does not depend on `image` afterwards. The caller
  // must pass width*height*4 bytes, because rows are read packed at width*4.
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                                static_cast<int>(image.height), static_cast<int>(image.width * 4));
  g_bytes_unref(bytes);
  return pixbuf;
}

Image image_from(GdkPixbuf* pixbuf) {
  // add_alpha makes a new RGBA pixbuf: an existing alpha channel is kept, and an opaque one is
  // added to RGB. The caller's pixbuf is left as it is, and this copy is released at the end.
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
  Image image;
  image.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(rgba));
  image.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(rgba));
  const auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(rgba));
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
  image.rgba.resize(std::size_t{image.width} * image.height * 4);
  // Copies row by row because the rowstride can pad each row beyond width*4. The output rows are
  // packed tight.
  for (std::uint32_t y = 0; y < image.height; ++y) {
    std::memcpy(image.rgba.data() + std::size_t{y} * image.width * 4, pixels + y * stride,
                std::size_t{image.width} * 4);
  }
  g_object_unref(rgba);
  return image;
}

Result<Image> decode_png(std::span<const std::uint8_t> png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return std::unexpected(Error("cannot decode PNG: no PNG loader"));
  GError* error = nullptr;
  const bool written = gdk_pixbuf_loader_write(loader, png.data(), png.size(), &error);
  // Closing reports a truncated file; it is needed (and harmless) after a failed write too.
  GError* close_error = nullptr;
  // The close error is asked for only after a good write. After a failed write, `error` already
  // holds the cause, and passing null keeps close from reporting a second one.
  const bool closed = gdk_pixbuf_loader_close(loader, written ? &close_error : nullptr);
  if (!written || !closed) {
    g_object_unref(loader);
    // Reports whichever GError was filled: the close's error after a good write, the write's
    // otherwise.
    return std::unexpected(gerror_to_error("cannot decode PNG", written ? close_error : error));
  }
  // The loader owns this pixbuf, so it is copied out through image_from before the loader is
  // released.
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
  // Only 8-bit RGB is accepted, because image_from copies 4 bytes per pixel.
  if (!pixbuf || gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB ||
      gdk_pixbuf_get_bits_per_sample(pixbuf) != 8) {
    g_object_unref(loader);
    return std::unexpected(Error("cannot decode PNG: no 8-bit RGB image"));
  }
  Image image = image_from(pixbuf);
  g_object_unref(loader);
  return image;
}

Result<std::string> encode_png(const Image& image) {
  // pixbuf_from trusts the buffer's size, so it is checked first. Example: a 2x3 image needs
  // exactly 24 bytes.
  if (image.width == 0 || image.height == 0 ||
      image.rgba.size() != std::size_t{image.width} * image.height * 4) {
    return std::unexpected(Error("cannot encode PNG: the image's size does not match its pixels"));
  }
  GdkPixbuf* pixbuf = pixbuf_from(image);
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) return std::unexpected(gerror_to_error("cannot encode PNG", error));
  // The PNG is binary, so the string takes the explicit size to keep zero bytes. The GLib buffer
  // is then freed with g_free.
  std::string bytes(buffer, size);
  g_free(buffer);
  return bytes;
}

}  // namespace murla::shell::detail
