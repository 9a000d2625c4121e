/*
 * Checks that Image::from_png turns PNG bytes built by testing::make_png into width, height and a
 * straight RGBA buffer. It covers every colour type, the row order, and input that is cut short,
 * has a broken checksum, is plain text or is empty. The last test writes a picture with
 * detail::encode_png and reads it back, so the encoder and the decoder must agree byte for byte.
 */
#include <gtest/gtest.h>

#include "murla/shell/shell.hpp"
#include "png_codec.hpp"
#include "test_assets.hpp"

namespace murla::shell {
namespace {

using testing::make_png;
using testing::PngColor;

TEST(Png, DecodesEveryColourTypeToStraightRgba) {
  struct Case {
    const char* name;
    PngColor color;
    // `samples` are the raw 8-bit values make_png stores; `rgba` is what the decoder must give
    // back, four bytes per pixel.
    std::vector<std::uint8_t> samples, palette, transparency, rgba;
  };
  // The palette case traces as follows: sample 1 picks palette entry 1 (240,87,87) with tRNS alpha
  // 64, and sample 0 picks entry 0 (1,2,3) with alpha 255. The RGBA case keeps the colour of its
  // alpha-0 pixel (0,255,0), so no premultiplication may happen.
  const Case cases[] = {
      {"rgba keeps its alpha unpremultiplied", PngColor::Rgba, {255, 0, 0, 128, 0, 255, 0, 0}, {}, {},
       {255, 0, 0, 128, 0, 255, 0, 0}},
      {"rgb is opaque", PngColor::Rgb, {10, 20, 30, 40, 50, 60}, {}, {}, {10, 20, 30, 255, 40, 50, 60, 255}},
      {"gray", PngColor::Gray, {0, 200}, {}, {}, {0, 0, 0, 255, 200, 200, 200, 255}},
      {"gray with alpha", PngColor::GrayAlpha, {100, 0, 100, 255}, {}, {}, {100, 100, 100, 0, 100, 100, 100, 255}},
      {"palette with transparency", PngColor::Palette, {1, 0}, {1, 2, 3, 240, 87, 87}, {255, 64},
       {240, 87, 87, 64, 1, 2, 3, 255}},
  };
  for (const auto& c : cases) {
    // Every case is a 2×1 image, so each `rgba` holds exactly eight bytes.
    auto image = Image::from_png(make_png(2, 1, c.color, c.samples, c.palette, c.transparency));
    ASSERT_TRUE(image.has_value()) << c.name << ": " << image.error().message();
    EXPECT_EQ(image->width, 2u) << c.name;
    EXPECT_EQ(image->height, 1u) << c.name;
    EXPECT_EQ(image->rgba, c.rgba) << c.name;
  }
}

TEST(Png, RowsInOrder) {
  std::vector<std::uint8_t> samples;
  // Each row y holds two opaque pixels of value y. The three rows differ, so any swapped or
  // repeated row changes the buffer.
  for (std::uint8_t y = 0; y < 3; ++y) samples.insert(samples.end(), {y, y, y, 255, y, y, y, 255});
  auto image = Image::from_png(make_png(2, 3, PngColor::Rgba, samples));
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(image->rgba, samples);
}

TEST(Png, RefusesWhatIsNotAPng) {
  const auto good = make_png(2, 2, PngColor::Rgba, std::vector<std::uint8_t>(16, 7));
  // Half the file ends partway through its chunks.
  std::vector<std::uint8_t> truncated(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
  std::vector<std::uint8_t> bad_crc = good;
  // Byte 30 falls in IHDR's stored CRC, which spans bytes 29–32 after the 8-byte signature, 4-byte
  // length, 4-byte type and 13 data bytes. The checksum therefore no longer matches.
  bad_crc[30] ^= 0xff;  // inside IHDR
  std::vector<std::uint8_t> text{'n', 'o', 't', ' ', 'p', 'n', 'g'};
  for (const auto* bytes : {&truncated, &bad_crc, &text}) {
    EXPECT_FALSE(Image::from_png(*bytes).has_value());
  }
  EXPECT_FALSE(Image::from_png({}).has_value());
}

TEST(Png, EncodedPicturesReadBack) {
  Image image = testing::solid_image(32, 32, 235, 87, 87, 200);
  // Pixel 0 becomes fully transparent with red 0 but green and blue still 87. The round trip must
  // keep those colour values under alpha 0.
  image.rgba[0] = 0;
  image.rgba[3] = 0;
  auto png = detail::encode_png(image);
  ASSERT_TRUE(png.has_value());
  // encode_png's output is reinterpreted as unsigned bytes, because from_png takes a byte span.
  auto back = Image::from_png({reinterpret_cast<const std::uint8_t*>(png->data()), png->size()});
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->width, 32u);
  EXPECT_EQ(back->rgba, image.rgba);
  // An Image with no size and no pixels must be refused by the encoder.
  EXPECT_FALSE(detail::encode_png(Image{}).has_value());
}

}  // namespace
}  // namespace murla::shell
