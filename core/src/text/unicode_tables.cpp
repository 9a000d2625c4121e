/*
 * Unicode character classes and case mapping from generated tables. Each class is a sorted list of
 * code-point ranges searched by binary search. Each case table is sorted by source code point and
 * maps it to one or more characters. to_lower decodes the whole text first so that the Greek
 * capital sigma can look at its neighbours.
 */
#include "text/unicode_tables.hpp"

#include <algorithm>
#include <vector>

#include "murla/core/text/unicode.hpp"

namespace murla::text::ucd {

namespace {

bool in(const data::Range* table, std::size_t size, char32_t c) noexcept {
  const data::Range* end = table + size;
  // The table must be sorted, with non-overlapping ranges. upper_bound finds the first range
  // starting after c, so only the range before it can hold c. With ranges [41,5A] and [61,7A],
  // c=62 lands past both and lies inside [61,7A]; c=5B lands on the second range and lies above
  // 5A.
  const data::Range* it =
      std::upper_bound(table, end, c, [](char32_t v, const data::Range& r) { return v < r.first; });
  return it != table && c <= (it - 1)->last;
}

const data::CaseMapping* find(const data::CaseMapping* table, std::size_t size, char32_t c) noexcept {
  const data::CaseMapping* end = table + size;
  const data::CaseMapping* it =
      std::lower_bound(table, end, c, [](const data::CaseMapping& m, char32_t v) { return m.from < v; });
  // Only an exact match is returned; characters without an entry map to themselves in
  // append_mapped.
  return it != end && it->from == c ? it : nullptr;
}

void append_mapped(std::string& out, const data::CaseMapping* table, std::size_t size, char32_t c) {
  if (const auto* m = find(table, size, c)) {
    // One character may map to several, as given by the entry's size field.
    for (std::size_t i = 0; i < m->size; ++i) append_utf8(out, m->to[i]);
  } else {
    append_utf8(out, c);
  }
}

std::vector<char32_t> decode(std::string_view text) {
  std::vector<char32_t> chars;
  chars.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    auto [c, size] = decode_char(text, pos);
    chars.push_back(c);
    pos += size;
  }
  return chars;
}

// Final_Sigma: a cased letter comes before, and none after, each past any case-ignorable
// characters. As in ICU, a character that is case-ignorable is skipped even when it is also
// cased; the first other character decides.
bool cased_letter_in_direction(const std::vector<char32_t>& chars, std::size_t at, int dir) noexcept {
  for (std::ptrdiff_t i = static_cast<std::ptrdiff_t>(at) + dir;
       i >= 0 && i < static_cast<std::ptrdiff_t>(chars.size()); i += dir) {
    const char32_t c = chars[static_cast<std::size_t>(i)];
    if (is_case_ignorable(c)) continue;
    return is_cased(c);
  }
  return false;
}

}  // namespace

bool is_white_space(char32_t c) noexcept { return in(data::white_space, data::white_space_size, c); }
bool is_alphanumeric(char32_t c) noexcept { return in(data::alphanumeric, data::alphanumeric_size, c); }
bool is_cased(char32_t c) noexcept { return in(data::cased, data::cased_size, c); }
bool is_case_ignorable(char32_t c) noexcept { return in(data::case_ignorable, data::case_ignorable_size, c); }

std::string to_lower(std::string_view text) {
  const std::vector<char32_t> chars = decode(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const char32_t c = chars[i];
    // Capital sigma becomes final small sigma at the end of a word, so "ΟΔΟΣ" lowers to a word
    // ending in ς; everywhere else sigma follows the table.
    if (c == U'\u03A3' && cased_letter_in_direction(chars, i, -1) && !cased_letter_in_direction(chars, i, 1)) {
      append_utf8(out, U'\u03C2');
      continue;
    }
    append_mapped(out, data::lower, data::lower_size, c);
  }
  return out;
}

std::string to_upper(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Upper-casing uses no context and maps one character at a time.
  for (std::size_t pos = 0; pos < text.size();) {
    auto [c, size] = decode_char(text, pos);
    append_mapped(out, data::upper, data::upper_size, c);
    pos += size;
  }
  return out;
}

}  // namespace murla::text::ucd
