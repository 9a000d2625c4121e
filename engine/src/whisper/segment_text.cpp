/*
 * Cleans the recogniser's raw segment text into one transcript: each segment's bytes are made
 * valid UTF-8, then trimmed, checked for short hallucinated phrases and joined with single spaces.
 */
#include "whisper/segment_text.hpp"

#include "murla/core/text/unicode.hpp"
#include "murla/engine/whisper_transcriber.hpp"

namespace murla::speech {

bool is_hallucination(std::string_view segment) {
  // Only short segments can count as hallucinations, so a longer sentence that merely contains a
  // listed phrase is kept.
  if (text::char_count(segment) > HALLUCINATION_MAX_CHARS) return false;
  const std::string lower = text::to_lower(segment);
  for (std::string_view phrase : HALLUCINATION_PHRASES)
    if (lower.find(phrase) != std::string::npos) return true;
  return false;
}

std::string decode_segment_text(std::string_view bytes) {
  // Valid input is returned as it is, and only ill-formed bytes go through the
  // character-by-character pass.
  if (text::is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  for (std::size_t pos = 0; pos < bytes.size();) {
    const auto [c, size] = text::decode_char(bytes, pos);
    text::append_utf8(out, c);
    pos += size;
  }
  return out;
}

std::string join_segments(std::span<const std::string> segments) {
  std::string out;
  for (const auto& segment : segments) {
    const std::string_view trimmed = text::trim(segment);
    if (trimmed.empty() || is_hallucination(trimmed)) continue;
    if (!out.empty()) out += ' ';
    out += trimmed;
  }
  return out;
}

}  // namespace murla::speech
