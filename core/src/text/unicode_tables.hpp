#pragma once
// Character classes and full case mappings from tables generated at build time from the Unicode
// Character Database (cmake/unicode_tables.py). The Windows build answers murla/core/text/
// unicode.hpp with these, since Windows' own ICU is not everywhere; they give exactly what the
// ICU build gives for every character.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace murla::text::ucd {

bool is_white_space(char32_t c) noexcept;
bool is_alphanumeric(char32_t c) noexcept;
bool is_cased(char32_t c) noexcept;
bool is_case_ignorable(char32_t c) noexcept;

// Full case mappings of a whole text in the root locale (no language rules). Ill-formed UTF-8
// reads and writes as U+FFFD. Lower-casing applies the Final_Sigma condition.
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);

namespace data {
struct Range {
  char32_t first, last;
};
struct CaseMapping {
  char32_t from;
  std::uint8_t size;
  char32_t to[3];
};
extern const Range white_space[];
extern const std::size_t white_space_size;
extern const Range alphanumeric[];
extern const std::size_t alphanumeric_size;
extern const Range cased[];
extern const std::size_t cased_size;
extern const Range case_ignorable[];
extern const std::size_t case_ignorable_size;
extern const CaseMapping lower[];
extern const std::size_t lower_size;
extern const CaseMapping upper[];
extern const std::size_t upper_size;
}  // namespace data

}  // namespace murla::text::ucd
