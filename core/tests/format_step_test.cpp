/*
 * Checks the text-formatting step. rewrite_spoken_commands turns dictated words into symbols, line
 * breaks and joined model names, and strip_quote_pairs removes wrapping quotes. is_plausible
 * compares input and answer lengths in characters. format_text runs a formatter, unwraps its
 * answer and falls back to the rules on an error or an implausible answer, then applies the
 * spoken-command rewrite. ScriptedFormatter feeds it fixed answers, and log::Capture checks the
 * single log line each fallback writes.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include "murla/core/log.hpp"
#include "murla/core/text/format_step.hpp"
#include "murla/core/text/rules_formatter.hpp"

using namespace murla;
using namespace murla::text;

namespace {

// Stands in for the language-model formatter: gives a fixed answer or a fixed error.
class ScriptedFormatter final : public TextFormatter {
public:
  // The delay defaults to zero; only the timing test sets one, so that format_ms can be shown to
  // include the formatter call.
  explicit ScriptedFormatter(Result<std::string> answer, std::chrono::milliseconds delay = {})
      : answer_(std::move(answer)), delay_(delay) {}
  // The fallback log lines begin with this name, as the expected texts further down show.
  std::string_view name() const override { return "lokal språkmodell"; }
  // Input and context are ignored: every call sleeps for the delay and returns a copy of the
  // stored answer or error.
  Result<std::string> format(std::string_view, const FormatContext&) const override {
    std::this_thread::sleep_for(delay_);
    return answer_;
  }

private:
  Result<std::string> answer_;
  std::chrono::milliseconds delay_;
};

// Logger name under which format_text reports a fallback.
constexpr std::string_view target = "murla_core::pipeline";

}  // namespace

TEST(FormatStep, RewriteSpokenCommands) {
  struct Case {
    std::string_view text;
    std::string_view result;
    Language language = Language::no;
  };
  // The rows pin the rules. Slash words attach to the following word and stay when none follows.
  // Bindestrek needs a word on both sides and joins them. A number word or ASCII digits join an
  // ASCII upper-case prefix of one to five letters, whatever the word's case, only when nothing
  // stands between them and only in the row's language (ABCDEF fem, Mp fem and MP, fire stay). Any
  // line break in the input becomes one space first.
  const Case cases[] = {
      {"Skriv slash commit nå.", "Skriv /commit nå."},
      {"Åpne mappen C: backslash Users backslash Ola", "Åpne mappen C: \\Users \\Ola"},
      {"Send en e bindestrek post", "Send en e-post"},
      {"bindestrek post", "bindestrek post"},
      {"Hei ny linje hvordan går det", "Hei\nhvordan går det"},
      {"Hei. Nytt avsnitt. Neste", "Hei.\n\nNeste"},
      {"Jeg bruker GPT fem og MP fire.", "Jeg bruker GPT5 og MP4."},
      {"Kjør MP 3 filen", "Kjør MP3 filen"},
      {"(MP fire)", "(MP4)"},
      {"MP «fire»", "MP4»"},
      {"MP, fire", "MP, fire"},
      {"GPT 4o er bra", "GPT 4o er bra"},
      {"GPT to", "GPT2"},
      {"GPT en", "GPT en"},
      {"use GPT two or GPT three", "use GPT two or GPT3", Language::en},
      {"slash slash commit", "//commit"},
      {"Kjør slash GPT fem", "Kjør /GPT5"},
      {"skråstrek", "skråstrek"},
      // Edge cases.
      {"ny linje", "\n"},
      {"hei ny linje", "hei\n"},
      {"NY LINJE. Neste nytt avsnitt", "\nNeste\n\n"},
      {"en\nto\r\n\n  tre\u2028fire", "en to tre fire"},
      {"skriv slash ,", "skriv slash ,"},
      {"SKRÅSTREK «ja»", "/«ja»"},
      {"a bindestrek", "a bindestrek"},
      {"ny linje bindestrek x", "\n-x"},
      {"ÆØ fem og Mp fem", "ÆØ fem og Mp fem"},
      {"A fire", "A4"},
      {"ABCDE fem ABCDEF fem", "ABCDE5 ABCDEF fem"},
      {"MP Fire", "MP4"},
      {"MP firer", "MP firer"},
      {"MP fire1 MP ٣", "MP fire1 MP ٣"},  // only ASCII digits
      {"MP 12,", "MP12,"},
      {"GPT syv GPT sju", "GPT7 GPT7", Language::nn},
      {"GPT fem", "GPT fem", Language::en},
      {"GPT five", "GPT five", Language::no},
      {"", ""},
  };
  for (const auto& [text, result, language] : cases)
    EXPECT_EQ(rewrite_spoken_commands(text, language), result) << text;
}

// Pairs come off from the outside in, trimming whitespace inside each, with kinds checked in a
// fixed table order. Only a matching opening and closing character counts, and a lone quote stays.
// The first and last quotes of two separate quotations are taken as one pair.
TEST(FormatStep, StripQuotePairsInTableOrder) {
  struct Case {
    std::string_view text, result;
  };
  const Case cases[] = {
      {"«\"hei\"»", "hei"},
      {"\"«hei»\"", "«hei»"},  // guillemets were tested first, so they stay
      {"“ «hei» ”", "«hei»"},
      {"« hei du »", "hei du"},
      {"« »", ""},
      {"\"\"", ""},
      {"\"", "\""},
      {"\"Ja,\" sa han. \"Nei.\"", "Ja,\" sa han. \"Nei."},
      {"«hei", "«hei"},
      {"“hei“", "“hei“"},
      {"hei", "hei"},
  };
  for (const auto& [text, result] : cases) EXPECT_EQ(strip_quote_pairs(text), result) << text;
}

// The rows mark the edges in characters: for 10 up to 30 passes and 31 fails, for 20 the answer
// needs 10 to 50, and for 100 it needs 50 to 170.
TEST(FormatStep, PlausibleLengthsCountCharacters) {
  struct Case {
    std::size_t n, m;
    bool plausible;
  };
  const Case cases[] = {
      {10, 0, true},   {10, 30, true},  {10, 31, false}, {19, 39, true},  {19, 40, false},
      {20, 9, false},  {20, 10, true},  {20, 50, true},  {20, 51, false}, {21, 10, true},
      {21, 51, true},  {21, 52, false}, {100, 49, false}, {100, 50, true}, {100, 170, true},
      {100, 171, false},
  };
  // Each æ is two bytes in UTF-8, so counting bytes would land on different edges.
  auto chars = [](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += "æ";  // two bytes each
    return s;
  };
  for (const auto& [n, m, plausible] : cases)
    EXPECT_EQ(is_plausible(chars(n), chars(m)), plausible) << n << " " << m;
  EXPECT_TRUE(is_plausible("  hei  ", std::string(27, 'x')));  // raw is not trimmed: n = 7
}

// The rules formatter capitalises and adds a full stop unless a spoken line break ends the text,
// and the spoken commands are rewritten afterwards. When its own result is implausible, such as 30
// characters of filler becoming 4, that is logged and the result is kept anyway.
TEST(FormatStep, RulesFormatterThenRewrite) {
  struct Case {
    std::string_view raw, text;
    bool implausible = false;
  };
  const Case cases[] = {
      {"slash commit", "/commit."},
      {"hei ny linje", "Hei\n"},
      {"\"hei\"", "hei"},
      {"mp fire", "Mp fire."},
      {"jeg bruker GPT fem", "Jeg bruker GPT5."},
      {"eh eh eh eh eh eh eh eh eh hei", "Hei.", true},
      {"eh eh", "", true},
  };
  const RulesFormatter rules;
  for (const auto& [raw, text, implausible] : cases) {
    // A fresh capture per case, so each check sees only the lines of its own call.
    log::Capture capture;
    const auto got = format_text(rules, raw, FormatContext{});
    EXPECT_EQ(got.text, text) << raw;
    EXPECT_EQ(capture.contains(spdlog::level::info, target,
                               "regler gave an implausible result; using rules"),
              implausible)
        << raw;
  }
}

// Every failure gives the same rules result and exactly one log line. An error is a warning that
// carries its context text, not the root message. Answers of the wrong length for the 36-character
// input, or that are empty once quotes and whitespace are stripped, are logged at info.
TEST(FormatStep, FallsBackToRulesOnFailureOrImplausibleAnswer) {
  const std::string raw = "eh jeg bruker GPT fem ny linje i dag";
  const std::string rules_result = "Jeg bruker GPT5\ni dag.";
  struct Case {
    Result<std::string> answer;
    std::string text;
    spdlog::level::level_enum level;
    std::string line;
  };
  const std::string implausible = "lokal språkmodell gave an implausible result; using rules";
  const Case cases[] = {
      {std::unexpected(Error("connection refused").context("llama-server svarte ikke")),
       rules_result, spdlog::level::warn,
       "lokal språkmodell failed: llama-server svarte ikke; using rules"},
      {std::string(80, 'x'), rules_result, spdlog::level::info, implausible},
      {std::string(15, 'x'), rules_result, spdlog::level::info, implausible},
      {" « » ", rules_result, spdlog::level::info, implausible},
      {"\"\"", rules_result, spdlog::level::info, implausible},
      {"\n\t ", rules_result, spdlog::level::info, implausible},
  };
  for (const auto& [answer, text, level, line] : cases) {
    log::Capture capture;
    const auto got = format_text(ScriptedFormatter(answer), raw, FormatContext{});
    EXPECT_EQ(got.text, text) << line;
    EXPECT_TRUE(capture.contains(level, target, line)) << line;
    EXPECT_EQ(capture.lines().size(), 1u);
  }
}

// A plausible answer is used after its outer whitespace and quote pairs go and its line breaks,
// even a blank line, become single spaces; the rewrite then runs in the context's language, so GPT
// five becomes GPT5 only under Language::en.
TEST(FormatStep, UsesAPlausibleAnswerAfterUnwrappingIt) {
  const std::string dictated = "eh jeg bruker GPT fem i dag";
  struct Case {
    std::string raw, answer, text;
    Language language = Language::no;
  };
  const Case cases[] = {
      {dictated, "  «\"Jeg bruker GPT fem i dag.\"» \n", "Jeg bruker GPT5 i dag."},
      {dictated, "Jeg bruker\nGPT fem.\n\nI dag.", "Jeg bruker GPT5. I dag."},  // its line breaks go
      {dictated, "Jeg bruker GPT five i dag.", "Jeg bruker GPT5 i dag.", Language::en},
      {"hei", "\"", "\""},  // too short to strip, judged by length alone
  };
  for (const auto& [raw, answer, text, language] : cases) {
    log::Capture capture;
    const auto got = format_text(ScriptedFormatter(answer), raw, FormatContext{.language = language});
    EXPECT_EQ(got.text, text) << answer;
    EXPECT_TRUE(capture.lines().empty()) << answer;
  }
}

// format_ms covers the formatter call itself, so the 30 ms sleep must show up in it.
TEST(FormatStep, TimeIncludesTheFormatterCall) {
  const auto got = format_text(ScriptedFormatter(std::string("Hei."), std::chrono::milliseconds(30)),
                               "hei", FormatContext{});
  EXPECT_EQ(got.text, "Hei.");
  EXPECT_GE(got.format_ms, 30u);  // sleep_for waits at least that long
}
