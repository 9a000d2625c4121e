// The transcriber's own cost: `transcribe` against the bare whisper.cpp calls with the same
// parameters on the same samples (the weightless test model and jfk.wav, 11 s of speech).
//   - without detection: whisper_full_with_state on the padded samples;
//   - with detection: whisper_full with the library's own voice-activity switch on a context
//     that has its own state (the call our transcriber replaces).
// Run: scripts/bench.sh transcribe. Compare the pairs' times; the ratio is the overhead.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <whisper.h>

#include "murla/core/log.hpp"
#include "murla/engine/whisper_transcriber.hpp"
#include "pcm_wav.hpp"
#include "whisper/recognition.hpp"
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

void BM_BareWhisperFullWithState(benchmark::State& state) {
  if (!have_fixtures(state)) return;
  // Loaded through our transcriber once, so the library's log lines go to our log as well.
  (void)WhisperTranscriber::create(model, false, std::nullopt);
  whisper_context_params cparams = whisper_context_default_params();
  cparams.use_gpu = false;
  cparams.flash_attn = true;
  whisper_context* ctx = whisper_init_from_file_with_params_no_state(model.c_str(), cparams);
  whisper_state* st = whisper_init_state(ctx);
  const auto params = recognition_params(prompt.c_str(), "no");
  const auto samples = pad_samples(jfk());
  for (auto _ : state)
    benchmark::DoNotOptimize(whisper_full_with_state(ctx, st, params, samples.data(), static_cast<int>(samples.size())));
  whisper_free_state(st);
  whisper_free(ctx);
}

void BM_TranscribeWithoutDetection(benchmark::State& state) {
  if (!have_fixtures(state)) return;
  auto t = WhisperTranscriber::create(model, false, std::nullopt);
  for (auto _ : state) benchmark::DoNotOptimize((*t)->transcribe(jfk(), Language::no, {}));
}

void BM_BareWhisperFullWithDetection(benchmark::State& state) {
  if (!have_fixtures(state)) return;
  (void)WhisperTranscriber::create(model, false, std::nullopt);
  whisper_context_params cparams = whisper_context_default_params();
  cparams.use_gpu = false;
  cparams.flash_attn = true;
  whisper_context* ctx = whisper_init_from_file_with_params(model.c_str(), cparams);
  auto params = recognition_params(prompt.c_str(), "no");
  const std::string vad_path = vad_model.string();
  params.vad = true;
  params.vad_model_path = vad_path.c_str();
  params.vad_params = speech_detection_params();
  const auto samples = pad_samples(jfk());
  for (auto _ : state)
    benchmark::DoNotOptimize(whisper_full(ctx, params, samples.data(), static_cast<int>(samples.size())));
  whisper_free(ctx);
}

void BM_TranscribeWithDetection(benchmark::State& state) {
  if (!have_fixtures(state)) return;
  auto t = WhisperTranscriber::create(model, false, vad_model);
  for (auto _ : state) benchmark::DoNotOptimize((*t)->transcribe(jfk(), Language::no, {}));
}

// Detection alone, on the same 11 s.
void BM_SpeechDetection(benchmark::State& state) {
  if (!have_fixtures(state)) return;
  (void)WhisperTranscriber::create(model, false, std::nullopt);
  auto detector = SpeechDetector::load(vad_model.string());
  const auto params = speech_detection_params();
  for (auto _ : state) benchmark::DoNotOptimize(detector->find(jfk(), params));
}

// Each call takes seconds on the test model (beam search runs to its limits on a model without
// weights); a fixed count keeps the run short, and the pairs run interleaved in one process.
constexpr int iterations = 3;
BENCHMARK(BM_BareWhisperFullWithState)->Unit(benchmark::kMillisecond)->Iterations(iterations)->Repetitions(2);
BENCHMARK(BM_TranscribeWithoutDetection)->Unit(benchmark::kMillisecond)->Iterations(iterations)->Repetitions(2);
BENCHMARK(BM_BareWhisperFullWithDetection)->Unit(benchmark::kMillisecond)->Iterations(iterations)->Repetitions(2);
BENCHMARK(BM_TranscribeWithDetection)->Unit(benchmark::kMillisecond)->Iterations(iterations)->Repetitions(2);
BENCHMARK(BM_SpeechDetection)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The library's information lines would drown the table.
  log::set_filter("warn");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
