/*
 * Tests the rules-based formatter, which drops filler words, collapses whitespace and repeated
 * commas, upper-cases the first character and ends the text with a period. Also tests the three
 * helpers it is built from: normalize_text, finish_sentence and split_affixes.
 */
#include <gtest/gtest.h>

#include <string_view>

#include "murla/core/text/rules_formatter.hpp"

using namespace murla::text;

TEST(RulesFormatter, WorkedExamplesAndEdgeCases) {
  struct Case {
    std::string_view input, output;
  };
  // The first character can expand when upper-cased, as "ß" becomes "SS". Text that is empty, all
  // whitespace or only fillers gives "" with no period. Text already ending in "?" or "»" gets
  // none added. Non-breaking, ideographic and line-separator spaces count as whitespace.
  const Case cases[] = {
      {"  eh, jeg tror   hm at  det går ", "Jeg tror at det går."},
      {"Ehm. hei", "Hei."},
      {"e-post er fint", "E-post er fint."},
      {"ja,, , nei", "Ja, nei."},
      {"a,,, b", "A,, b."},
      {"a, , , b", "A, , b."},
      {"hei , , du", "Hei , du."},
      {"ß er rart", "SS er rart."},
      {"det koster 5", "Det koster 5."},
      {"hvem?", "Hvem?"},
      {"«sitat»", "«sitat»"},
      {"eh eh eh", ""},
      // Fillers go with their punctuation; longer words that contain one stay.
      {"eh, «hm» Mhm. ÆH! ja", "Ja."},
      {"ehmm hmmm eh-eh ehhm æhm", "Ehmm hmmm eh-eh ehhm æhm."},
      // Words without alphanumerics are never dropped.
      {"eh , - … hm", ", - …"},
      // Only the very first character is mapped; punctuation has no upper case.
      {"«hei» sa han", "«hei» sa han."},
      {"5 epler og ÆØÅ", "5 epler og ÆØÅ."},
      {"øl\n\ti\u00A0kveld\u3000", "Øl i kveld."},
      {"", ""},
      {" \n\u2028 ", ""},
      {"hm.", ""},
  };
  // Formatting needs no context here; a default one is passed.
  const RulesFormatter rules;
  const FormatContext context{};
  EXPECT_EQ(rules.name(), "regler");
  for (const auto& [input, output] : cases) {
    auto got = rules.format(input, context);
    ASSERT_TRUE(got) << input;
    EXPECT_EQ(*got, output) << input;
  }
}

TEST(RulesFormatter, NormalizeKeepsCaseAndMendsCommasOnce) {
  struct Case {
    std::string_view input, output;
  };
  const Case cases[] = {
      {"Eh, JEG  tror\nHM det", "JEG tror det"},
      {"a,,,, b", "a,, b"},
      {"a,,, , b", "a,, b"},  // ",,," -> ",," then ", ," is not there any more
      {"a , , , b", "a , , b"},
      {"eh", ""},
  };
  for (const auto& [input, output] : cases) EXPECT_EQ(normalize_text(input), output) << input;
}

TEST(RulesFormatter, FinishSentence) {
  struct Case {
    std::string_view input, output;
  };
  // A ligature upper-cases to two letters, so "ﬁ" becomes "FI". Text ending in ")" or "?" gets no
  // period, and a trailing newline is trimmed first.
  const Case cases[] = {
      {"  hei   du ", "Hei du."},
      {"ﬁne ting", "FIne ting."},
      {"(parentes)", "(parentes)"},
      {"123", "123."},
      {"hva skjer?\n", "Hva skjer?"},
      {"", ""},
  };
  for (const auto& [input, output] : cases) EXPECT_EQ(finish_sentence(input), output) << input;
}

TEST(RulesFormatter, SplitAffixes) {
  struct Case {
    std::string_view word, prefix, core, suffix;
  };
  // Leading and trailing non-alphanumerics become prefix and suffix. An inner hyphen stays in the
  // core, "½" counts as core, and a word of only punctuation goes wholly to the prefix.
  const Case cases[] = {
      {"«Hei!»", "«", "Hei", "!»"},
      {"(MP3),", "(", "MP3", "),"},
      {"...", "...", "", ""},
      {"e-post", "", "e-post", ""},
      {"hei", "", "hei", ""},
      {"½!", "", "½", "!"},
      {"\"Ja,", "\"", "Ja", ","},
  };
  for (const auto& [word, prefix, core, suffix] : cases) {
    const auto got = split_affixes(word);
    EXPECT_EQ(got.prefix, prefix) << word;
    EXPECT_EQ(got.core, core) << word;
    EXPECT_EQ(got.suffix, suffix) << word;
  }
}
