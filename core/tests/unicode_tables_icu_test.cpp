// The generated Unicode tables (the Windows build's classes and case mappings) against ICU (the
// Linux build's), for every character and for the contexts that decide a final sigma.

#include <gtest/gtest.h>

#include <unicode/uchar.h>

#include <string>
#include <vector>

#include "murla/core/text/unicode.hpp"
#include "text/unicode_tables.hpp"

using namespace murla::text;

namespace {

// Encodes one character through append_utf8, the same encoder the tables are compared under.
std::string utf8(char32_t c) {
  std::string s;
  append_utf8(s, c);
  return s;
}

// Surrogates are skipped in the case-mapping test, since append_utf8 turns them into U+FFFD.
bool is_surrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// Collects differences so one run shows a handful of them instead of a million lines.
struct Differences {
  std::vector<std::string> shown;
  std::size_t count = 0;
  void add(const std::string& what) {
    // Keeps the first 20 differences as text but counts them all, so the report gives the real
    // total.
    if (shown.size() < 20) shown.push_back(what);
    ++count;
  }
  std::string report() const {
    std::string out = std::to_string(count) + " differences";
    for (const auto& s : shown) out += "\n  " + s;
    return out;
  }
};

std::string hex(char32_t c) {
  char buf[16];
  // At least four hex digits: U+00E5, U+1F600.
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(c));
  return buf;
}

}  // namespace

TEST(UnicodeTables, ClassesMatchIcuForEveryCharacter) {
  Differences d;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    const auto cp = static_cast<UChar32>(c);
    const auto type = u_charType(cp);
    // ICU has no alphanumeric property, so it is built here as Alphabetic or a number category
    // (Nd, Nl or No).
    const bool alnum = u_hasBinaryProperty(cp, UCHAR_ALPHABETIC) || type == U_DECIMAL_DIGIT_NUMBER ||
                       type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
    if (ucd::is_alphanumeric(c) != alnum) d.add(hex(c) + " alphanumeric");
    if (ucd::is_white_space(c) != static_cast<bool>(u_hasBinaryProperty(cp, UCHAR_WHITE_SPACE)))
      d.add(hex(c) + " white space");
    if (ucd::is_cased(c) != static_cast<bool>(u_hasBinaryProperty(cp, UCHAR_CASED))) d.add(hex(c) + " cased");
    if (ucd::is_case_ignorable(c) != static_cast<bool>(u_hasBinaryProperty(cp, UCHAR_CASE_IGNORABLE)))
      d.add(hex(c) + " case-ignorable");
  }
  EXPECT_EQ(d.count, 0u) << d.report();
}

// Each text is mapped by the ucd:: table functions and by the unqualified murla::text ones, and
// any difference in lower or upper case is recorded.
TEST(UnicodeTables, CaseMappingsMatchIcuForEveryCharacterAndSigmaContext) {
  Differences d;
  auto check = [&](const std::string& text, char32_t c) {
    if (ucd::to_lower(text) != to_lower(text)) d.add(hex(c) + " lower of '" + text + "'");
    if (ucd::to_upper(text) != to_upper(text)) d.add(hex(c) + " upper of '" + text + "'");
  };
  const std::string sigma = "\u03A3";
  // Starts at U+0080, above ASCII.
  for (char32_t c = 0x80; c <= 0x10FFFF; ++c) {
    if (is_surrogate(c)) continue;
    const std::string s = utf8(c);
    check(s, c);
    // Whether c counts as cased, case-ignorable or neither around a capital sigma.
    check("A" + s + sigma, c);
    check(s + sigma, c);
    check("A" + sigma + s, c);
    check("A" + sigma + s + "a", c);
  }
  EXPECT_EQ(d.count, 0u) << d.report();
}

// Bytes that are not valid UTF-8 and whole sentences, each mapped both ways by both
// implementations.
TEST(UnicodeTables, IllFormedTextAndWholeSentencesMatchIcu) {
  const std::string cases[] = {
      "\x80", "a\xE0\xA0", "\xF4\x90\x80\x80x", "\xC0\xAF", "\xED\xA0\x80", "abc\xFF",
      "ΣΑΣ ΟΔΥΣΣΕΥΣ.", "Σ", "aΣ", "a'Σ'", "a.Σ", "İstanbul", "ŉ ǰ ΐ ﬀ ﬃ ﬅ", "ǅ ǈ ǋ ǲ", "ß ẞ",
      "Ⅻ ⓐ Ⓐ 𐐀 𐐨", "ᾳ ᾼ ῳ ῼ ͅ", "Ωmega ΩΣ\u0345", "\u0130\u0307",
  };
  for (const auto& text : cases) {
    EXPECT_EQ(ucd::to_lower(text), to_lower(text)) << text;
    EXPECT_EQ(ucd::to_upper(text), to_upper(text)) << text;
  }
}
