// The pure steps of the whisper transcriber: prompts, segment filtering and joining, padding,
// joining detected speech, the recogniser's and the detector's parameters, and the library's result
// codes.

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sched.h>
#endif

#include <algorithm>
#include <limits>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "murla/engine/whisper_transcriber.hpp"
#include "whisper/recognition.hpp"
#include "whisper/segment_text.hpp"
#include "whisper/speech_detection.hpp"

namespace murla::speech {
namespace {

using namespace std::string_literals;

// Each language has its own base sentence, and the cases below expect every prompt to begin with
// exactly one of these.
constexpr const char* bokmal = "Dette er diktert tekst på norsk, med dialekt, skrevet på korrekt bokmål.";
constexpr const char* nynorsk = "Dette er diktert tekst på norsk, med dialekt, skriven på korrekt nynorsk.";
constexpr const char* english = "This is dictated text, written in correct English.";

// Vocabulary terms are appended after the base sentence as " Ord: " plus the terms in the given
// order, separated by ", " and ended by "." (the label is the same for every language). With no
// terms, the prompt is the base sentence alone.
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
  // initial_prompt must return the same string for equal inputs, because each case compares the
  // whole string.
  for (const auto& c : cases) EXPECT_EQ(initial_prompt(c.language, c.terms), c.expected);
}

TEST(InitialPrompt, LanguageCodes) {
  EXPECT_EQ(language_code(Language::no), "no");
  EXPECT_EQ(language_code(Language::nn), "nn");
  EXPECT_EQ(language_code(Language::en), "en");
}

// The phrase "takk for at du så på " is 21 characters but 23 bytes. Adding 39 more characters
// gives 60, which is still flagged, while 40 more gives 61, which is not. The æ cases reach the
// same 60 characters with 78 extra bytes, so a limit counted in bytes would fail them.
TEST(IsHallucination, Cases) {
  // Builds n copies of s. It is used to fill the length with two-byte letters, which
  // std::string(n, c) cannot do.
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

// Each segment is trimmed, and a segment that is empty, all whitespace or a hallucination is
// dropped. The rest are joined with one space. The last case starts with a known phrase but is
// over the length limit, so it is kept whole.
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
  // An empty list and a list with nothing left after filtering both give the empty string.
  for (const auto& c : cases) EXPECT_EQ(join_segments(c.segments), c.expected);
}

// Well-formed UTF-8 passes through unchanged. Each ill-formed byte becomes U+FFFD, including a
// lead byte with no continuation at the end.
TEST(DecodeSegmentText, ReplacesIllFormedBytes) {
  EXPECT_EQ(decode_segment_text("blåbær"), "blåbær");
  EXPECT_EQ(decode_segment_text("a\xff" "b"), "a\uFFFD" "b");
  // A multibyte letter cut off at the end of a segment.
  EXPECT_EQ(decode_segment_text("bl\xc3"), "bl\uFFFD");
}

// The 48,000-sample case below is 3 s, so samples are at 16 kHz and 19,200 samples are 1.2 s.
// Shorter input is padded with zeros up to that length, and longer input is returned as it is.
TEST(PadSamples, PadsShortInputOnly) {
  struct Case {
    std::size_t in;
    std::size_t out;
  };
  // The cases around 19,200 check the boundary: 19,199 is padded by one sample, while 19,200 and
  // 19,201 are left unchanged.
  for (auto [in, out] : std::vector<Case>{{0, 19'200}, {8'000, 19'200}, {19'199, 19'200}, {19'200, 19'200}, {19'201, 19'201}, {48'000, 48'000}}) {
    std::vector<float> samples(in, 0.5f);
    const auto padded = pad_samples(samples);
    ASSERT_EQ(padded.size(), out) << in;
    EXPECT_TRUE(std::equal(samples.begin(), samples.end(), padded.begin()));
    // Every sample after the original ones must be exactly zero.
    EXPECT_TRUE(std::all_of(padded.begin() + static_cast<long>(in), padded.end(), [](float v) { return v == 0.0f; }));
  }
}

// Segment bounds are in hundredths of a second, so 10 maps to sample 1,600 and 50 to 8,000. The
// first piece is samples 1,600 to 7,999 plus a 0.1 s (1,600-sample) overlap, giving 8,000 samples.
// Every gap between pieces is 1,600 zeros.
TEST(JoinSpeech, CopiesSpeechWithOverlapAndGaps) {
  std::vector<float> samples(48'000);  // 3 s; each sample holds its own index
  // Starting at 1.0 makes every value nonzero and distinct, so the zeros of a gap cannot be
  // mistaken for copied samples.
  std::iota(samples.begin(), samples.end(), 1.0f);
  const std::vector<SpeechSegment> segments = {{10, 50}, {100, 150}, {290, 400}};
  const auto speech = join_speech(samples, segments, 0.1f);
  // 0.1..0.5 s plus 0.1 s overlap, 0.1 s silence, 1.0..1.5 s plus overlap, silence, then the last
  // segment up to the final sample (the library never copies the very last one).
  const std::size_t first = 8'000, second = 9'600, last = 47'999 - 46'400;
  // Last piece: 290 maps to sample 46,400, and the copy stops before sample 47,999, giving 1,599
  // samples.
  ASSERT_EQ(speech.size(), first + 1'600 + second + 1'600 + last);
  EXPECT_EQ(speech.front(), samples[1'600]);
  // Index 7,999 of the output holds sample 9,599, which lies past the segment's end at 8,000,
  // because of the overlap.
  EXPECT_EQ(speech[first - 1], samples[9'599]);
  EXPECT_EQ(speech[first], 0.0f);
  EXPECT_EQ(speech[first + 1'599], 0.0f);
  // The second piece starts at 100 hundredths, which is sample 16,000, right after the 1,600
  // zeros.
  EXPECT_EQ(speech[first + 1'600], samples[16'000]);
  EXPECT_EQ(speech.back(), samples[47'998]);

  // With no segments there is nothing to copy, not even silence.
  EXPECT_TRUE(join_speech(samples, {}, 0.1f).empty());
  // A single segment gets neither overlap nor trailing silence.
  EXPECT_EQ(join_speech(samples, std::vector<SpeechSegment>{{0, 100}}, 0.1f).size(), 16'000u);
}

#ifndef _WIN32
// The processors this process may run on, not all of the machine's: eight threads spinning on two
// permitted processors (a container, taskset) would take turns instead of working.
TEST(RecogniserParameters, DecodingThreadsAreTheProcessorsThisProcessMayUse) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  std::vector<int> allowed;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &saved)) allowed.push_back(c);
  // The expected count is the number of permitted processors, capped at 8. The sizes 1 and 2 and
  // the full set are each tried, and the original mask is put back afterwards.
  for (std::size_t n : {std::size_t{1}, std::size_t{2}, allowed.size()}) {
    // On a machine allowing fewer processors than n, that size cannot be set up, so it is skipped.
    if (n > allowed.size()) continue;
    cpu_set_t some;
    CPU_ZERO(&some);
    for (std::size_t i = 0; i < n; ++i) CPU_SET(allowed[i], &some);
    ASSERT_EQ(sched_setaffinity(0, sizeof some, &some), 0);
    EXPECT_EQ(decoding_threads(), static_cast<int>(std::min<std::size_t>(n, 8))) << n << " processors";
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
}
#endif

// These fields are compared one by one with the values recognition_params sets, so changing any of
// them must update this test.
TEST(RecogniserParameters, BeamSearchWithTheChosenSettings) {
  const char* prompt = "Dette er diktert tekst på norsk, med dialekt, skrevet på korrekt bokmål.";
  const char* language = "no";
  const whisper_full_params p = recognition_params(prompt, language);
  EXPECT_EQ(p.strategy, WHISPER_SAMPLING_BEAM_SEARCH);
  EXPECT_EQ(p.beam_search.beam_size, 5);
  EXPECT_EQ(p.beam_search.patience, -1.0f);
  // The thread count follows the affinity-based count checked above rather than a fixed number.
  EXPECT_EQ(p.n_threads, decoding_threads());
  EXPECT_FALSE(p.translate);
  EXPECT_TRUE(p.no_context);
  EXPECT_FALSE(p.single_segment);
  EXPECT_FALSE(p.print_special);
  EXPECT_FALSE(p.print_progress);
  EXPECT_FALSE(p.print_realtime);
  EXPECT_FALSE(p.print_timestamps);
  EXPECT_EQ(p.initial_prompt, prompt);
  EXPECT_EQ(p.language, language);
  EXPECT_FALSE(p.detect_language);
  EXPECT_TRUE(p.suppress_blank);
  EXPECT_TRUE(p.suppress_nst);
  EXPECT_EQ(p.temperature, 0.0f);
  EXPECT_EQ(p.temperature_inc, 0.2f);
  EXPECT_EQ(p.entropy_thold, 2.4f);
  EXPECT_EQ(p.logprob_thold, -1.0f);
  EXPECT_EQ(p.no_speech_thold, 0.6f);
  // Detection runs before the recogniser, on its own.
  EXPECT_FALSE(p.vad);

  // Everything else as the library has it for beam search, some of it named here.
  EXPECT_FALSE(p.no_timestamps);
  // These two are set explicitly rather than taken from the library's defaults.
  EXPECT_EQ(p.max_initial_ts, 1.0f);
  EXPECT_EQ(p.length_penalty, -1.0f);
  // The remaining fields must equal the library's own beam-search defaults, so a change there
  // shows up here only if recognition_params starts overriding it.
  const whisper_full_params d = whisper_full_default_params(WHISPER_SAMPLING_BEAM_SEARCH);
  EXPECT_EQ(p.n_max_text_ctx, d.n_max_text_ctx);
  EXPECT_EQ(p.offset_ms, d.offset_ms);
  EXPECT_EQ(p.duration_ms, d.duration_ms);
  EXPECT_EQ(p.token_timestamps, d.token_timestamps);
  EXPECT_EQ(p.thold_pt, d.thold_pt);
  EXPECT_EQ(p.thold_ptsum, d.thold_ptsum);
  EXPECT_EQ(p.max_len, d.max_len);
  EXPECT_EQ(p.split_on_word, d.split_on_word);
  EXPECT_EQ(p.max_tokens, d.max_tokens);
  EXPECT_EQ(p.debug_mode, d.debug_mode);
  EXPECT_EQ(p.audio_ctx, d.audio_ctx);
  EXPECT_EQ(p.tdrz_enable, d.tdrz_enable);
  EXPECT_EQ(p.suppress_regex, d.suppress_regex);
  EXPECT_EQ(p.carry_initial_prompt, d.carry_initial_prompt);
  EXPECT_EQ(p.prompt_tokens, nullptr);
  EXPECT_EQ(p.prompt_n_tokens, 0);
  EXPECT_EQ(p.greedy.best_of, d.greedy.best_of);
  EXPECT_EQ(p.new_segment_callback, nullptr);
  EXPECT_EQ(p.progress_callback, nullptr);
  EXPECT_EQ(p.encoder_begin_callback, nullptr);
  EXPECT_EQ(p.abort_callback, nullptr);
  EXPECT_EQ(p.logits_filter_callback, nullptr);
  EXPECT_EQ(p.grammar_rules, nullptr);
  EXPECT_EQ(p.n_grammar_rules, 0u);
}

// Only use_gpu depends on the argument. Every other field must be identical for the processor and
// the GPU.
TEST(RecogniserParameters, ModelLoadedWithFlashAttentionAndNoTokenTimestamps) {
  for (bool gpu : {true, false}) {
    const whisper_context_params p = model_params(gpu);
    EXPECT_EQ(p.use_gpu, gpu);
    EXPECT_TRUE(p.flash_attn);
    EXPECT_EQ(p.gpu_device, 0);
    EXPECT_FALSE(p.dtw_token_timestamps);
    EXPECT_EQ(p.dtw_aheads_preset, WHISPER_AHEADS_NONE);
    EXPECT_EQ(p.dtw_n_top, -1);
    EXPECT_EQ(p.dtw_aheads.n_heads, 0u);
    EXPECT_EQ(p.dtw_aheads.heads, nullptr);
    // 128 MiB, which is 134,217,728 bytes.
    EXPECT_EQ(p.dtw_mem_size, 128u * 1024 * 1024);
  }
}

TEST(SpeechDetectionParameters, TheChosenSettings) {
  const whisper_vad_params p = speech_detection_params();
  EXPECT_EQ(p.threshold, 0.3f);
  EXPECT_EQ(p.min_speech_duration_ms, 200);
  EXPECT_EQ(p.min_silence_duration_ms, 100);
  // The largest float means a stretch of speech is never cut for length.
  EXPECT_EQ(p.max_speech_duration_s, std::numeric_limits<float>::max());
  EXPECT_EQ(p.speech_pad_ms, 200);
  EXPECT_EQ(p.samples_overlap, 0.1f);
}

// Known codes map to fixed texts, while an unlisted code such as -2 gets the generic text with the
// code appended. The alternate "{:#}" format writes the context, then ": ", then the cause's
// message.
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
