/*
 * Platform-independent UTF-8 helpers built on decode_char. They cover decoding the last character
 * backwards, encoding, validity checks, whitespace word splitting, trimming, and counting or
 * cutting text by characters rather than bytes.
 */
#include "murla/core/text/unicode.hpp"

// The character classes and case mappings are in linux/unicode_classes.cpp (ICU) and
// windows/unicode_classes.cpp (generated tables).

namespace murla::text {

DecodedChar last_char(std::string_view text) noexcept {
  const std::size_t end = text.size();
  // Steps back over up to three continuation bytes to a possible lead byte, then decodes forward;
  // the result counts only if it ends exactly at the end of the text. For example, "é" is C3 A9:
  // k=1 sees a continuation byte, and k=2 decodes a two-byte character. Anything else yields
  // U+FFFD with size 1, so a caller removing it strips one byte.
  for (std::size_t k = 1; k <= 4 && k <= end; ++k) {
    const auto b = static_cast<unsigned char>(text[end - k]);
    const bool continuation = b >= 0x80 && b <= 0xBF;
    if (continuation && k < 4 && k < end) continue;
    auto d = decode_char(text, end - k);
    if (d.size == k) return d;
    break;
  }
  return {replacement_char, 1};
}

void append_utf8(std::string& out, char32_t c) {
  // Surrogates and values past U+10FFFF cannot be encoded, so they become U+FFFD.
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = replacement_char;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    // Example: U+00E9 gives 0xC0|0x03 = C3, then 0x80|0x29 = A9.
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool is_valid_utf8(std::string_view text) noexcept {
  for (std::size_t pos = 0; pos < text.size();) {
    auto [c, size] = decode_char(text, pos);
    // decode_char signals bad input with U+FFFD, so a U+FFFD counts as invalid only when its bytes
    // are not the real encoding EF BF BD.
    if (c == replacement_char && text.substr(pos, size) != "\xEF\xBF\xBD") return false;
    pos += size;
  }
  return true;
}

std::string_view next_word(std::string_view text, std::size_t& pos) noexcept {
  // pos is left just after the returned word. An empty result means only whitespace remained.
  while (pos < text.size()) {
    auto [c, size] = decode_char(text, pos);
    if (!is_whitespace(c)) break;
    pos += size;
  }
  const std::size_t start = pos;
  while (pos < text.size()) {
    auto [c, size] = decode_char(text, pos);
    if (is_whitespace(c)) break;
    pos += size;
  }
  return text.substr(start, pos - start);
}

std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  for (auto word = next_word(text, pos); !word.empty(); word = next_word(text, pos))
    words.push_back(word);
  return words;
}

std::string_view trim(std::string_view text) noexcept {
  std::size_t start = 0;
  while (start < text.size()) {
    auto [c, size] = decode_char(text, start);
    if (!is_whitespace(c)) break;
    start += size;
  }
  text.remove_prefix(start);
  while (!text.empty()) {
    auto [c, size] = last_char(text);
    if (!is_whitespace(c)) break;
    text.remove_suffix(size);
  }
  return text;
}

std::size_t char_count(std::string_view text) noexcept {
  std::size_t n = 0;
  // Each step counts one character, and an ill-formed sequence counts as whatever size decode_char
  // gives it.
  for (std::size_t pos = 0; pos < text.size(); ++n) pos += decode_char(text, pos).size;
  return n;
}

std::string_view first_chars(std::string_view text, std::size_t n) noexcept {
  std::size_t pos = 0;
  // An n past the end gives the whole text.
  for (std::size_t i = 0; i < n && pos < text.size(); ++i) pos += decode_char(text, pos).size;
  return text.substr(0, pos);
}

}  // namespace murla::text
