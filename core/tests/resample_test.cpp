/*
 * Tests downmixing and resampling to 16 kHz: frame averaging, the sinc filter's delay and cutoff
 * for each ratio, output length, removal of the filter delay, passband and stopband behaviour,
 * agreement of every dot-product kernel with the scalar one, and the log entry for a bad rate. The
 * helpers build a sine and measure RMS and the amplitude at one frequency.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

#include "murla/core/audio/resample.hpp"
#include "murla/core/log.hpp"

using namespace murla;
using namespace murla::audio;

namespace {

// Sample i is amplitude·sin(2π·freq·i/rate).
std::vector<float> sine(double freq, double amplitude, std::uint32_t rate, std::size_t frames) {
  std::vector<float> v(frames);
  for (std::size_t i = 0; i < frames; ++i)
    v[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * freq * static_cast<double>(i) / rate));
  return v;
}

// Returns 0 for an empty span instead of dividing by zero.
double rms(std::span<const float> v) {
  double sum = 0.0;
  for (float x : v) sum += static_cast<double>(x) * x;
  return v.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(v.size()));
}

// Amplitude of the `freq` component, by correlation over whole periods.
double amplitude_at(std::span<const float> v, double freq, double rate) {
  // A single-bin DFT. The 2/N scale turns it into peak amplitude, so a 0.5 sine sampled over whole
  // periods gives 0.5.
  double re = 0.0, im = 0.0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    double a = 2.0 * std::numbers::pi * freq * static_cast<double>(i) / rate;
    re += v[i] * std::cos(a);
    im += v[i] * std::sin(a);
  }
  return 2.0 * std::hypot(re, im) / static_cast<double>(v.size());
}

}  // namespace

// Channels 0 is treated as mono. Stereo drops a trailing partial frame: five samples give frames
// (0.25+0.75)/2 and (1+0)/2, both 0.5, and the last 0.5 is dropped. Input already at 16 kHz is
// only downmixed.
TEST(Downmix, AveragesWholeFramesAndPassesMonoThrough) {
  struct Case {
    const char* name;
    Recording in;
    std::vector<float> want;
  } cases[] = {
      {"channels 0 counts as mono", {{0.1f, -2.0f, 0.3f}, 16000, 0}, {0.1f, -2.0f, 0.3f}},
      {"stereo with a trailing partial frame", {{0.25f, 0.75f, 1.0f, 0.0f, 0.5f}, 16000, 2}, {0.5f, 0.5f}},
      {"three channels at 16 kHz keep the frame count", {{0.3f, 0.6f, 0.9f, -1.5f, 0.0f, 0.0f}, 16000, 3},
       {(0.3f + 0.6f + 0.9f) / 3.0f, -0.5f}},
      {"empty at 44.1 kHz", {{}, 44100, 1}, {}},
      {"a single stereo sample has no whole frame", {{0.5f}, 48000, 2}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resample_to_16k(c.in), c.want) << c.name;
  }
}

// Cutoff is 0.95 × ratio when downsampling and 0.95 otherwise. The delays fit 64 × ratio rounded
// down: 48 kHz gives 64/3 ≈ 21.3, so 21, and 8 kHz gives 128. A zero, negative, NaN or infinite
// ratio is rejected.
TEST(SincResampler, DelayAndCutoffFollowTheRatio) {
  struct Case {
    std::uint32_t rate;
    std::size_t delay;
    float cutoff;
  } cases[] = {
      {48000, 21, 0.95f * static_cast<float>(1.0 / 3.0)},
      {44100, 23, 0.95f * static_cast<float>(16000.0 / 44100.0)},
      {8000, 128, 0.95f},
      {16000, 64, 0.95f},
  };
  for (const auto& c : cases) {
    auto r = SincResampler::create(16000.0 / c.rate, DotKernel::Scalar);
    ASSERT_TRUE(r) << c.rate;
    EXPECT_EQ(r->output_delay(), c.delay) << c.rate;
    EXPECT_EQ(r->cutoff(), c.cutoff) << c.rate;
  }
  for (double bad : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity()})
    EXPECT_FALSE(SincResampler::create(bad, DotKernel::Scalar)) << bad;
}

// Length is frames × 16000 / rate rounded to nearest. For example, 1000 frames at 96 kHz is 166.7,
// so 167; one frame at 22.05 kHz is 0.73, so 1; one frame at 48 kHz is 0.33, so 0.
TEST(Resample, OutputLengthIsTheInputDurationAt16k) {
  struct Case {
    std::uint32_t rate;
    std::size_t frames;
    std::size_t want;
  } cases[] = {
      {48000, 48000, 16000}, {44100, 17640, 6400}, {8000, 8000, 16000}, {22050, 1, 1}, {48000, 1, 0}, {96000, 1000, 167},
  };
  for (const auto& c : cases) {
    Recording in{std::vector<float>(c.frames, 0.25f), c.rate, 1};
    EXPECT_EQ(resample_to_16k(in).size(), c.want) << c.rate << " Hz, " << c.frames << " frames";
  }
}

// A click at input sample k must peak within 2 output samples of k·16000/rate. At 48 kHz, 3000,
// 3001 and 3002 try each phase of the 3:1 step.
TEST(Resample, FilterDelayIsRemoved) {
  for (std::uint32_t rate : {48000u, 44100u}) {
    for (std::size_t k : {3000u, 3001u, 3002u, 20000u}) {
      std::vector<float> in(48000, 0.0f);
      in[k] = 1.0f;
      auto out = resample_to_16k(Recording{in, rate, 1});
      auto peak = static_cast<double>(std::max_element(out.begin(), out.end()) - out.begin());
      EXPECT_NEAR(peak, static_cast<double>(k) * 16000.0 / rate, 2.0) << rate << " Hz, click at " << k;
    }
  }
}

// A one-second sine at each rate gives exactly 16000 samples. At 48 kHz, a 12 kHz tone lies above
// the 8 kHz output Nyquist and would fold to 4 kHz, so its energy there must be under the
// tolerance.
TEST(Resample, SineKeepsFrequencyAndAmplitude) {
  struct Case {
    std::uint32_t rate;
    double freq;
    double want_amplitude;
    double tolerance;
  } cases[] = {
      {48000, 1000.0, 0.5, 0.001},   // in the passband
      {44100, 1000.0, 0.5, 0.001},
      {8000, 1000.0, 0.5, 0.001},    // upsampling
      {48000, 12000.0, 0.0, 0.0001}, // would alias to 4 kHz: must be filtered away
  };
  for (const auto& c : cases) {
    auto out = resample_to_16k(Recording{sine(c.freq, 0.5, c.rate, c.rate), c.rate, 1});
    ASSERT_EQ(out.size(), 16000u);
    // The middle half second, clear of the edges.
    std::span<const float> mid(out.data() + 4000, 8000);
    // RMS times √2 gives the peak of a pure sine.
    EXPECT_NEAR(rms(mid) * std::numbers::sqrt2, c.want_amplitude, c.tolerance) << c.rate << " Hz, " << c.freq;
    if (c.want_amplitude > 0)
      EXPECT_NEAR(amplitude_at(mid, c.freq, 16000.0), c.want_amplitude, c.tolerance) << c.rate << " Hz";
    else
      EXPECT_LT(amplitude_at(mid, 16000.0 - c.freq, 16000.0), c.tolerance) << "alias";
  }
}

// Seeded noise, 30011 frames long, is resampled at several ratios with every kernel available on
// this machine; each must stay within 2e-6 of the scalar result at every sample.
TEST(Resample, EveryInnerProductAgreesWithScalar) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> noise(30011);
  for (auto& x : noise) x = dist(rng);
  for (std::uint32_t rate : {48000u, 44100u, 8000u, 11025u}) {
    Recording in{noise, rate, 1};
    auto want = resample_to_16k(in, DotKernel::Scalar);
    for (DotKernel k : available_dot_kernels()) {
      auto got = resample_to_16k(in, k);
      ASSERT_EQ(got.size(), want.size()) << dot_kernel_name(k);
      float worst = 0.0f;
      for (std::size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::abs(got[i] - want[i]));
      EXPECT_LT(worst, 2e-6f) << dot_kernel_name(k) << " at " << rate << " Hz";
    }
  }
  // Records how many kernels this run compared.
  RecordProperty("kernels", static_cast<int>(available_dot_kernels().size()));
}

// A rate of 0 makes filter setup fail, so the result is empty with exactly one error-level line
// under the audio target.
TEST(Resample, BadRateLogsAndGivesNothing) {
  log::Capture capture;
  auto out = resample_to_16k(Recording{{0.1f, 0.2f}, 0, 1});
  EXPECT_TRUE(out.empty());
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, spdlog::level::err);
  EXPECT_EQ(lines[0].target, "murla_core::audio");
  EXPECT_TRUE(lines[0].message.starts_with("resampler setup failed: ")) << lines[0].message;
}
