/*
 * Builds test fixtures at run time: Brotli-compressed asset tables and small PNG files. AssetTable
 * keeps each path and compressed body in deques, and the Asset entries it hands out refer to those
 * stored elements. make_png writes the signature, then IHDR, an optional PLTE and tRNS, one zlib
 * IDAT and IEND, each through chunk() and put32(). It uses only zlib, not the codec under test.
 * solid_image fills an Image with one repeated RGBA value.
 */
#include "test_assets.hpp"

#include <stdexcept>

#include <brotli/encode.h>
#include <zlib.h>

namespace murla::shell::testing {

std::vector<std::uint8_t> brotli_compress(std::string_view bytes) {
  // The worst-case bound plus 16 bytes of headroom. `size` goes in as the buffer's capacity and
  // comes back as the bytes written.
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16);
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &size, out.data())) {
    throw std::runtime_error("brotli compression failed");
  }
  // Shrinks to the compressed length so the stored bytes hold nothing past the stream.
  out.resize(size);
  return out;
}

// A normal entry records the true uncompressed size.
void AssetTable::add(std::string path, std::string_view content) { add_with_size(std::move(path), content, content.size()); }

// std::deque never moves its elements on push_back, so the Asset below keeps referring to valid
// path and data while more entries are added. A vector could reallocate and leave earlier entries
// pointing at freed memory.
void AssetTable::add_with_size(std::string path, std::string_view content, std::size_t recorded_size) {
  paths_.push_back(std::move(path));
  data_.push_back(brotli_compress(content));
  assets_.push_back(Asset{paths_.back(), data_.back(), recorded_size});
}

namespace {

// Writes big-endian, as PNG requires: 0x00000102 becomes 00 00 01 02.
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// The length field counts only `data`, but the CRC covers the 4-byte type plus the data. That is
// why both are gathered in `body`.
void chunk(std::vector<std::uint8_t>& out, const char* type, const std::vector<std::uint8_t>& data) {
  put32(out, static_cast<std::uint32_t>(data.size()));
  std::vector<std::uint8_t> body(type, type + 4);
  body.insert(body.end(), data.begin(), data.end());
  out.insert(out.end(), body.begin(), body.end());
  // zlib's crc32 starts from 0, the initial value for a fresh checksum.
  put32(out, static_cast<std::uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
}

// Samples per pixel for 8-bit images; a palette pixel is a single index byte.
std::size_t channels(PngColor color) {
  switch (color) {
    case PngColor::Gray:
    case PngColor::Palette:
      return 1;
    case PngColor::GrayAlpha:
      return 2;
    case PngColor::Rgb:
      return 3;
    case PngColor::Rgba:
      return 4;
  }
  // Reached only for a value outside the enum.
  return 4;
}

}  // namespace

std::vector<std::uint8_t> make_png(std::uint32_t width, std::uint32_t height, PngColor color,
                                   const std::vector<std::uint8_t>& samples, const std::vector<std::uint8_t>& palette,
                                   const std::vector<std::uint8_t>& transparency) {
  // Bytes per row without the filter byte. For example, width 2 in Rgb gives 6.
  const std::size_t row = width * channels(color);
  // A 2×1 Gray image must get exactly 2 samples; any other count throws before anything is
  // written.
  if (samples.size() != row * height) throw std::invalid_argument("make_png: sample count");
  std::vector<std::uint8_t> raw;
  for (std::uint32_t y = 0; y < height; ++y) {
    // Each scanline starts with filter type 0, so `raw` grows by row + 1 bytes per row.
    raw.push_back(0);  // filter: none
    raw.insert(raw.end(), samples.begin() + static_cast<std::ptrdiff_t>(y * row),
               samples.begin() + static_cast<std::ptrdiff_t>((y + 1) * row));
  }
  // compress() writes a zlib stream (header, deflate data, Adler-32), which is the format IDAT
  // carries. compressBound sizes the buffer for the worst case.
  std::vector<std::uint8_t> packed(compressBound(static_cast<uLong>(raw.size())));
  uLongf packed_size = static_cast<uLongf>(packed.size());
  if (compress(packed.data(), &packed_size, raw.data(), static_cast<uLong>(raw.size())) != Z_OK) {
    throw std::runtime_error("make_png: zlib");
  }
  packed.resize(packed_size);

  // The fixed 8-byte PNG signature.
  std::vector<std::uint8_t> png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::vector<std::uint8_t> header;
  put32(header, width);
  put32(header, height);
  // Bit depth 8, the colour type's number, then compression, filter and interlace methods all 0.
  header.insert(header.end(), {8, static_cast<std::uint8_t>(color), 0, 0, 0});
  chunk(png, "IHDR", header);
  // PLTE is written only for palette images. tRNS is written whenever bytes are given, whatever
  // the colour type, and always before IDAT.
  if (color == PngColor::Palette) chunk(png, "PLTE", palette);
  if (!transparency.empty()) chunk(png, "tRNS", transparency);
  chunk(png, "IDAT", packed);
  chunk(png, "IEND", {});
  return png;
}

Image solid_image(std::uint32_t width, std::uint32_t height, std::uint8_t r, std::uint8_t g, std::uint8_t b,
                  std::uint8_t a) {
  Image image;
  image.width = width;
  image.height = height;
  // Appends width × height copies of the four channel values in R, G, B, A order.
  for (std::uint32_t i = 0; i < width * height; ++i) image.rgba.insert(image.rgba.end(), {r, g, b, a});
  return image;
}

}  // namespace murla::shell::testing
