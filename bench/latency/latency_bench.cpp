// How long a user waits with a speech model of real size, on this CPU.
//
//   start-up   the engine start-up as the program runs it ("murla-setup": model files checked,
//              recogniser and voice-activity model loaded, status `idle`), against the library's
//              own loading of the same two files;
//   dictation  release → paste: the recording handed to a "murla-pipeline" thread as the hotkey
//              loop hands it over after the key is let go, through resampling, recognition and
//              the rules formatter to the `pasting` status, where the clipboard call begins
//              (as in the pipeline bench, which measures that step; pasting is switched off
//              here). Beside it, whisper's own
//              inference on the same samples: the detector's call and whisper_full_with_state,
//              nothing else. The difference is the program's overhead over that floor.
//              "Outside the transcriber" is release → paste less the call to the transcriber,
//              timed around the call: what the pipeline itself adds, split into before the call
//              (thread start, statuses, resampling) and after it (formatting, statuses).
//
// The models are made once and cached (speech_model.hpp); the speech is the espeak-ng sentence
// spoken once every 5 s. Each figure is the fastest and the median of --reps runs, ours and the
// library's taken in turns; the load average is printed beside each.
//
// With --gpu the speech model goes to the graphics card (the Vulkan backend, as `use_gpu` does in
// the program; whisper's own side the same), and the device is printed; Mesa's lavapipe, a Vulkan
// device on the processor, counts only with GGML_VK_VISIBLE_DEVICES=0 and is slower than the
// processor: its figures prove the path, not the speed.
//
// Usage: bench_latency [--sizes small,medium,large] [--speech 5,30] [--detector on,off]
//                      [--reps N] [--startup-reps N] [--gpu]

#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <whisper.h>

#include "engines/engine_startup.hpp"
#include "murla/core/audio/resample.hpp"
#include "murla/core/log.hpp"
#include "murla/core/thread.hpp"
#include "murla/engine/whisper_transcriber.hpp"
#include "config/app_config.hpp"
#include "speech_model.hpp"
#include "state/app_state.hpp"
#include "state/pipeline.hpp"
#include "whisper/library_log.hpp"
#include "whisper/recognition.hpp"
#include "whisper/speech_detection.hpp"

namespace {

using namespace murla;
using namespace murla::app;
namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

constexpr std::string_view sentence = "Hei, dette er en prøve av diktering på norsk. Vi snakker en stund.";
constexpr int unit_seconds = 5;
constexpr int longest_speech = 30;
constexpr std::uint32_t capture_rate = 48'000;

double ms_since(clock_type::time_point t) {
  return std::chrono::duration<double, std::milli>(clock_type::now() - t).count();
}

std::string load_average() {
  double l[3] = {0, 0, 0};
  if (::getloadavg(l, 3) != 3) return "?";
  return fmt::format("{:.1f} {:.1f} {:.1f}", l[0], l[1], l[2]);
}

struct Options {
  std::vector<std::string> sizes = {"small", "medium", "large"};
  std::vector<int> speech = {5, 30};
  std::vector<bool> detector = {true, false};
  int reps = 3;
  int startup_reps = 3;
  bool gpu = false;
};

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, ',');)
    if (!part.empty()) out.push_back(part);
  return out;
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const std::string value = i + 1 < argc ? argv[i + 1] : "";
    auto take = [&] {
      if (value.empty()) throw std::runtime_error("missing value for " + arg);
      ++i;
      return value;
    };
    if (arg == "--sizes") o.sizes = split(take());
    else if (arg == "--speech") {
      o.speech.clear();
      for (const auto& s : split(take())) o.speech.push_back(std::stoi(s));
    } else if (arg == "--detector") {
      o.detector.clear();
      for (const auto& s : split(take())) o.detector.push_back(s == "on");
    } else if (arg == "--reps") o.reps = std::max(1, std::stoi(take()));
    else if (arg == "--startup-reps") o.startup_reps = std::max(0, std::stoi(take()));
    else if (arg == "--gpu") o.gpu = true;
    else throw std::runtime_error("unknown argument " + arg);
  }
  for (int s : o.speech)
    if (s < 1 || s > longest_speech || s % unit_seconds != 0)
      throw std::runtime_error(fmt::format("speech lengths are multiples of {} s up to {} s", unit_seconds, longest_speech));
  return o;
}

