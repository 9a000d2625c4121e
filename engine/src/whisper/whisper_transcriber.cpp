/*
 * Runs speech recognition with whisper.cpp, one call at a time under the transcriber's mutex.
 * create loads the model on the chosen device, falls back to the processor, and gives the model
 * its own decoding state. When the voice-activity path is usable, create also loads a detector.
 * transcribe pads the audio, optionally keeps only the detected speech, decodes it and joins the
 * segment texts, recording counts in Activity. Impl shares the context so it can free the state
 * before the model goes.
 */
#include "murla/engine/whisper_transcriber.hpp"

#include <chrono>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <whisper.h>

#include "murla/core/log.hpp"
#include "whisper/library_log.hpp"
#include "whisper/model_file.hpp"
#include "whisper/recognition.hpp"
#include "whisper/segment_text.hpp"
#include "whisper/speech_detection.hpp"
#include "whisper/speech_device.hpp"

namespace murla::speech {

namespace {

constexpr const char* log_target = "murla_engine::whisper";

// A usable voice-activity path: valid Unicode and no NUL, since it is handed on as C text.
std::optional<std::string> usable_vad_path(const std::optional<std::filesystem::path>& path) {
  // No path means speech detection is off, and no warning is logged.
  if (!path) return std::nullopt;
  auto utf8 = path_to_utf8(*path);
  // A NUL inside the path would cut it short when it is passed on as C text.
  if (!utf8 || utf8->find('\0') != std::string::npos) {
    log::get(log_target)->warn("the voice-activity model path is not usable text; speech detection is off");
    return std::nullopt;
  }
  return utf8;
}

// What the detector found, for following a dictation at debug level.
void log_speech_found(std::span<const SpeechSegment> segments, std::size_t samples) {
  auto logger = log::get(log_target);
  // The segment list is formatted only when debug lines would actually be written.
  if (!logger->should_log(spdlog::level::debug)) return;
  double speech = 0;
  std::string found;
  for (const auto& s : segments) {
    // For example, a segment from 120.0 to 245.0 cs adds 1.25 s and prints as "1.20-2.45 s".
    speech += (s.end_cs - s.start_cs) / 100.0;
    found += fmt::format("{}{:.2f}-{:.2f} s", found.empty() ? ": " : ", ", s.start_cs / 100.0, s.end_cs / 100.0);
  }
  // samples is the unpadded count, so the total shown is the recording's length without the
  // padding.
  logger->debug("speech detection: {} segments, {:.2f} s of speech in {:.2f} s{}", segments.size(), speech,
                static_cast<double>(samples) / WHISPER_SAMPLE_RATE, found);
}

}  // namespace

// The decoding state with its own handle on the context, and the detector; both are used only
// under the transcriber's mutex.
struct WhisperTranscriber::Impl {
  std::shared_ptr<whisper_context> context;
  whisper_state* state = nullptr;
  std::unique_ptr<SpeechDetector> detector;
  Activity activity;

