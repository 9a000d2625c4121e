// 60 s of 48 kHz stereo to 16 kHz mono: our resampler with each inner product, libsamplerate's
// best sinc and soxr's very high quality, each after the same downmix. Prints the ratios last.

#include <benchmark/benchmark.h>
#include <samplerate.h>
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <numbers>
#include <random>
#include <string>

#include "murla/core/audio/resample.hpp"

using namespace murla::audio;

namespace {

// 48000 frames × 60 s × 2 channels gives 5,760,000 interleaved samples in the input.
constexpr std::uint32_t RATE = 48000;
constexpr std::size_t SECONDS = 60;

// Two voices of harmonics under soft noise, so every filter works on a busy spectrum.
const Recording& input() {
  // Built on first use outside the timed loops, and shared, so every resampler gets identical
  // samples.
  static const Recording rec = [] {
    Recording r{std::vector<float>(RATE * SECONDS * 2), RATE, 2};
    std::mt19937 rng(1);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    for (std::size_t i = 0; i < RATE * SECONDS; ++i) {
      const double t = static_cast<double>(i) / RATE;
      double v = 0.0;
      // Eight harmonics of 180 Hz with amplitude 0.3/h and phase h; their sum stays within about
      // ±0.82, and the right channel is 0.8 times the left with its own noise.
      for (int h = 1; h <= 8; ++h) v += 0.3 / h * std::sin(2.0 * std::numbers::pi * 180.0 * h * t + h);
      r.samples[2 * i] = static_cast<float>(v) + noise(rng);
      r.samples[2 * i + 1] = static_cast<float>(0.8 * v) + noise(rng);
    }
    return r;
  }();
  return rec;
}

void set_counters(benchmark::State& state, std::size_t out) {
  state.counters["out_samples"] = static_cast<double>(out);
  // kIsRate divides by the measured time, giving seconds of audio per second: 60 s of audio in 30
  // ms per iteration reads as 2000.
  state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(SECONDS) * static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
}

void BM_Murla(benchmark::State& state, DotKernel kernel) {
  auto kernels = available_dot_kernels();
  // Kernels the processor lacks are skipped, so their line is missing from the ratios too.
  if (std::find(kernels.begin(), kernels.end(), kernel) == kernels.end()) {
    state.SkipWithError("this processor cannot run that inner product");
    return;
  }
  const Recording& in = input();
  std::size_t out = 0;
  for (auto _ : state) {
    auto v = resample_to_16k(in, kernel);
    out = v.size();
    benchmark::DoNotOptimize(v.data());
  }
  set_counters(state, out);
}

void BM_Libsamplerate(benchmark::State& state) {
  const Recording& in = input();
  std::size_t out = 0;
  for (auto _ : state) {
    auto mono = downmix_to_mono(in.samples, in.channels);
    // Sized for the exact 3:1 ratio plus slack: 2,880,000 mono frames give room for 960,016.
    std::vector<float> v(mono.size() / 3 + 16);
    SRC_DATA d{};
    d.data_in = mono.data();
    // With one channel, frames and samples are the same count.
    d.input_frames = static_cast<long>(mono.size());
    d.data_out = v.data();
    d.output_frames = static_cast<long>(v.size());
    d.src_ratio = 16000.0 / RATE;
    // The downmix stays inside the timed loop for both libraries, so each pays it every iteration.
    if (int e = src_simple(&d, SRC_SINC_BEST_QUALITY, 1); e != 0) {
      state.SkipWithError(src_strerror(e));
      return;
    }
    out = static_cast<std::size_t>(d.output_frames_gen);
    benchmark::DoNotOptimize(v.data());
  }
  set_counters(state, out);
}

void BM_Soxr(benchmark::State& state) {
  const Recording& in = input();
  std::size_t out = 0;
  for (auto _ : state) {
    auto mono = downmix_to_mono(in.samples, in.channels);
    std::vector<float> v(mono.size() / 3 + 16);
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t q = soxr_quality_spec(SOXR_VHQ, 0);
    std::size_t done = 0;
    // soxr_oneshot returns null on success and an error text otherwise, which goes straight to
    // SkipWithError.
    if (soxr_error_t e = soxr_oneshot(RATE, 16000, 1, mono.data(), mono.size(), nullptr, v.data(), v.size(),
                                      &done, &io, &q, nullptr)) {
      state.SkipWithError(e);
      return;
    }
    out = done;
    benchmark::DoNotOptimize(v.data());
  }
  set_counters(state, out);
}

// Keeps each benchmark's time per iteration to print the ratios after the table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (!r.error_occurred && r.run_type == Run::RT_Iteration) seconds_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    // Matches by prefix because the reported names carry suffixes such as /real_time; a missing
    // name yields 0.
    auto t = [&](const std::string& prefix) -> double {
      for (const auto& [name, v] : seconds_)
        if (name.starts_with(prefix)) return v;
      return 0.0;
    };
    const double avx2 = t("BM_Murla/avx2"), sse = t("BM_Murla/sse"), scalar = t("BM_Murla/scalar");
    const double src = t("BM_Libsamplerate"), sox = t("BM_Soxr");
    auto ratio = [](const char* what, double a, double b) {
      // A zero from a skipped or failed benchmark prints no line; 3000 ms over 100 ms prints
      // 30.00.
      if (a > 0 && b > 0) std::printf("%-44s %8.2f\n", what, a / b);
    };
    std::printf("\nratios (time / time):\n");
    ratio("libsamplerate best / ours avx2   (aim >= 20)", src, avx2);
    ratio("ours avx2 / soxr very high       (aim <= 1.5)", avx2, sox);
    ratio("libsamplerate best / ours scalar", src, scalar);
    ratio("ours scalar / soxr very high", scalar, sox);
    ratio("ours scalar / ours avx2", scalar, avx2);
    ratio("ours sse / ours avx2", sse, avx2);
  }

private:
  std::map<std::string, double> seconds_;
};

}  // namespace

BENCHMARK_CAPTURE(BM_Murla, avx2, DotKernel::Avx2Fma)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Murla, sse, DotKernel::Sse)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Murla, scalar, DotKernel::Scalar)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Libsamplerate)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Soxr)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Unknown flags end the run before any benchmark starts.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  // Passing this reporter makes its Finalize print the ratios after the table.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