// The sentence as espeak-ng speaks it (22,050 Hz), cut or padded to one unit.
std::vector<float> spoken_unit(const fs::path& dir) {
  const fs::path wav = dir / "sentence.wav";
  const std::string command =
      fmt::format("espeak-ng -v nb -s 160 -w '{}' '{}'", wav.string(), std::string(sentence));
  if (std::system(command.c_str()) != 0) throw std::runtime_error("espeak-ng failed (is it installed?)");
  std::ifstream in(wav, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), {}};
  std::uint32_t rate = 0;
  std::memcpy(&rate, bytes.data() + 24, 4);
  std::vector<float> samples;
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    std::uint32_t size;
    std::memcpy(&size, bytes.data() + at + 4, 4);
    if (bytes.compare(at, 4, "data") == 0) {
      for (std::size_t i = at + 8; i + 2 <= std::min<std::size_t>(bytes.size(), at + 8 + size); i += 2) {
        std::int16_t s;
        std::memcpy(&s, bytes.data() + i, 2);
        samples.push_back(static_cast<float>(s) / 32768.0f);
      }
      break;
    }
    at += 8 + size + (size & 1);
  }
  if (rate == 0 || samples.empty()) throw std::runtime_error("espeak-ng gave no speech");
  // To the microphone's usual rate: linear interpolation is enough for a benchmark's input.
  std::vector<float> out(static_cast<std::size_t>(unit_seconds) * capture_rate, 0.0f);
  const double step = static_cast<double>(rate) / capture_rate;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double x = static_cast<double>(i) * step;
    const auto j = static_cast<std::size_t>(x);
    if (j + 1 >= samples.size()) break;
    const double f = x - static_cast<double>(j);
    out[i] = static_cast<float>(samples[j] * (1 - f) + samples[j + 1] * f);
  }
  return out;
}

// `seconds` of speech as the capture delivers it: 48 kHz stereo.
audio::Recording recording_of(const std::vector<float>& unit, int seconds) {
  audio::Recording r;
  r.sample_rate = capture_rate;
  r.channels = 2;
  r.samples.reserve(unit.size() * 2 * static_cast<std::size_t>(seconds / unit_seconds));
  for (int u = 0; u < seconds / unit_seconds; ++u)
    for (float s : unit) {
      r.samples.push_back(s);
      r.samples.push_back(s);
    }
  return r;
}

struct Figures {
  std::vector<double> values;
  void add(double v) { values.push_back(v); }
  double min() const { return *std::min_element(values.begin(), values.end()); }
  double median() const {
    auto v = values;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  }
};

