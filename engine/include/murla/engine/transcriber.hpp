#pragma once
// Speech to text: the interface the dictation pipeline calls, and its result.

#include <cstdint>
#include <span>
#include <string>

#include "murla/core/error.hpp"
#include "murla/core/language.hpp"

namespace murla::speech {

struct Transcript {
  // The kept segments, each trimmed, joined with one space; may be empty.
  std::string text;
  // Whole milliseconds from the start of the call to the finished text (monotonic clock).
  std::uint64_t transcribe_ms = 0;
};

// Shared between dictations through a reference-counted handle: implementations must be safe to
// call from several threads at once.
class Transcriber {
public:
  virtual ~Transcriber() = default;
  // `samples` are 16 kHz mono; `vocabulary` may be empty. Errors display a Norwegian or library
  // message.
  virtual Result<Transcript> transcribe(std::span<const float> samples, Language language,
                                        std::span<const std::string> vocabulary) const = 0;
};

}  // namespace murla::speech
