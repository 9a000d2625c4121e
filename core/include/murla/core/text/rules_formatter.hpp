#pragma once
// The formatter built from fixed rules: drops filler words, mends doubled commas, collapses
// whitespace, capitalises the first character and ends the text with a full stop.

#include <array>
#include <string>
#include <string_view>

#include "murla/core/text/formatter.hpp"

namespace murla::text {

// Compared with the lower-cased core of a word; the list is exact ('hmmm' is a word).
inline constexpr std::array<std::string_view, 10> FILLER_WORDS = {
    "e", "eh", "em", "hm", "mm", "ehm", "æh", "øh", "hmm", "mhm"};

// A word cut around its alphanumeric core: '«Hei!»' is '«', 'Hei', '!»'. A word without
// alphanumerics is all prefix.
struct Affixes {
  std::string_view prefix;
  std::string_view core;
  std::string_view suffix;
};
Affixes split_affixes(std::string_view word) noexcept;

// Drops filler words with their punctuation, joins the rest with single spaces and mends ",,"
// and ", ," (one pass each).
std::string normalize_text(std::string_view text);

// Collapses whitespace, upper-cases the very first character and appends "." after a final
// alphanumeric character. Empty or blank text gives the empty text.
std::string finish_sentence(std::string_view text);

class RulesFormatter final : public TextFormatter {
public:
  std::string_view name() const override { return "regler"; }
  // Ignores the context; never fails.
  Result<std::string> format(std::string_view text, const FormatContext& context) const override;
  std::string format(std::string_view text) const { return finish_sentence(normalize_text(text)); }
};

}  // namespace murla::text
