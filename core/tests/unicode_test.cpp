/*
 * Checks the text helpers against fixed cases: the White_Space set over every code point,
 * alphanumeric classes, splitting, trimming and counting, full case mappings, and UTF-8 decoding
 * forwards and backwards. Each table-driven test runs every case and reports the failing text with
 * it, except the whitespace test, which stops at the first code point that disagrees.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "murla/core/text/unicode.hpp"

using namespace murla::text;
using Words = std::vector<std::string_view>;

TEST(Unicode, WhitespaceIsExactlyTheWhiteSpaceProperty) {
  auto listed = [](char32_t c) {
    // The 25 code points with the White_Space property.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
  };
  for (char32_t c = 0; c <= 0x10FFFF; ++c)
    ASSERT_EQ(is_whitespace(c), listed(c)) << std::hex << static_cast<unsigned>(c);
}

TEST(Unicode, Alphanumeric) {
  struct Case {
    char32_t c;
    bool alnum;
  };
  // U+0345 counts because it is Alphabetic although it is a combining mark; U+0301 is a mark
  // without that property.
  const Case cases[] = {
      {U'a', true},      {U'Z', true},       {U'7', true},      {U'æ', true},  {U'Å', true},
      {U'ß', true},      {U'\u0663', true},  // Arabic-Indic three (Nd)
      {U'\u216B', true},                     // Roman numeral twelve (Nl)
      {U'\u00BD', true},  {U'\u00B2', true},  // one half, superscript two (No)
      {U'\u0345', true},                     // combining ypogegrammeni: Alphabetic, a mark
      {U'\u4E2D', true},  {U'-', false},      {U'!', false},     {U'«', false}, {U'_', false},
      {U' ', false},      {U'\u00A0', false}, {U'€', false},     {U'\u0301', false},
      {replacement_char, false},             {U'\U0001F600', false},
  };
  for (const auto& [c, alnum] : cases)
    EXPECT_EQ(is_alphanumeric(c), alnum) << std::hex << static_cast<unsigned>(c);
}

TEST(Unicode, SplitOnWhitespace) {
  struct Case {
    std::string_view text;
    Words words;
  };
  // The words are string_views into the input; CR LF, no-break space, ideographic space and line
  // separator all split, but zero width space does not.
  const Case cases[] = {
      {"", {}},
      {" \t\n ", {}},
      {"hei", {"hei"}},
      {"  eh, jeg tror   hm ", {"eh,", "jeg", "tror", "hm"}},
      {"a\r\nb\u00A0c\u3000d\u2028e", {"a", "b", "c", "d", "e"}},
      {"«Hei!»\u202F(MP3),", {"«Hei!»", "(MP3),"}},
      {"x\u200By", {"x\u200By"}},  // zero width space is not White_Space
  };
  for (const auto& [text, words] : cases) EXPECT_EQ(split_whitespace(text), words) << text;
}

TEST(Unicode, TrimAndCount) {
  struct Case {
    std::string_view text, trimmed;
    std::size_t chars;
  };
  // Counts are in code points, not bytes: "  hei du \n" is 10. "\x80\xE0\xA0" is 2, because \x80
  // is one piece and the truncated \xE0\xA0 is another.
  const Case cases[] = {
      {"", "", 0},
      {"\u00A0\u3000 \n", "", 4},
      {"  hei du \n", "hei du", 10},
      {"\u2003æøå\u00A0", "æøå", 5},
      {"ß\u0085", "ß", 2},
      {"\U0001F600 x", "\U0001F600 x", 3},
      {"\x80\xE0\xA0", "\x80\xE0\xA0", 2},  // ill-formed bytes count per maximal subpart
  };
  for (const auto& [text, trimmed, chars] : cases) {
    EXPECT_EQ(trim(text), trimmed) << text;
    EXPECT_EQ(char_count(text), chars) << text;
  }
  // The count is in characters: two characters here are four bytes, and a count past the end
  // returns the whole text.
  EXPECT_EQ(first_chars("æøå abc", 2), "æø");
  EXPECT_EQ(first_chars("æøå", 0), "");
  EXPECT_EQ(first_chars("æøå", 10), "æøå");
}

TEST(Unicode, FullCaseMappings) {
  struct Case {
    std::string_view text, lower, upper;
  };
  // Ill-formed bytes become U+FFFD in both directions, including a lead byte cut off at the end of
  // the text.
  const Case cases[] = {
      {"", "", ""},
      {"Hei Du 42!", "hei du 42!", "HEI DU 42!"},
      {"ÆØÅ æøå", "æøå æøå", "ÆØÅ ÆØÅ"},
      {"ß", "ß", "SS"},
      {"ﬁ", "ﬁ", "FI"},
      {"I", "i", "I"},           // no Turkish rules
      {"İ", "i\u0307", "İ"},     // full mapping, not the simple one
      {"ΟΔΟΣ", "οδος", "ΟΔΟΣ"},  // final sigma
      {"ǅ", "ǆ", "Ǆ"},
      {"a\xFF" "b", "a\uFFFD" "b", "A\uFFFD" "B"},
      {"Æ\xC3", "æ\uFFFD", "Æ\uFFFD"},
  };
  for (const auto& [text, lower, upper] : cases) {
    EXPECT_EQ(to_lower(text), lower) << text;
    EXPECT_EQ(to_upper(text), upper) << text;
  }
}

TEST(Unicode, DecodingIllFormedBytes) {
  struct Case {
    std::string_view bytes;
    std::vector<char32_t> chars;
    bool valid;
  };
  const Case cases[] = {
      {"a\u00E5\u20AC\U0001F600", {U'a', U'å', U'€', U'\U0001F600'}, true},
      {"\uFFFD", {replacement_char}, true},
      {"\xC0\xAF", {replacement_char, replacement_char}, false},  // overlong
      {"\xE0\x80\x80", {replacement_char, replacement_char, replacement_char}, false},
      {"\xED\xA0\x80", {replacement_char, replacement_char, replacement_char}, false},  // surrogate
      {"\xF4\x90\x80\x80", {replacement_char, replacement_char, replacement_char, replacement_char},
       false},
      {"\xF0\x9F\x98" "a", {replacement_char, U'a'}, false},  // truncated, then ASCII
      {"\xE2\x82", {replacement_char}, false},
      {"\x80" "a", {replacement_char, U'a'}, false},
  };
  for (const auto& [bytes, chars, valid] : cases) {
    std::vector<char32_t> got;
    std::vector<std::size_t> ends;
    // ends holds the byte offset after each decoded character.
    for (std::size_t pos = 0; pos < bytes.size();) {
      auto d = decode_char(bytes, pos);
      got.push_back(d.value);
      pos += d.size;
      ends.push_back(pos);
    }
    EXPECT_EQ(got, chars) << bytes;
    EXPECT_EQ(is_valid_utf8(bytes), valid) << bytes;
    // Reading backwards agrees with reading forwards on the last character.
    ASSERT_FALSE(got.empty());
    auto last = last_char(bytes);
    EXPECT_EQ(last.value, got.back()) << bytes;
    // The last character must begin where the one before it ended, or at 0: "\xE2\x82" decodes as
    // one U+FFFD of 2 bytes, so 2 - 2 is 0.
    EXPECT_EQ(bytes.size() - last.size, ends.size() > 1 ? ends[ends.size() - 2] : 0) << bytes;
  }
  std::string out;
  // A surrogate and a value past U+10FFFF each encode as U+FFFD.
  for (char32_t c : {U'a', U'ø', U'€', U'\U0001F600', char32_t{0xD800}, char32_t{0x110000}})
    append_utf8(out, c);
  EXPECT_EQ(out, "aø€\U0001F600\uFFFD\uFFFD");
}
