/*
 * Decodes PNG bytes into an Image through the shared codec.
 */
#include "png_codec.hpp"

namespace murla::shell {

Result<Image> Image::from_png(std::span<const std::uint8_t> png) { return detail::decode_png(png); }

}  // namespace murla::shell
