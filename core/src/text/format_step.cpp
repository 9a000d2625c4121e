/*
 * Turns a raw transcript into final text. format_text asks the given formatter for a version and
 * falls back to the rules formatter when that call errors or returns something implausible. It
 * then rewrites spoken commands and reports the elapsed milliseconds. rewrite_spoken_commands
 * walks the text word by word with one word of lookahead. It turns spoken symbols, line and
 * paragraph breaks and acronym-number pairs into written form, and copies every other word through
 * with single spaces.
 */
#include "murla/core/text/format_step.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <span>

#include "murla/core/log.hpp"
#include "murla/core/text/rules_formatter.hpp"
#include "murla/core/text/unicode.hpp"

namespace murla::text {

namespace {

constexpr std::string_view log_target = "murla_core::pipeline";

// Either the formatter's usable answer or the rules result of the raw transcript.
std::string formatted_or_rules(const TextFormatter& formatter, std::string_view raw,
                               const FormatContext& context) {
  auto answer = formatter.format(raw, context);
  if (!answer) {
    log::get(log_target)->warn("{} failed: {}; using rules", formatter.name(), answer.error());
    return RulesFormatter{}.format(raw);
  }
  // Surrounding whitespace and matching quote pairs are removed before judging, so an answer
  // wrapped in quotes is judged by its content.
  const std::string_view candidate = strip_quote_pairs(trim(*answer));
  if (candidate.empty() || !is_plausible(raw, candidate)) {
    log::get(log_target)->info("{} gave an implausible result; using rules", formatter.name());
    return RulesFormatter{}.format(raw);
  }
  // Equal sizes mean nothing was stripped, so the answer is moved rather than copied.
  if (candidate.size() == answer->size()) return std::move(*answer);
  return std::string(candidate);
}

struct Word {
  std::string_view text;
  Affixes pieces;
  std::string lower_core;  // left empty when the core is too long to be a command or number word
};

// No command or number word has more characters than this; lower-casing never shortens a text.
constexpr std::size_t longest_keyword = 10;

Word make_word(std::string_view text) {
  Word w{text, split_affixes(text), {}};
  // A longer core cannot match any keyword, so lower-casing it is skipped and lower_core stays
  // empty.
  if (char_count(w.pieces.core) <= longest_keyword) w.lower_core = to_lower(w.pieces.core);
  return w;
}

// One to five ASCII capital letters, such as "MP" or "USB".
bool is_acronym(std::string_view core) {
  return !core.empty() && core.size() <= 5 &&
         std::all_of(core.begin(), core.end(), [](char ch) { return ch >= 'A' && ch <= 'Z'; });
}

bool is_ascii_number(std::string_view core) {
  return !core.empty() &&
         std::all_of(core.begin(), core.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

// A core made only of ASCII digits is used as it stands; otherwise the lower-cased core is looked
// up in the language's number table.
std::optional<std::string_view> number_digits(const Word& word, std::span<const NumberWord> list) {
  if (is_ascii_number(word.pieces.core)) return word.pieces.core;
  for (const auto& row : list)
    if (row.word == word.lower_core) return row.digits;
  return std::nullopt;
}

std::optional<std::string_view> spoken_symbol(std::string_view lower_core) {
  if (lower_core == "skråstrek" || lower_core == "slash") return "/";
  if (lower_core == "backslash") return "\\";
  if (lower_core == "bindestrek") return "-";
  return std::nullopt;
}

}  // namespace

Formatted format_text(const TextFormatter& formatter, std::string_view raw,
                      const FormatContext& context) {
  const auto start = std::chrono::steady_clock::now();
  std::string text = rewrite_spoken_commands(formatted_or_rules(formatter, raw, context),
                                             context.language);
  // The time covers both the formatter call and the command rewrite.
  const auto elapsed = std::chrono::steady_clock::now() - start;
  return {std::move(text),
          static_cast<std::uint64_t>(
              std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count())};
}

std::string_view strip_quote_pairs(std::string_view text) noexcept {
  // Each pair in QUOTE_PAIRS is tried once, in table order, so nested quotes come off only when
  // their pairs appear in that order. The remaining text is trimmed after each strip.
  for (const auto& [opening, closing] : QUOTE_PAIRS) {
    if (text.empty()) break;
    const auto first = decode_char(text, 0);
    if (first.value != opening || first.size == text.size()) continue;  // fewer than two characters
    const auto last = last_char(text);
    if (last.value != closing) continue;
    text = trim(text.substr(first.size, text.size() - first.size - last.size));
  }
  return text;
}

bool is_plausible(std::string_view raw, std::string_view candidate) noexcept {
  // Lengths are counted in characters, not bytes. Input under 20 characters may grow by up to 20.
  // From 20 on, the candidate must keep at least half and at most one and a half times plus 20, so
  // a 40-character transcript allows 20 to 80.
  const std::size_t n = char_count(raw), m = char_count(candidate);
  if (n < 20) return m <= n + 20;
  return m >= n / 2 && m <= (3 * n) / 2 + 20;
}

std::string rewrite_spoken_commands(std::string_view text, Language language) {
  // Any language other than English uses the Norwegian number words.
  const std::span<const NumberWord> numbers =
      language == Language::en ? std::span<const NumberWord>(NUMBER_WORDS_EN)
                               : std::span<const NumberWord>(NUMBER_WORDS_NO);
  std::string out;
  out.reserve(text.size() + 8);
  // glue suppresses the space before the next word, after a spoken symbol or a line break.
  bool glue = false;
  auto space = [&] {
    // No space is written at the very start of the output or right after a newline.
    if (!glue && !out.empty() && out.back() != '\n') out.push_back(' ');
  };

  // The current and the next word, each cut and lower-cased once.
  std::size_t pos = 0;
  auto read_word = [&]() -> std::optional<Word> {
    auto w = next_word(text, pos);
    if (w.empty()) return std::nullopt;
    return make_word(w);
  };
  std::optional<Word> word = read_word(), next = read_word();
  auto advance = [&](int by) {
    for (int k = 0; k < by; ++k) {
      word = std::move(next);
      next = read_word();
    }
  };

  while (word) {
    if (auto symbol = spoken_symbol(word->lower_core);
        symbol && next && !next->pieces.core.empty() && (*symbol != "-" || !out.empty())) {
      if (*symbol != "-") space();
      out.append(*symbol);
      glue = true;
      advance(1);
      continue;
    }
    if (next && ((word->lower_core == "ny" && next->lower_core == "linje") ||
                 (word->lower_core == "nytt" && next->lower_core == "avsnitt"))) {
      // Both words are consumed: "ny linje" gives one newline and "nytt avsnitt" gives two.
      out.append(word->lower_core == "ny" ? "\n" : "\n\n");
      glue = true;
      advance(2);
      continue;
    }
    if (next && is_acronym(word->pieces.core) && word->pieces.suffix.empty()) {
      if (auto digits = number_digits(*next, numbers)) {
        space();
        // The acronym's prefix and the number's suffix are kept, and the number's own prefix is
        // dropped, so "(MP 3)" becomes "(MP3)".
        out.append(word->pieces.prefix).append(word->pieces.core).append(*digits);
        out.append(next->pieces.suffix);
        glue = false;
        advance(2);
        continue;
      }
    }
    space();
    // Words are copied with their original case and punctuation; only the whitespace between them
    // changes.
    out.append(word->text);
    glue = false;
    advance(1);
  }
  return out;
}

}  // namespace murla::text
