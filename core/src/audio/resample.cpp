/*
 * Turns a recording into mono at TARGET_SAMPLE_RATE. Channels are averaged, and unless the rate
 * already matches, the mono signal is zero-padded and run block by block through a SincResampler.
 * The result is then cut so the filter's delay is removed and its length matches the rate change.
 */
#include "murla/core/audio/resample.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "murla/core/log.hpp"

namespace murla::audio {

namespace {

// Saturating conversion of a rounded or truncated count.
std::size_t to_count(double v) {
  // The negated comparison also sends NaN to zero.
  if (!(v > 0.0)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<std::size_t>::max())) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(v);
}

// Room for `capacity` samples is reserved, so the resampler's padding does not copy the signal.
std::vector<float> downmix(std::span<const float> samples, std::uint16_t channels, std::size_t capacity) {
  // Zero channels are treated as mono.
  const std::size_t c = channels == 0 ? 1 : channels;
  if (c == 1) {
    std::vector<float> mono;
    mono.reserve(std::max(capacity, samples.size()));
    mono.assign(samples.begin(), samples.end());
    return mono;
  }
  // A trailing partial frame is dropped: 5 samples of stereo give 2 frames.
  const std::size_t frames = samples.size() / c;
  const auto divisor = static_cast<float>(c);
  std::vector<float> mono;
  mono.reserve(std::max(capacity, frames));
  mono.resize(frames);
  for (std::size_t f = 0; f < frames; ++f) {
    const float* frame = samples.data() + f * c;
    float sum = 0.0f;
    for (std::size_t ch = 0; ch < c; ++ch) sum += frame[ch];
    mono[f] = sum / divisor;
  }
  return mono;
}

}  // namespace

std::vector<float> downmix_to_mono(std::span<const float> samples, std::uint16_t channels) {
  return downmix(samples, channels, 0);
}

std::vector<float> resample_to_16k(const Recording& recording) {
  return resample_to_16k(recording, best_dot_kernel());
}

std::vector<float> resample_to_16k(const Recording& recording, DotKernel kernel) {
  // At the target rate there is no filtering, only the downmix.
  if (recording.sample_rate == TARGET_SAMPLE_RATE) return downmix_to_mono(recording.samples, recording.channels);
  const std::size_t frames = recording.samples.size() / (recording.channels == 0 ? 1 : recording.channels);
  if (frames == 0) return {};

  const double ratio = static_cast<double>(TARGET_SAMPLE_RATE) / static_cast<double>(recording.sample_rate);
  auto resampler = SincResampler::create(ratio, kernel);
  if (!resampler) {
    log::get("murla_core::audio")->error("resampler setup failed: {}", resampler.error());
    return {};
  }

  constexpr std::size_t block = SincResampler::BLOCK_FRAMES;
  const std::size_t delay = resampler->output_delay();
  // The length the output should have: 1000 frames at 48000 Hz give round(1000 × 16000 / 48000) =
  // 333 samples.
  const std::size_t expected = to_count(std::round(static_cast<double>(frames) * ratio));

  // Zeros behind the signal flush the filter; the length is padded to whole blocks.
  std::size_t padded = frames + 2 * delay + block;
  // Rounds up to a whole number of blocks: with 1000 frames, a delay of 10 and a block of 256,
  // 1276 becomes 1280.
  padded += (block - padded % block) % block;
  std::vector<float> mono = downmix(recording.samples, recording.channels, padded);
  mono.resize(padded, 0.0f);

  std::vector<float> out;
  out.reserve(to_count(std::ceil(static_cast<double>(padded) * ratio)) + 1);
  for (std::size_t at = 0; at < padded; at += block)
    resampler->process_block(std::span<const float, block>(mono.data() + at, block), out);

  // The first delay outputs belong to the filter's lead-in; min keeps both cuts inside what was
  // produced.
  const std::size_t start = std::min(delay, out.size());
  const std::size_t count = std::min(expected, out.size() - start);
  out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(start));
  out.resize(count);
  return out;
}

}  // namespace murla::audio
