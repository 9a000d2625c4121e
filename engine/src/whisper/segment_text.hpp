#pragma once
// Turning the recogniser's segments into the transcript text.

#include <span>
#include <string>
#include <string_view>

namespace murla::speech {

// The library's bytes as UTF-8, each ill-formed sequence replaced by U+FFFD.
std::string decode_segment_text(std::string_view bytes);

// Each segment trimmed of whitespace; empty ones and hallucinations dropped; the rest joined
// with one space.
std::string join_segments(std::span<const std::string> segments);

}  // namespace murla::speech
