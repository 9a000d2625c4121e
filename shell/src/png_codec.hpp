#pragma once
// PNG reading and writing for tray and window icons; each platform brings its own codec.

#include <cstdint>
#include <span>
#include <string>

#include "murla/shell/shell.hpp"

namespace murla::shell::detail {

// Decodes any PNG the platform codec reads into straight (not premultiplied) RGBA.
Result<Image> decode_png(std::span<const std::uint8_t> png);

// Encodes RGBA as a PNG file's bytes.
Result<std::string> encode_png(const Image& image);

}  // namespace murla::shell::detail
