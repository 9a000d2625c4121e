/*
 * Answers the public character classes and case mappings: ASCII characters are classified inline,
 * while anything above U+007F, and all case mapping, goes to the generated Unicode tables.
 */
#include "murla/core/text/unicode.hpp"

#include "text/unicode_tables.hpp"

namespace murla::text {

bool is_whitespace(char32_t c) noexcept {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return ucd::is_white_space(c);
}

bool is_alphanumeric(char32_t c) noexcept {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  return ucd::is_alphanumeric(c);
}

std::string to_lower(std::string_view text) { return ucd::to_lower(text); }
std::string to_upper(std::string_view text) { return ucd::to_upper(text); }

}  // namespace murla::text
