// The dictation pipeline's own cost for a 30 s recording, with the recogniser and the formatter
// taken out: a transcriber that answers at once, the rules formatter, and no display, so the
// clipboard step fails at once. "to_paste" stops the clock at the clipboard call (the pasting
// status), "whole" runs to idle with the history and statistics files written.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <filesystem>

#include "murla/core/log.hpp"
#include "state/app_state.hpp"
#include "state/pipeline.hpp"
#include "config/app_config.hpp"

namespace {

using namespace murla;
using namespace murla::app;
namespace fs = std::filesystem;

class Instant final : public speech::Transcriber {
public:
  Result<speech::Transcript> transcribe(std::span<const float>, Language, std::span<const std::string>) const override {
    return speech::Transcript{"dette er en test av diktering med ganske mange ord i setningen", 0};
  }
};

audio::Recording thirty_seconds() {
  audio::Recording r;
  r.sample_rate = 48'000;
  r.channels = 2;
  r.samples.resize(30 * 48'000 * 2);
  for (std::size_t i = 0; i < r.samples.size(); ++i) r.samples[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
  return r;
}

std::shared_ptr<AppState> make_state(const fs::path& dir) {
  auto st = std::make_shared<AppState>();
  st->app = shell::headless_app(build_context());
  st->history_path = dir / "history.json";
  st->history.path = st->history_path;
  st->stats_path = dir / "stats.json";
  st->transcriber = std::make_shared<Instant>();
  st->settings.paste_enabled = false;
  st->app.manage<AppState>(st);
  return st;
}

void BM_PipelineToPaste(benchmark::State& s) {
  ::unsetenv("DISPLAY");
  log::set_filter("off");
  fs::path dir = fs::temp_directory_path() / "murla-bench-pipeline";
  fs::create_directories(dir);
  auto st = make_state(dir);
  const audio::Recording rec = thirty_seconds();
  std::chrono::steady_clock::time_point start, pasting;
  st->app.listen("status", [&](const std::string& payload) {
    if (payload == R"({"kind":"pasting"})") pasting = std::chrono::steady_clock::now();
  });
  for (auto _ : s) {
    audio::Recording copy = rec;
    const StatusStamp recording = set_status(*st, Status::recording());
    start = std::chrono::steady_clock::now();
    run_pipeline(std::move(copy), st, recording);
    s.SetIterationTime(std::chrono::duration<double>(pasting - start).count());
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_PipelineToPaste)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_PipelineWhole(benchmark::State& s) {
  ::unsetenv("DISPLAY");
  log::set_filter("off");
  fs::path dir = fs::temp_directory_path() / "murla-bench-pipeline-whole";
  fs::create_directories(dir);
  auto st = make_state(dir);
  const audio::Recording rec = thirty_seconds();
  for (auto _ : s) {
    audio::Recording copy = rec;
    run_pipeline(std::move(copy), st, set_status(*st, Status::recording()));
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_PipelineWhole)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
