// Icons from RGBA pictures and back: a 32-bit top-down colour bitmap with straight alpha, which
// the system reads as the icon's transparency, over an empty mask.
#include <cstring>

#include "windows/backend.hpp"

namespace murla::shell::detail {
namespace {

// Both icon_from and image_from use this header, so they read and write the same layout: an
// uncompressed 32-bit DIB with 4 bytes per pixel.
BITMAPINFO bitmap_info(std::uint32_t width, std::uint32_t height) {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = static_cast<LONG>(width);
  info.bmiHeader.biHeight = -static_cast<LONG>(height);  // top-down rows
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  return info;
}

}  // namespace

Result<HICON> icon_from(const Image& image) {
  // Each side must be between 1 and 4096, and the pixels must fill the picture exactly. For
  // example, 16x16 needs 16 * 16 * 4 = 1024 bytes.
  if (image.width == 0 || image.height == 0 || image.width > 4096 || image.height > 4096 ||
      image.rgba.size() != std::size_t{image.width} * image.height * 4) {
    return std::unexpected(Error("cannot make an icon: the image is empty or does not match its size"));
  }
  BITMAPINFO info = bitmap_info(image.width, image.height);
  void* bits = nullptr;
  HDC screen = GetDC(nullptr);
  // A DIB section hands back a pointer to its pixel memory, which is filled in directly below. The
  // screen DC is only needed for this call.
  HBITMAP color = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  ReleaseDC(nullptr, screen);
  if (!color || !bits) return std::unexpected(last_error("cannot make an icon's bitmap"));
  auto* out = static_cast<std::uint8_t*>(bits);
  // A 32-bit DIB stores each pixel as blue, green, red, alpha, so red and blue swap places here
  // and alpha is copied as it is.
  for (std::size_t i = 0; i < image.rgba.size(); i += 4) {
    out[i + 0] = image.rgba[i + 2];
    out[i + 1] = image.rgba[i + 1];
    out[i + 2] = image.rgba[i + 0];
    out[i + 3] = image.rgba[i + 3];
  }
  // CreateIconIndirect needs a monochrome mask of the same size as the colour bitmap.
  HBITMAP mask = CreateBitmap(static_cast<int>(image.width), static_cast<int>(image.height), 1, 1, nullptr);
  if (!mask) {
    DeleteObject(color);
    return std::unexpected(last_error("cannot make an icon's mask"));
  }
  ICONINFO icon_info{};
  icon_info.fIcon = TRUE;
  icon_info.hbmColor = color;
  icon_info.hbmMask = mask;
  HICON icon = CreateIconIndirect(&icon_info);
  // CreateIconIndirect copies both bitmaps, so ours are deleted whether or not it succeeded.
  DeleteObject(color);
  DeleteObject(mask);
  if (!icon) return std::unexpected(last_error("cannot make an icon"));
  return icon;
}

Result<Image> image_from(HICON icon) {
  ICONINFO icon_info{};
  if (!GetIconInfo(icon, &icon_info)) return std::unexpected(last_error("cannot read an icon"));
  // This stays the result for an icon without a colour bitmap. GetIconInfo hands the caller both
  // bitmaps, and they are deleted at the end on every path.
  Result<Image> out = std::unexpected(Error("cannot read an icon: it has no colour bitmap"));
  if (icon_info.hbmColor) {
    BITMAP bitmap{};
    GetObjectW(icon_info.hbmColor, sizeof(bitmap), &bitmap);
    Image image;
    image.width = static_cast<std::uint32_t>(bitmap.bmWidth);
    image.height = static_cast<std::uint32_t>(bitmap.bmHeight);
    std::vector<std::uint8_t> bgra(std::size_t{image.width} * image.height * 4);
    BITMAPINFO info = bitmap_info(image.width, image.height);
    HDC screen = GetDC(nullptr);
    // GetDIBits converts into the top-down 32-bit layout that info asks for, whatever the bitmap's
    // own format. The read counts as a success only if every row came back.
    const int rows = GetDIBits(screen, icon_info.hbmColor, 0, image.height, bgra.data(), &info, DIB_RGB_COLORS);
    ReleaseDC(nullptr, screen);
    if (rows == static_cast<int>(image.height)) {
      image.rgba.resize(bgra.size());
      for (std::size_t i = 0; i < bgra.size(); i += 4) {
        image.rgba[i + 0] = bgra[i + 2];
        image.rgba[i + 1] = bgra[i + 1];
        image.rgba[i + 2] = bgra[i + 0];
        image.rgba[i + 3] = bgra[i + 3];
      }
      out = std::move(image);
    } else {
      out = std::unexpected(last_error("cannot read an icon's pixels"));
    }
  }
  if (icon_info.hbmColor) DeleteObject(icon_info.hbmColor);
  if (icon_info.hbmMask) DeleteObject(icon_info.hbmMask);
  return out;
}

}  // namespace murla::shell::detail
