/*
 * Checks three pipeline helpers: how vocabulary text is split into terms, how words are counted,
 * and how long a recording lasts.
 */
#include <gtest/gtest.h>

#include "state/pipeline.hpp"

namespace murla::app {
namespace {

TEST(VocabularyTerms, SplitsTrimsAndDropsEmptyPieces) {
  using V = std::vector<std::string>;
  EXPECT_EQ(vocabulary_terms("Oslo, Bergen\n\n  , API "), (V{"Oslo", "Bergen", "API"}));
  EXPECT_EQ(vocabulary_terms(""), V{});
  EXPECT_EQ(vocabulary_terms(" ,\n,\r\n "), V{});
  EXPECT_EQ(vocabulary_terms("Kari\r\nOla"), (V{"Kari", "Ola"}));
  // Duplicate terms are kept as they are.
  EXPECT_EQ(vocabulary_terms("a,a"), (V{"a", "a"}));
  // A no-break space and an ideographic space are trimmed like ASCII whitespace.
  EXPECT_EQ(vocabulary_terms("\u00A0Tromsø\u3000"), V{"Tromsø"});
  // A semicolon does not split a term; only commas and line breaks do.
  EXPECT_EQ(vocabulary_terms("New York; LA"), V{"New York; LA"});
}

TEST(CountWords, RunsOfNonWhitespace) {
  EXPECT_EQ(count_words("Hei, dette er en test."), 5u);
  EXPECT_EQ(count_words("\n\n"), 0u);
  EXPECT_EQ(count_words(""), 0u);
  // Unicode spaces and separators also divide words.
  EXPECT_EQ(count_words("a\u00A0b\u2028c\u205Fd"), 4u);
  EXPECT_EQ(count_words("  ord  "), 1u);
  EXPECT_EQ(count_words("e-post/adresse"), 1u);
}

TEST(RecordingSeconds, FramesOverRate) {
  audio::Recording r;
  r.samples.assign(144'000, 0.0f);
  r.sample_rate = 48'000;
  r.channels = 2;
  // 144,000 samples over 2 channels is 72,000 frames, which at 48,000 Hz is 1.5 seconds.
  EXPECT_DOUBLE_EQ(recording_seconds(r), 1.5);
  r.samples.assign(38'400, 0.0f);
  EXPECT_DOUBLE_EQ(recording_seconds(r), 0.4);
  // With zero channels, as with a default recording, the result is 0.0.
  r.channels = 0;
  EXPECT_EQ(recording_seconds(r), 0.0);
  EXPECT_EQ(recording_seconds(audio::Recording{}), 0.0);
}

}  // namespace
}  // namespace murla::app
