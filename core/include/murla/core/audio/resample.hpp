#pragma once
// Turns a recording into what the speech recogniser takes: mono, 32-bit float, 16 kHz.

#include <cstdint>
#include <span>
#include <vector>

#include "murla/core/audio/recording.hpp"
#include "murla/core/audio/sinc_resampler.hpp"

namespace murla::audio {

inline constexpr std::uint32_t TARGET_SAMPLE_RATE = 16000;

// Averages each whole frame of `channels` interleaved samples into one; 0 channels counts as 1.
// A trailing partial frame is dropped.
std::vector<float> downmix_to_mono(std::span<const float> samples, std::uint16_t channels);

// Downmix, then (unless the recording is already at 16 kHz) a windowed-sinc conversion with the
// filter delay trimmed off. Never fails: a resampler that cannot be set up gives an empty list.
std::vector<float> resample_to_16k(const Recording& recording);

// The same with a chosen inner-product kernel (tests and benchmarks compare them).
std::vector<float> resample_to_16k(const Recording& recording, DotKernel kernel);

}  // namespace murla::audio