// The engine start-up thread has let go of its run (it sets `idle` just before).
void wait_for_setup_end(AppState& state) {
  for (;;) {
    {
      std::lock_guard lock(state.setup_lock);
      if (!state.setup_running) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Statuses as the pages get them, with the instant each arrived.
class StatusWatch {
public:
  explicit StatusWatch(const shell::AppHandle& app) {
    app.listen("status", [this](const std::string& payload) {
      std::lock_guard lock(m_);
      seen_.emplace_back(payload, clock_type::now());
      cv_.notify_all();
    });
  }
  void clear() {
    std::lock_guard lock(m_);
    seen_.clear();
  }
  // The instant `kind` first arrived, waiting for it; an error status ends the wait with a throw.
  clock_type::time_point wait_for(std::string_view kind) {
    const std::string want = fmt::format(R"({{"kind":"{}"}})", kind);
    std::unique_lock lock(m_);
    for (;;) {
      for (const auto& [payload, at] : seen_) {
        if (payload == want) return at;
        if (payload.starts_with(R"({"kind":"error")")) throw std::runtime_error("status " + payload);
      }
      cv_.wait(lock);
    }
  }

private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, clock_type::time_point>> seen_;
};

// The library's side: its own context and state, and the detector, loaded as ours are.
struct Bare {
  whisper_context* ctx = nullptr;
  whisper_state* state = nullptr;
  whisper_vad_context* vad = nullptr;

  Bare(const fs::path& model, const fs::path& vad_model, bool gpu) {
    ctx = whisper_init_from_file_with_params_no_state(model.c_str(), speech::model_params(gpu));
    if (ctx) state = whisper_init_state(ctx);
    whisper_vad_context_params vp = whisper_vad_default_context_params();
    vp.n_threads = 1;
    vp.use_gpu = false;
    vad = whisper_vad_init_from_file_with_params(vad_model.c_str(), vp);
    if (!ctx || !state || !vad) {
      release();
      throw std::runtime_error("whisper.cpp could not load " + model.string());
    }
  }
  void release() {
    if (vad) whisper_vad_free(vad);
    if (state) whisper_free_state(state);
    if (ctx) whisper_free(ctx);
  }
  ~Bare() { release(); }
  Bare(const Bare&) = delete;
  Bare& operator=(const Bare&) = delete;
};

struct Inference {
  double ms = 0;
  int text_tokens = 0;
  std::string text;
};

// whisper's own work on the 16 kHz samples: detection, then recognition of what it hands over.
Inference bare_inference(Bare& bare, const std::vector<float>& samples16k, bool detect, const char* prompt) {
  const std::vector<float> padded = speech::pad_samples(samples16k);
  const whisper_full_params params = speech::recognition_params(prompt, "no");
  double ms = 0;
  std::vector<float> speech = padded;
  if (detect) {
    const whisper_vad_params vp = speech::speech_detection_params();
    const auto t0 = clock_type::now();
    whisper_vad_segments* found =
        whisper_vad_segments_from_samples(bare.vad, vp, padded.data(), static_cast<int>(padded.size()));
    ms += ms_since(t0);
    if (!found) throw std::runtime_error("detection failed");
    std::vector<speech::SpeechSegment> segments;
    for (int i = 0; i < whisper_vad_segments_n_segments(found); ++i)
      segments.push_back({whisper_vad_segments_get_segment_t0(found, i), whisper_vad_segments_get_segment_t1(found, i)});
    whisper_vad_free_segments(found);
    speech = speech::join_speech(padded, segments, vp.samples_overlap);
  }
  Inference out;
  if (!speech.empty()) {
    const auto t0 = clock_type::now();
    const int rc = whisper_full_with_state(bare.ctx, bare.state, params, speech.data(), static_cast<int>(speech.size()));
    ms += ms_since(t0);
    if (rc != 0) throw std::runtime_error(fmt::format("whisper_full_with_state failed: {}", rc));
  }
  out.ms = ms;
  const whisper_token eot = whisper_token_eot(bare.ctx);
  for (int s = 0; s < whisper_full_n_segments_from_state(bare.state); ++s) {
    for (int t = 0; t < whisper_full_n_tokens_from_state(bare.state, s); ++t)
      if (whisper_full_get_token_id_from_state(bare.state, s, t) < eot) ++out.text_tokens;
    out.text += whisper_full_get_segment_text_from_state(bare.state, s);
  }
  return out;
}

// The transcriber the runtime calls, timed from outside at the clock's own resolution: the
// history's transcribe_ms is whole milliseconds, cut short, and starts inside the call. The
// instants let the bench split the pipeline's own share into what comes before the call
// (thread start, statuses, resampling) and after it (formatting, statuses).
class TimedTranscriber final : public speech::Transcriber {
public:
  explicit TimedTranscriber(std::shared_ptr<speech::Transcriber> inner) : inner_(std::move(inner)) {}
  Result<speech::Transcript> transcribe(std::span<const float> samples, Language language,
                                        std::span<const std::string> vocabulary) const override {
    const auto called = clock_type::now();
    auto out = inner_->transcribe(samples, language, vocabulary);
    const auto returned = clock_type::now();
    std::lock_guard lock(m_);
    called_ = called;
    returned_ = returned;
    return out;
  }
  std::pair<clock_type::time_point, clock_type::time_point> last_call() const {
    std::lock_guard lock(m_);
    return {called_, returned_};
  }

private:
  std::shared_ptr<speech::Transcriber> inner_;
  mutable std::mutex m_;
  mutable clock_type::time_point called_, returned_;
};

struct Dictated {
  double release_to_paste = 0;
  double transcribe_ms = 0;  // the call to the transcriber, as the pipeline sees it
  double before_ms = 0;      // release → the call
  double after_ms = 0;       // the call's return → `pasting`
  std::string raw;
};

// One dictation through the runtime, as after a key release.
Dictated dictate(const std::shared_ptr<AppState>& state, const TimedTranscriber& timed, StatusWatch& watch,
                 const audio::Recording& recording) {
  const StatusStamp handed = set_status(*state, Status::recording());
  watch.clear();
  audio::Recording copy = recording;
  const auto released = clock_type::now();
  spawn_detached("murla-pipeline", "pipeline thread",
                 [state, handed, rec = std::move(copy)]() mutable { run_pipeline(std::move(rec), state, handed); });
  const auto pasting = watch.wait_for("pasting");
  watch.wait_for("idle");
  Dictated d;
  auto ms = [](clock_type::time_point a, clock_type::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
  };
  const auto [called, returned] = timed.last_call();
  d.release_to_paste = ms(released, pasting);
  d.transcribe_ms = ms(called, returned);
  d.before_ms = ms(released, called);
  d.after_ms = ms(returned, pasting);
  std::lock_guard lock(state->history_lock);
  d.raw = state->history.entries.front().raw;
  return d;
}

std::string expected_text(int seconds) {
  std::string out;
  for (int u = 0; u < seconds / unit_seconds; ++u) out += (u ? " " : "") + std::string(sentence);
  return out;
}

fs::path deps_cache() {
  if (const char* env = std::getenv("MURLA_DEPS_CACHE"); env && *env) return env;
  return MURLA_DEPS_CACHE_DEFAULT;
}

const models::ModelInfo& catalogue_entry(const std::string& size) {
  if (size == "small") return models::WHISPER_SMALL;
  if (size == "medium") return models::WHISPER_MEDIUM;
  if (size == "large") return models::WHISPER_LARGE;
  throw std::runtime_error("no catalogue model " + size);
}

SpeechModel speech_model_of(const std::string& size) {
  return size == "small" ? SpeechModel::small : size == "medium" ? SpeechModel::medium : SpeechModel::large;
}

void run(const Options& options) {
  const auto bench_started = clock_type::now();
  const fs::path fixtures = fs::path(MURLA_FIXTURES) / "whisper";
  const fs::path vocabulary_model = fixtures / "for-tests-ggml-tiny.bin";
  const fs::path vad_fixture = fixtures / "for-tests-silero-v6.2.0-ggml.bin";
  const fs::path work = fs::temp_directory_path() / fmt::format("murla-bench-latency-{}", ::getpid());
  fs::create_directories(work);
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{work};

  const std::vector<float> unit = spoken_unit(work);
  const std::string prompt = speech::initial_prompt(Language::no, {});
  const int threads = speech::decoding_threads();
  std::printf("bench_latency: %ld processors online, %d usable here, the recogniser uses %d threads; load %s\n",
              ::sysconf(_SC_NPROCESSORS_ONLN), [] {
                cpu_set_t set;
                return ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : -1;
              }(), threads, load_average().c_str());
  std::printf("speech: \"%s\" (espeak-ng, nb, 160 words/min), once every %d s, given as 48 kHz stereo\n",
              std::string(sentence).c_str(), unit_seconds);

  for (const std::string& size : options.sizes) {
    const auto& shape = *std::find_if(bench::catalogue_shapes().begin(), bench::catalogue_shapes().end(),
                                      [&](const auto& s) { return s.size == size; });
    const models::ModelInfo& info = catalogue_entry(size);
    const bench::Dictation dictation{prompt, std::string(sentence), longest_speech / unit_seconds, unit_seconds};
    const bench::MadeModel made = bench::speech_model(shape, info.size, dictation, vocabulary_model,
                                                      deps_cache() / "speech-bench");
    std::printf("\n== %s: %s, %llu bytes (%d layers, width %d, %d heads, %d mel filters, vocabulary %d), random "
                "q5_0 weights, %s; last %llu vocabulary words dropped to fit the catalogue size; load %s\n",
                size.c_str(), std::string(info.file_name).c_str(), static_cast<unsigned long long>(info.size),
                shape.n_layer, shape.n_state, shape.n_head, shape.n_mels, shape.n_vocab,
                made.cached ? "from the cache" : fmt::format("made in {:.1f} s", made.seconds).c_str(),
                static_cast<unsigned long long>(made.vocabulary_trim), load_average().c_str());
    std::fflush(stdout);

    const fs::path data = work / size;
    const fs::path models_dir = data / "models";
    fs::create_directories(models_dir);
    fs::create_symlink(made.file, models_dir / info.file_name);
    fs::copy_file(vad_fixture, models_dir / models::VAD_MODEL.file_name);

    auto state = std::make_shared<AppState>();
    state->app = shell::headless_app(build_context());
    state->models_dir = models_dir;
    state->settings_path = data / "settings.json";
    state->history_path = data / "history.json";
    state->history.path = state->history_path;
    state->stats_path = data / "stats.json";
    state->settings.model = speech_model_of(size);
    state->settings.formatter = FormatterKind::rules;
    state->settings.language = Language::no;
    state->settings.paste_enabled = false;
    state->settings.use_gpu = options.gpu;
    state->app.manage<AppState>(state);
    StatusWatch watch(state->app);

    // Start-up.
    const fs::path model_file = models_dir / info.file_name;
    const fs::path vad_file = models_dir / models::VAD_MODEL.file_name;
    if (options.startup_reps > 0) {
      Figures ours, library;
      for (int r = 0; r < options.startup_reps; ++r) {
        {
          const auto t0 = clock_type::now();
          Bare bare(model_file, vad_file, options.gpu);
          library.add(ms_since(t0));
        }
        {
          std::unique_lock lock(state->transcriber_lock);
          state->transcriber.reset();
        }
        watch.clear();
        const auto t0 = clock_type::now();
        start_setup(state);
        ours.add(std::chrono::duration<double, std::milli>(watch.wait_for("idle") - t0).count());
        wait_for_setup_end(*state);
      }
      std::printf("start-up   start → idle  min %7.0f ms  median %7.0f ms | whisper's own load  min %7.0f ms  "
                  "median %7.0f ms | overhead %+5.0f ms | load %s\n",
                  ours.min(), ours.median(), library.min(), library.median(), ours.min() - library.min(),
                  load_average().c_str());
    } else {
      watch.clear();
      start_setup(state);
      watch.wait_for("idle");
      wait_for_setup_end(*state);
    }
    std::fflush(stdout);

    const std::shared_ptr<speech::Transcriber> with_detector = [&] {
      std::shared_lock lock(state->transcriber_lock);
      return state->transcriber;
    }();
    std::shared_ptr<speech::Transcriber> without_detector;
    Bare bare(model_file, vad_file, options.gpu);
    if (const auto* loaded = dynamic_cast<const speech::WhisperTranscriber*>(with_detector.get())) {
      const auto& device = loaded->device();
      std::printf("speech model on %s%s\n", device.on_gpu() ? device.name.c_str() : "the processor",
                  device.fallback ? fmt::format(" ({})", *device.fallback).c_str() : "");
    }

    for (bool detect : options.detector) {
      if (!detect && !without_detector) {
        auto t = speech::WhisperTranscriber::create(model_file, options.gpu, std::nullopt);
        if (!t) throw std::runtime_error(fmt::format("{:#}", t.error()));
        without_detector = *t;
      }
      const auto timed = std::make_shared<TimedTranscriber>(detect ? with_detector : without_detector);
      {
        std::unique_lock lock(state->transcriber_lock);
        state->transcriber = timed;
      }
      for (int seconds : options.speech) {
        const audio::Recording recording = recording_of(unit, seconds);
        const std::vector<float> samples16k = audio::resample_to_16k(recording);
        Figures ours, library, transcribing, outside, before, after;
        Inference inference;
        std::string raw;
        for (int r = 0; r < options.reps; ++r) {
          // Turn about, so that a busy spell of the machine does not fall on one side only.
          auto run_ours = [&] {
            const Dictated d = dictate(state, *timed, watch, recording);
            ours.add(d.release_to_paste);
            transcribing.add(d.transcribe_ms);
            outside.add(d.release_to_paste - d.transcribe_ms);
            before.add(d.before_ms);
            after.add(d.after_ms);
            raw = d.raw;
          };
          auto run_library = [&] {
            inference = bare_inference(bare, samples16k, detect, prompt.c_str());
            library.add(inference.ms);
          };
          if (r % 2) {
            run_library();
            run_ours();
          } else {
            run_ours();
            run_library();
          }
        }
        const int units = seconds / unit_seconds;
        const bool as_spoken = raw == expected_text(seconds);
        std::printf("dictation  %2d s  detector %-3s  release → paste  min %7.0f ms  median %7.0f ms | whisper  min "
                    "%7.0f ms  median %7.0f ms | overhead %+5.0f ms (outside the transcriber %5.1f ms: %.1f before "
                    "the call, %.1f after) | %d text tokens%s | load %s\n",
                    seconds, detect ? "on" : "off", ours.min(), ours.median(), library.min(), library.median(),
                    ours.min() - library.min(), outside.min(), before.min(), after.min(), inference.text_tokens,
                    as_spoken ? fmt::format(", the {}× sentence", units).c_str() : ", NOT the spoken text",
                    load_average().c_str());
        if (!as_spoken) std::printf("           recognised: \"%s\"\n", raw.c_str());
        std::fflush(stdout);
      }
    }
    {
      std::unique_lock lock(state->transcriber_lock);
      state->transcriber.reset();
    }
  }
  std::printf("\nbench_latency took %.0f s; load %s\n", ms_since(bench_started) / 1000, load_average().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  // Log lines would interleave with the table; the library's own go the same way.
  log::set_filter("error");
  speech::route_library_log();
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  try {
    run(parse(argc, argv));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_latency: %s\n", e.what());
    return 1;
  }
  return 0;
}
