// The capture callback through a long recording: a 48 kHz stereo microphone delivering 10 ms
// blocks, as a shared-mode device does, fed straight into the data callback. What matters is
// the slowest single callback, which must stay far below the device's buffer (about 30 ms)
// however long the recording has run; the mean is for comparison. Wall time includes whatever
// else the machine does; the thread's own CPU time (page faults included) does not.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include <time.h>

#include "murla/core/audio/capture_callbacks.hpp"

using namespace murla::audio;

namespace {

constexpr std::size_t RATE = 48000;
constexpr std::size_t CHANNELS = 2;
constexpr std::size_t FRAMES = 480;  // 10 ms

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void BM_CaptureCallbackThroughARecording(benchmark::State& state) {
  const std::size_t seconds = static_cast<std::size_t>(state.range(0));
  const std::size_t callbacks = seconds * RATE / FRAMES;
  const std::vector<float> block(FRAMES * CHANNELS, 0.25f);
  InputLevel level;
  double slowest = 0, slowest_cpu = 0, total = 0;
  for (auto _ : state) {
    // The reservation the stream makes when it opens: 30 s of one channel.
    auto buffer = std::make_unique<RecordingBuffer>(30 * RATE);
    for (std::size_t i = 0; i < callbacks; ++i) {
      const double cpu0 = thread_cpu_seconds();
      const auto t0 = std::chrono::steady_clock::now();
      on_input_f32(*buffer, level, block);
      const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      slowest_cpu = std::max(slowest_cpu, thread_cpu_seconds() - cpu0);
      slowest = std::max(slowest, took);
      total += took;
    }
    state.PauseTiming();
    buffer.reset();
    state.ResumeTiming();
  }
  state.counters["slowest_ms"] = slowest * 1e3;
  state.counters["slowest_cpu_ms"] = slowest_cpu * 1e3;
  state.counters["mean_us"] = total / static_cast<double>(callbacks * state.iterations()) * 1e6;
}
BENCHMARK(BM_CaptureCallbackThroughARecording)
    ->Arg(15)->Arg(60)->Arg(120)->Arg(480)->Iterations(3)->Unit(benchmark::kMillisecond);

// Joining the blocks at stop, on the audio thread after the stream has ended.
void BM_JoinAtStop(benchmark::State& state) {
  const std::size_t seconds = static_cast<std::size_t>(state.range(0));
  const std::vector<float> block(FRAMES * CHANNELS, 0.25f);
  InputLevel level;
  for (auto _ : state) {
    state.PauseTiming();
    auto buffer = std::make_unique<RecordingBuffer>(30 * RATE);
    for (std::size_t i = 0; i < seconds * RATE / FRAMES; ++i) on_input_f32(*buffer, level, block);
    state.ResumeTiming();
    std::vector<float> samples = buffer->take();
    benchmark::DoNotOptimize(samples.data());
  }
}
BENCHMARK(BM_JoinAtStop)->Arg(15)->Arg(120)->Arg(480)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
