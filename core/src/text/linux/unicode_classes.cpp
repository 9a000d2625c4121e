/*
 * Linux character classes and case mapping built on ICU. ASCII text takes a byte-wise fast path.
 * Other text is first made well-formed UTF-8 when needed and then mapped through ICU in the root
 * locale.
 */
#include "murla/core/text/unicode.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>

#include <cstdlib>
#include <cstdio>

namespace murla::text {

namespace {

bool is_ascii(std::string_view text) noexcept {
  for (char ch : text)
    if (static_cast<unsigned char>(ch) >= 0x80) return false;
  return true;
}

// ICU's UTF-8 case mapping copies ill-formed bytes through; replace them first so every build
// reads them the same way.
std::string well_formed(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    // append_utf8 re-encodes whatever decode_char returns, so each ill-formed sequence becomes the
    // character decode_char reports for it and the output is valid UTF-8.
    auto [c, size] = decode_char(text, pos);
    append_utf8(out, c);
    pos += size;
  }
  return out;
}

template <class Map>
std::string map_case(std::string_view text, Map map) {
  // input holds the repaired copy only when one is needed. text then points into it, so input must
  // outlive the map call.
  std::string input;
  if (!is_valid_utf8(text)) {
    input = well_formed(text);
    text = input;
  }
  std::string out;
  out.reserve(text.size());
  // StringByteSink appends ICU's output straight into out.
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  // "" is the root locale: no Turkish dotless i or other language rules.
  map("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink, nullptr, status);
  if (U_FAILURE(status)) {
    // Only an allocation failure can get here.
    std::fprintf(stderr, "case mapping failed: %s\n", u_errorName(status));
    std::abort();
  }
  return out;
}

}  // namespace

bool is_whitespace(char32_t c) noexcept {
  // In ASCII, whitespace is space, tab, line feed, vertical tab, form feed and carriage return.
  // Beyond ASCII, the Unicode White_Space property decides.
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

bool is_alphanumeric(char32_t c) noexcept {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  const auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  // Besides alphabetic characters, those in the decimal digit, letter number or other number
  // categories also count, such as Roman numerals or superscript digits.
  const auto category = u_charType(cp);
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER ||
         category == U_OTHER_NUMBER;
}

std::string to_lower(std::string_view text) {
  // The fast path changes only A-Z and leaves every other byte as it is.
  if (is_ascii(text)) {
    std::string out(text);
    for (char& ch : out)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return out;
  }
  return map_case(text, [](auto&&... args) { icu::CaseMap::utf8ToLower(args...); });
}

std::string to_upper(std::string_view text) {
  if (is_ascii(text)) {
    std::string out(text);
    for (char& ch : out)
      if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    return out;
  }
  return map_case(text, [](auto&&... args) { icu::CaseMap::utf8ToUpper(args...); });
}

}  // namespace murla::text
