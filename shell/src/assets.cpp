/*
 * Serves the embedded assets. Content types come from a fixed table keyed by the path's extension.
 * An asset is found by its exact path, and its Brotli bytes are decompressed and kept only when
 * they match the recorded size.
 */
#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include <brotli/decode.h>

#include "murla/shell/shell.hpp"

namespace murla::shell {

std::string_view content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> types{{
      {"html", "text/html"},
      {"htm", "text/html"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"css", "text/css"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"webmanifest", "application/manifest+json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"ico", "image/vnd.microsoft.icon"},
      {"woff2", "font/woff2"},
      {"woff", "font/woff"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"wasm", "application/wasm"},
      {"txt", "text/plain"},
      {"wav", "audio/wav"},
  }};
  // Only the last path segment is searched for a dot, so a dot in a folder name such as
  // "/v1.2/app" is never taken as an extension.
  const auto slash = path.rfind('/');
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  // A name with no dot, or one ending in a dot, falls through to the binary type. The extension is
  // lowercased first, so "INDEX.HTML" gives text/html.
  if (dot != std::string_view::npos && dot + 1 < name.size()) {
    std::string ext(name.substr(dot + 1));
    std::ranges::transform(ext, ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    for (const auto& [known, type] : types) {
      if (ext == known) return type;
    }
  }
  return "application/octet-stream";
}

std::optional<std::string> asset_bytes(std::span<const Asset> assets, std::string_view path) {
  const auto it = std::ranges::find_if(assets, [&](const Asset& a) { return a.path == path; });
  if (it == assets.end()) return std::nullopt;
  // One spare byte: output that does not fit the recorded size then fails instead of being cut.
  std::string out(it->size + 1, '\0');
  std::size_t out_size = out.size();
  const auto result = BrotliDecoderDecompress(it->brotli.size(), it->brotli.data(), &out_size,
                                              reinterpret_cast<std::uint8_t*>(out.data()));
  // With a recorded size of 10 the buffer holds 11. A longer stream fails or ends at 11, and a
  // shorter one ends below 10: both give nothing.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || out_size != it->size) return std::nullopt;
  out.resize(out_size);
  return out;
}

}  // namespace murla::shell
