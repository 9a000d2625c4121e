// The transcriber's own cost: `transcribe` against the bare whisper.cpp calls with the same
// parameters on the same samples (the weightless test model and jfk.wav, 11 s of speech).
//   - without detection: whisper_full_with_state on the padded samples;
//   - with detection: whisper_full with the library's own voice-activity switch on a context
//     that has its own state (the call our transcriber replaces).
// Run: scripts/bench.sh transcribe; the column overhead_% is our cost over the bare calls, and
// BM_OwnSteps is the work the transcriber adds around them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <whisper.h>

#include "murla/core/log.hpp"
#include "murla/engine/whisper_transcriber.hpp"
#include "pcm_wav.hpp"
#include "whisper/recognition.hpp"
#include "whisper/segment_text.hpp"
#include "whisper/speech_detection.hpp"

namespace {

namespace fs = std::filesystem;
using namespace murla;
using namespace murla::speech;

const fs::path fixtures = fs::path(MURLA_FIXTURES) / "whisper";
const fs::path model = fixtures / "for-tests-ggml-tiny.bin";
const fs::path vad_model = fixtures / "for-tests-silero-v6.2.0-ggml.bin";

const std::vector<float>& jfk() {
  static const std::vector<float> samples = test_support::read_pcm16_wav(fixtures / "jfk.wav");
  return samples;
}

bool have_fixtures(benchmark::State& state) {
  if (fs::exists(model) && fs::exists(vad_model) && !jfk().empty()) return true;
  state.SkipWithError("whisper fixtures missing");
  return false;
}

const std::string prompt = initial_prompt(Language::no, {});

whisper_context_params bare_context_params() {
  whisper_context_params p = whisper_context_default_params();
  p.use_gpu = false;
  p.flash_attn = true;
  return p;
}

// Runs `bare` and `ours` alternately and reports the fastest run of each: on a shared machine
// other work only ever adds time, so the minima compare the calls themselves. The overhead is
// ours over bare, in per cent.
template <class Bare, class Ours>
void compare(benchmark::State& state, Bare bare, Ours ours) {
  using clock = std::chrono::steady_clock;
  using ms = std::chrono::duration<double, std::milli>;
  double bare_min = 1e300, ours_min = 1e300;
  bool ours_first = false;
  for (auto _ : state) {
    for (int k = 0; k < 2; ++k) {
      const bool run_ours = (k == 0) == ours_first;
      const auto t0 = clock::now();
      if (run_ours) ours();
      else bare();
      const double took = ms(clock::now() - t0).count();
      double& best = run_ours ? ours_min : bare_min;
      best = std::min(best, took);
    }
    ours_first = !ours_first;
  }
  state.counters["bare_min_ms"] = bare_min;
  state.counters["ours_min_ms"] = ours_min;
  state.counters["overhead_%"] = (ours_min / bare_min - 1.0) * 100.0;
}

// Ours without detection against whisper_full_with_state on the padded samples.
void BM_TranscribeWithoutDetection(benchmark::State& state) {
  if (!have_fixtures(state)) return;
  auto transcriber = WhisperTranscriber::create(model, false, std::nullopt);
  whisper_context* ctx = whisper_init_from_file_with_params_no_state(model.c_str(), bare_context_params());
  whisper_state* st = whisper_init_state(ctx);
  const auto params = recognition_params(prompt.c_str(), "no");
  const auto samples = pad_samples(jfk());  // the bare call gets them ready-made
  compare(
      state,
      [&] {
        benchmark::DoNotOptimize(
            whisper_full_with_state(ctx, st, params, samples.data(), static_cast<int>(samples.size())));
      },
      [&] { benchmark::DoNotOptimize((*transcriber)->transcribe(jfk(), Language::no, {})); });
  whisper_free_state(st);
  whisper_free(ctx);
}

// Ours with detection against whisper_full with the library's own detection switch, on a
// context that has its own state (the call our transcriber cannot use).
void BM_TranscribeWithDetection(benchmark::State& state) {
  if (!have_fixtures(state)) return;
  auto transcriber = WhisperTranscriber::create(model, false, vad_model);
  whisper_context* ctx = whisper_init_from_file_with_params(model.c_str(), bare_context_params());
  const std::string vad_path = vad_model.string();
  auto params = recognition_params(prompt.c_str(), "no");
  params.vad = true;
  params.vad_model_path = vad_path.c_str();
  params.vad_params = speech_detection_params();
  const auto samples = pad_samples(jfk());
  compare(
      state,
      [&] { benchmark::DoNotOptimize(whisper_full(ctx, params, samples.data(), static_cast<int>(samples.size()))); },
      [&] { benchmark::DoNotOptimize((*transcriber)->transcribe(jfk(), Language::no, {})); });
  whisper_free(ctx);
}

// Detection alone, on the same 11 s.
void BM_SpeechDetection(benchmark::State& state) {
  if (!have_fixtures(state)) return;
  auto detector = SpeechDetector::load(vad_model.string());
  const auto params = speech_detection_params();
  for (auto _ : state) benchmark::DoNotOptimize(detector->find(jfk(), params));
}

// What the transcriber does around the library calls on the same 11 s: the padded copy, the
// prompt, joining the detected speech (jfk.wav's four segments) and the segment texts. This is
// the overhead without the machine's noise.
void BM_OwnSteps(benchmark::State& state) {
  if (!have_fixtures(state)) return;
  const std::vector<SpeechSegment> segments = {{12, 247}, {306, 462}, {521, 788}, {799, 1086}};
  const std::vector<std::string> vocabulary = {"API", "mikrotjeneste"};
  const std::vector<std::string> texts = {" And so my fellow Americans,", " ask not what your country can do for you,",
                                          " ask what you can do for your country."};
  for (auto _ : state) {
    const auto padded = pad_samples(jfk());
    benchmark::DoNotOptimize(initial_prompt(Language::no, vocabulary));
    benchmark::DoNotOptimize(join_speech(padded, segments, 0.1f));
    benchmark::DoNotOptimize(join_segments(texts));
  }
}

// Each call takes seconds on the test model (beam search runs to its limits on a model without
// weights), so a fixed number of pairs keeps the run short.
BENCHMARK(BM_TranscribeWithoutDetection)->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(BM_TranscribeWithDetection)->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(BM_SpeechDetection)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OwnSteps)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // The library's information lines (and the test model's warning) would drown the table.
  log::set_filter("error");
  // Route the library's log lines before any bare call.
  (void)WhisperTranscriber::create(model, false, std::nullopt);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
