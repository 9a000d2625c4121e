#pragma once
// Unicode helpers over UTF-8 text. Lengths and positions count characters (scalar values)
// unless bytes are named.
//
// Ill-formed UTF-8 is never rejected: each maximal ill-formed subsequence reads as one U+FFFD
// (neither whitespace nor alphanumeric), and the case mappings write U+FFFD in its place. Any
// other build of this header must give exactly the same results, so it holds no ICU types.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace murla::text {

inline constexpr char32_t replacement_char = U'\uFFFD';

// One character read from UTF-8: its scalar value and the bytes it took.
struct DecodedChar {
  char32_t value;
  std::size_t size;
};

// Reads the character that starts at byte `pos` (pos < text.size()).
constexpr DecodedChar decode_char(std::string_view text, std::size_t pos) noexcept {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t n = 0;
  char32_t c = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte; later bytes are 80..BF
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    c = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;       // no overlong forms
    else if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    c = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    else if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {replacement_char, 1};
  }
  for (std::size_t i = 1; i < n; ++i) {
    if (pos + i >= text.size()) return {replacement_char, i};
    const auto b = static_cast<unsigned char>(text[pos + i]);
    if (b < lo || b > hi) return {replacement_char, i};
    c = (c << 6) | (b & 0x3F);
    lo = 0x80;
    hi = 0xBF;
  }
  return {c, n};
}

// The last character of a non-empty text.
DecodedChar last_char(std::string_view text) noexcept;

// Appends the UTF-8 form of `c` (a surrogate or a value above U+10FFFF appends U+FFFD).
void append_utf8(std::string& out, char32_t c);

bool is_valid_utf8(std::string_view text) noexcept;

// The White_Space property: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_whitespace(char32_t c) noexcept;

// The Alphabetic property, or general category Nd, Nl or No.
bool is_alphanumeric(char32_t c) noexcept;

// The maximal runs of non-whitespace characters, in order; no empty words.
std::vector<std::string_view> split_whitespace(std::string_view text);

// The same words one at a time: the next word at or after byte `pos`, with `pos` moved past it;
// empty when no word is left.
std::string_view next_word(std::string_view text, std::size_t& pos) noexcept;

// The text without whitespace at either end.
std::string_view trim(std::string_view text) noexcept;

// The number of characters.
std::size_t char_count(std::string_view text) noexcept;

// The first `n` characters (all of the text when it has fewer).
std::string_view first_chars(std::string_view text, std::size_t n) noexcept;

// Full case mappings of the whole text, without language-specific rules: 'ß' upper-cases to "SS",
// and a final capital sigma lower-cases to 'ς'.
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);

}  // namespace murla::text
