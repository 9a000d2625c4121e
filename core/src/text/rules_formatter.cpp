/*
 * Rule-based cleanup of transcripts. Each word is split into leading punctuation, core and
 * trailing punctuation. Filler words are dropped by their core, and the doubled commas they leave
 * behind are collapsed. finish_sentence capitalizes the first character and adds a full stop when
 * the text ends in a letter or digit.
 */
#include "murla/core/text/rules_formatter.hpp"

#include <algorithm>

#include "murla/core/text/unicode.hpp"

namespace murla::text {

namespace {

// One left-to-right pass over non-overlapping occurrences.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  auto hit = text.find(from);
  if (hit == std::string::npos) return text;
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  // Searching resumes after each match, so ",,," becomes ",," rather than ",".
  for (; hit != std::string::npos; hit = text.find(from, pos)) {
    out.append(text, pos, hit - pos).append(to);
    pos = hit + from.size();
  }
  out.append(text, pos);
  return out;
}

bool is_filler(std::string_view core) {
  // Lower-casing never shortens a text, and no filler word is longer than three characters.
  if (core.empty() || char_count(core) > 3) return false;
  const std::string lower = to_lower(core);
  // The lower-cased core is compared, so matching ignores case and any punctuation around the
  // word.
  return std::find(FILLER_WORDS.begin(), FILLER_WORDS.end(), lower) != FILLER_WORDS.end();
}

// The words of `text` that `keep` accepts, joined with single spaces.
template <class Keep>
std::string join_words(std::string_view text, Keep keep) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (auto word = next_word(text, pos); !word.empty(); word = next_word(text, pos)) {
    if (!keep(word)) continue;
    // Words are joined with one space, whatever whitespace separated them.
    if (!out.empty()) out.push_back(' ');
    out.append(word);
  }
  return out;
}

}  // namespace

Affixes split_affixes(std::string_view word) noexcept {
  std::size_t first = word.size(), end = word.size();
  // first and end bracket the first and last alphanumeric characters. Non-alphanumeric characters
  // between them stay in the core, so "(e-post)," splits into "(", "e-post" and "),".
  for (std::size_t pos = 0; pos < word.size();) {
    auto [c, size] = decode_char(word, pos);
    if (is_alphanumeric(c)) {
      if (first == word.size()) first = pos;
      end = pos + size;
    }
    pos += size;
  }
  // With no alphanumeric character, the whole word is the prefix and the core is empty.
  if (first == word.size()) return {word, {}, {}};
  return {word.substr(0, first), word.substr(first, end - first), word.substr(end)};
}

std::string normalize_text(std::string_view text) {
  std::string kept =
      join_words(text, [](std::string_view word) { return !is_filler(split_affixes(word).core); });
  // ", ," appears where a dropped filler stood between two commas.
  return replace_all(replace_all(std::move(kept), ",,", ","), ", ,", ",");
}

std::string finish_sentence(std::string_view text) {
  const std::string joined = join_words(text, [](std::string_view) { return true; });
  if (joined.empty()) return {};
  const auto first = decode_char(joined, 0);
  std::string out = to_upper(std::string_view(joined).substr(0, first.size));
  out.append(joined, first.size);
  // "hei der" becomes "Hei der.", while a text ending in punctuation such as "?" gets no extra
  // full stop.
  if (is_alphanumeric(last_char(out).value)) out.push_back('.');
  return out;
}

Result<std::string> RulesFormatter::format(std::string_view text, const FormatContext&) const {
  // The context is not used.
  return format(text);
}

}  // namespace murla::text