  ~Impl() {
    // Members are destroyed after this body runs, so `context` lets go of the model last.
    detector.reset();
    whisper_free_state(state);  // before `context` lets go of the model
  }
};

WhisperTranscriber::WhisperTranscriber(std::shared_ptr<whisper_context> context, std::unique_ptr<Impl> impl,
                                       std::optional<std::string> vad_model_path)
    : vad_model_path_(std::move(vad_model_path)), context_(std::move(context)), impl_(std::move(impl)) {}

WhisperTranscriber::~WhisperTranscriber() = default;

Result<std::shared_ptr<WhisperTranscriber>> WhisperTranscriber::create(
    const std::filesystem::path& model_path, bool use_gpu, const std::optional<std::filesystem::path>& vad_model_path) {
  route_library_log();

  const auto path = path_to_utf8(model_path);
  if (!path) return std::unexpected(Error("modellstien er ikke gyldig UTF-8"));
  const std::string load_context = fmt::format("klarte ikke å laste {}", *path);
  // The error reports the byte index of the first NUL.
  if (const auto nul = path->find('\0'); nul != std::string::npos)
    return std::unexpected(Error(
        load_context, Error(fmt::format("A null byte was detected in a user-provided string. Index: {}", nul))));

  SpeechDevice device = choose_speech_device(use_gpu);
  // Each attempt opens the model file anew, and a file that cannot be opened gives null just like
  // a failed load.
  auto load = [&](bool on_gpu) -> whisper_context* {
    auto file = ModelFile::open(*path);
    return file ? whisper_init_with_params_no_state(file->loader(), model_params(on_gpu)) : nullptr;
  };
  auto impl = std::make_unique<Impl>();
  std::shared_ptr<whisper_context> context;
  if (device.on_gpu()) {
    // A card that cannot take the model (its memory, a driver fault) leaves the processor.
    if (whisper_context* raw = load(true)) {
      // The context is owned from here on, so resetting it below frees the context as well.
      context.reset(raw, &whisper_free);
      impl->state = whisper_init_state(raw);
      // Without a state the GPU context is dropped, and the processor path below runs instead.
      if (!impl->state) context.reset();
    }
    // From here the device record says processor, with this reason for the log line.
    if (!context) device = {{}, fmt::format("the speech model could not be loaded on {}", device.name)};
  }
  if (!context) {
    whisper_context* raw = load(false);
    if (!raw) return std::unexpected(Error(load_context, Error("Failed to create a new whisper context.")));
    context.reset(raw, &whisper_free);
    impl->state = whisper_init_state(raw);
    if (!impl->state)
      return std::unexpected(
          Error("klarte ikke å lage whisper-state", Error("Failed to create a new whisper context.")));
  }
  // Impl's own handle keeps the model alive while Impl's destructor frees the state.
  impl->context = context;
  log_speech_device(device);

  auto vad_path = usable_vad_path(vad_model_path);
  // A detector that fails to load only brings a warning. The path is still kept, so transcribe
  // tries the load again and fails the call if it still cannot load.
  if (vad_path) {
    impl->detector = SpeechDetector::load(*vad_path);
    if (!impl->detector) log::get(log_target)->warn("could not load the voice-activity model {}", *vad_path);
  }
  auto transcriber = std::shared_ptr<WhisperTranscriber>(
      new WhisperTranscriber(std::move(context), std::move(impl), std::move(vad_path)));
  transcriber->device_ = std::move(device);
  return transcriber;
}

Result<Transcript> WhisperTranscriber::transcribe(std::span<const float> samples, Language language,
                                                  std::span<const std::string> vocabulary) const {
  const auto started = std::chrono::steady_clock::now();
  // Recognition works on a copy, and a short recording gets trailing zeros up to
  // MIN_TRANSCRIBE_SAMPLES.
  const std::vector<float> padded = pad_samples(samples);
  const std::string prompt = initial_prompt(language, vocabulary);
  const std::string code(language_code(language));
  // prompt and code must outlive params, which holds because all three live until this call
  // returns.
  const whisper_full_params params = recognition_params(prompt.c_str(), code.c_str());
  const whisper_vad_params detection = speech_detection_params();

  auto finish = [&](std::string text) {
    const auto elapsed = std::chrono::steady_clock::now() - started;
    return Transcript{std::move(text),
                      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count())};
  };
  auto failed = [](int rc) { return std::unexpected(Error("whisper_full feilet", whisper_error(rc))); };

  // Everything after this point uses the shared state and the detector, so transcriptions run one
  // at a time.
  std::lock_guard lock(mutex_);
  Impl& s = *impl_;
  std::span<const float> input = padded;
  std::vector<float> speech;
  if (vad_model_path_) {
    // A model that could not be loaded earlier is tried again, as the library would.
    if (!s.detector) s.detector = SpeechDetector::load(*vad_model_path_);
    // When detection is on but fails, the whole transcription fails rather than recognising the
    // unfiltered audio.
    if (!s.detector) return failed(-1);
    const auto segments = s.detector->find(padded, detection);
    if (!segments) return failed(-1);
    s.activity.last_speech_segments = segments->size();
    log_speech_found(*segments, samples.size());
    // The pieces overlap by the amount the detection settings name, 0.1 s in
    // speech_detection_params.
    speech = join_speech(padded, *segments, detection.samples_overlap);
    // When no speech is found, the result is an empty transcript with its elapsed time. The
    // recogniser is not run, and the call is not counted in recognitions.
    if (speech.empty()) return finish({});
    input = speech;
  }

  ++s.activity.recognitions;
  // This records what the recogniser received: the joined speech when detection is on, otherwise
  // the padded audio.
  s.activity.last_recognised_samples = input.size();
  const int rc = whisper_full_with_state(s.context.get(), s.state, params, input.data(), static_cast<int>(input.size()));
  if (rc != 0) return failed(rc);

  const int n = whisper_full_n_segments_from_state(s.state);
  std::vector<std::string> texts;
  texts.reserve(static_cast<std::size_t>(std::max(n, 0)));
  for (int i = 0; i < n; ++i) {
    const char* text = whisper_full_get_segment_text_from_state(s.state, i);
    // A null segment text fails the whole call, and the texts gathered so far are discarded.
    if (!text) return std::unexpected(Error("Whisper returned a null pointer."));
    texts.push_back(decode_segment_text(text));
  }
  return finish(join_segments(texts));
}

WhisperTranscriber::Activity WhisperTranscriber::activity() const {
  // The Activity record is copied under the lock, so a reader never sees one that is half updated.
  std::lock_guard lock(mutex_);
  return impl_->activity;
}

}  // namespace murla::speech
