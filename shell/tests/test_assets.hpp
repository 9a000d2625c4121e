#pragma once
// Test fixtures made at run time: asset tables compressed with Brotli, PNG files written by a
// small encoder of the tests' own (zlib), independent of the codec under test.

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "murla/shell/shell.hpp"

namespace murla::shell::testing {

std::vector<std::uint8_t> brotli_compress(std::string_view bytes);

// An asset table that owns its bytes; `assets` points into it.
class AssetTable {
public:
  AssetTable() = default;
  AssetTable(const AssetTable&) = delete;
  AssetTable& operator=(const AssetTable&) = delete;

  void add(std::string path, std::string_view content);
  // An entry whose recorded size is not what its bytes decompress to.
  void add_with_size(std::string path, std::string_view content, std::size_t recorded_size);
  std::span<const Asset> assets() const { return assets_; }

private:
  std::deque<std::string> paths_;
  std::deque<std::vector<std::uint8_t>> data_;
  std::vector<Asset> assets_;
};

// PNG colour types.
enum class PngColor : std::uint8_t { Gray = 0, Rgb = 2, Palette = 3, GrayAlpha = 4, Rgba = 6 };

// A PNG with 8-bit samples; `samples` holds the rows without filter bytes. A palette image
// takes `palette` (RGB triples) and an optional tRNS chunk of alpha values.
std::vector<std::uint8_t> make_png(std::uint32_t width, std::uint32_t height, PngColor color,
                                   const std::vector<std::uint8_t>& samples,
                                   const std::vector<std::uint8_t>& palette = {},
                                   const std::vector<std::uint8_t>& transparency = {});

// A solid RGBA picture.
Image solid_image(std::uint32_t width, std::uint32_t height, std::uint8_t r, std::uint8_t g, std::uint8_t b,
                  std::uint8_t a = 255);

}  // namespace murla::shell::testing
