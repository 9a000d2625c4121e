#pragma once
// The short start and stop tones, synthesised into complete WAV files in memory and played
// without waiting for the end.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace murla::platform {

inline constexpr std::uint32_t CUE_SAMPLE_RATE = 44100;
inline constexpr std::size_t CUE_SAMPLES = 4851;  // 110 ms

// A mono 16-bit WAV file (44-byte header and the samples) of one tone gliding from f0 towards f1.
std::vector<std::uint8_t> render_cue_wav(float f0, float f1);

// The initialisers of the two cues.
std::vector<std::uint8_t> init_start_cue();
std::vector<std::uint8_t> init_stop_cue();

// Each cue is rendered once, on first use, and kept for the rest of the process.
const std::vector<std::uint8_t>& start_cue();
const std::vector<std::uint8_t>& stop_cue();

// Asynchronous; a cue started while another sounds cuts that one off. A missing or busy sound
// device simply gives no sound.
void play_start_cue();
void play_stop_cue();

}  // namespace murla::platform
