// The pure steps of the whisper transcriber: prompts, segment filtering and joining, padding,
// joining detected speech, and the library's result codes.

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "murla/engine/whisper_transcriber.hpp"
#include "whisper/recognition.hpp"
#include "whisper/segment_text.hpp"
#include "whisper/speech_detection.hpp"

namespace murla::speech {
namespace {

using namespace std::string_literals;

constexpr const char* bokmal = "Dette er diktert tekst på norsk, med dialekt, skrevet på korrekt bokmål.";
constexpr const char* nynorsk = "Dette er diktert tekst på norsk, med dialekt, skriven på korrekt nynorsk.";
constexpr const char* english = "This is dictated text, written in correct English.";

TEST(InitialPrompt, LanguagesAndVocabulary) {
  struct Case {
    Language language;
    std::vector<std::string> terms;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {Language::no, {}, bokmal},
      {Language::nn, {}, nynorsk},
      {Language::en, {}, english},
      {Language::no, {"API", "mikrotjeneste"}, bokmal + " Ord: API, mikrotjeneste."s},
      {Language::nn, {"fjord"}, nynorsk + " Ord: fjord."s},
      {Language::en, {"API", "mikrotjeneste"}, english + " Ord: API, mikrotjeneste."s},
      // NUL characters cannot reach the library: they are dropped, and a term of nothing but
      // NULs is left out.
      {Language::no, {"mikro\0tjeneste"s, "API"}, bokmal + " Ord: mikrotjeneste, API."s},
      {Language::no, {"\0\0"s, "API"}, bokmal + " Ord: API."s},
      {Language::en, {"\0"s}, english},
  };
  for (const auto& c : cases) EXPECT_EQ(initial_prompt(c.language, c.terms), c.expected);
}

TEST(InitialPrompt, LanguageCodes) {
  EXPECT_EQ(language_code(Language::no), "no");
  EXPECT_EQ(language_code(Language::nn), "nn");
  EXPECT_EQ(language_code(Language::en), "en");
}

TEST(IsHallucination, Cases) {
  auto repeat = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    std::string segment;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"Takk for at du så på!", true},
      {"NORSK TEKST", true},
      {"tekst", false},
      {"Hei, dette er en test.", false},
      {"Teksting av Nicolai Winther", true},
      {"Undertekster: NRK", true},
      {"ai-media", true},
      // Full Unicode lower-casing: Å is found as å.
      {"TAKK FOR AT DU SÅ PÅ", true},
      // The limit counts characters, not bytes: 60 characters with many two-byte letters.
      {"takk for at du så på " + std::string(39, 'x'), true},
      {"takk for at du så på " + std::string(40, 'x'), false},
      {"takk for at du så på " + repeat("æ", 39), true},
      {"takk for at du så på " + repeat("æ", 40), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_hallucination(c.segment), c.expected) << c.segment;
}

TEST(JoinSegments, TrimsDropsAndJoins) {
  struct Case {
    std::vector<std::string> segments;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{" Hei.", "", "  Teksting av redaksjonen", "Dette er en test."}, "Hei. Dette er en test."},
      {{}, ""},
      {{"  ", "\t"}, ""},
      {{"Takk for at du så på!"}, ""},
      // Unicode whitespace (no-break space, ideographic space) is trimmed too.
      {{"\u00A0Hei\u3000", " der "}, "Hei der"},
      {{"Takk for at du så på! Det var alt jeg hadde å si om saken i dag."},
       "Takk for at du så på! Det var alt jeg hadde å si om saken i dag."},
  };
  for (const auto& c : cases) EXPECT_EQ(join_segments(c.segments), c.expected);
}

TEST(DecodeSegmentText, ReplacesIllFormedBytes) {
  EXPECT_EQ(decode_segment_text("blåbær"), "blåbær");
  EXPECT_EQ(decode_segment_text("a\xff" "b"), "a\uFFFD" "b");
  // A multibyte letter cut off at the end of a segment.
  EXPECT_EQ(decode_segment_text("bl\xc3"), "bl\uFFFD");
}

TEST(PadSamples, PadsShortInputOnly) {
  struct Case {
    std::size_t in;
    std::size_t out;
  };
  for (auto [in, out] : std::vector<Case>{{0, 19'200}, {8'000, 19'200}, {19'199, 19'200}, {19'200, 19'200}, {19'201, 19'201}, {48'000, 48'000}}) {
    std::vector<float> samples(in, 0.5f);
    const auto padded = pad_samples(samples);
    ASSERT_EQ(padded.size(), out) << in;
    EXPECT_TRUE(std::equal(samples.begin(), samples.end(), padded.begin()));
    EXPECT_TRUE(std::all_of(padded.begin() + static_cast<long>(in), padded.end(), [](float v) { return v == 0.0f; }));
  }
}

TEST(JoinSpeech, CopiesSpeechWithOverlapAndGaps) {
  std::vector<float> samples(48'000);  // 3 s; each sample holds its own index
  std::iota(samples.begin(), samples.end(), 1.0f);
  const std::vector<SpeechSegment> segments = {{10, 50}, {100, 150}, {290, 400}};
  const auto speech = join_speech(samples, segments, 0.1f);
  // 0.1..0.5 s plus 0.1 s overlap, 0.1 s silence, 1.0..1.5 s plus overlap, silence, then the last
  // segment up to the final sample (the library never copies the very last one).
  const std::size_t first = 8'000, second = 9'600, last = 47'999 - 46'400;
  ASSERT_EQ(speech.size(), first + 1'600 + second + 1'600 + last);
  EXPECT_EQ(speech.front(), samples[1'600]);
  EXPECT_EQ(speech[first - 1], samples[9'599]);
  EXPECT_EQ(speech[first], 0.0f);
  EXPECT_EQ(speech[first + 1'599], 0.0f);
  EXPECT_EQ(speech[first + 1'600], samples[16'000]);
  EXPECT_EQ(speech.back(), samples[47'998]);

  EXPECT_TRUE(join_speech(samples, {}, 0.1f).empty());
  // A single segment gets neither overlap nor trailing silence.
  EXPECT_EQ(join_speech(samples, std::vector<SpeechSegment>{{0, 100}}, 0.1f).size(), 16'000u);
}

TEST(WhisperError, TextsOfResultCodes) {
  EXPECT_EQ(whisper_error(-1).message(), "Failed to calculate the spectrogram for some reason.");
  EXPECT_EQ(whisper_error(7).message(), "Failed to run the encoder.");
  EXPECT_EQ(whisper_error(8).message(), "Failed to run the decoder.");
  EXPECT_EQ(whisper_error(-2).message(), "Generic whisper error. Varies depending on the function. Error code: -2");
  EXPECT_EQ(fmt::format("{:#}", Error("whisper_full feilet", whisper_error(8))),
            "whisper_full feilet: Failed to run the decoder.");
}

}  // namespace
}  // namespace murla::speech
