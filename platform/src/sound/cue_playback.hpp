#pragma once
// The platform's player of an in-memory WAV file.

#include <cstdint>
#include <span>

namespace murla::platform {

// Starts playing `wav` and returns at once; the bytes must stay valid for the rest of the
// process. Every failure is ignored.
void play_wav_async(std::span<const std::uint8_t> wav);

}  // namespace murla::platform
