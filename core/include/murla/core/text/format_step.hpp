#pragma once
// The format step: runs the chosen formatter on a raw transcript, falls back to the rules when it
// fails or answers implausibly, then rewrites spoken commands and acronym numbers.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "murla/core/language.hpp"
#include "murla/core/text/formatter.hpp"

namespace murla::text {

struct Formatted {
  std::string text;            // may be empty; may hold line breaks from spoken commands
  std::uint64_t format_ms = 0;  // the whole step, the formatter's call included
};

struct QuotePair {
  char32_t opening;
  char32_t closing;
};
// Stripped from a formatter's answer in this order, each pair at most once.
inline constexpr std::array<QuotePair, 3> QUOTE_PAIRS = {{
    {U'\u00AB', U'\u00BB'},
    {U'"', U'"'},
    {U'\u201C', U'\u201D'},
}};

struct NumberWord {
  std::string_view word;
  std::string_view digits;
};
// Spoken numbers after an acronym ('GPT fem'). Deliberately without 'en'/'ett' and 'two', which
// are far more often ordinary words.
inline constexpr std::array<NumberWord, 13> NUMBER_WORDS_NO = {{
    {"null", "0"}, {"to", "2"}, {"tre", "3"}, {"fire", "4"}, {"fem", "5"}, {"seks", "6"},
    {"sju", "7"}, {"syv", "7"}, {"åtte", "8"}, {"ni", "9"}, {"ti", "10"}, {"elleve", "11"},
    {"tolv", "12"},
}};
inline constexpr std::array<NumberWord, 12> NUMBER_WORDS_EN = {{
    {"zero", "0"}, {"one", "1"}, {"three", "3"}, {"four", "4"}, {"five", "5"}, {"six", "6"},
    {"seven", "7"}, {"eight", "8"}, {"nine", "9"}, {"ten", "10"}, {"eleven", "11"},
    {"twelve", "12"},
}};

// Never fails: a failing formatter costs a warning and the rules result of `raw`, an empty or
// implausible answer an information line and the rules result.
Formatted format_text(const TextFormatter& formatter, std::string_view raw,
                      const FormatContext& context);

// Unwraps the answer from each of QUOTE_PAIRS in turn, trimming whitespace after each removal.
std::string_view strip_quote_pairs(std::string_view text) noexcept;

// Whether a candidate's length in characters fits the raw transcript's.
bool is_plausible(std::string_view raw, std::string_view candidate) noexcept;

// Turns 'slash', 'backslash', 'bindestrek', 'ny linje', 'nytt avsnitt' and 'GPT fem' into what
// they stand for. All other whitespace becomes single spaces.
std::string rewrite_spoken_commands(std::string_view text, Language language);

}  // namespace murla::text
