/*
 * Finds stretches of speech with the library's voice-activity model and cuts them out of the audio
 * for the recogniser. SpeechDetector::load opens the model on one processor thread. find copies
 * the library's segment list into SpeechSegment values in centiseconds. join_speech turns those
 * back into sample offsets and splices the pieces together with short silences, using the overlap
 * from speech_detection_params.
 */
#include "whisper/speech_detection.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "whisper/model_file.hpp"

namespace murla::speech {

namespace {

constexpr int sample_rate = WHISPER_SAMPLE_RATE;

// The library's own rounding between centiseconds and samples.
int cs_to_samples(double cs) { return static_cast<int>((cs / 100.0) * sample_rate + 0.5); }

}  // namespace

whisper_vad_params speech_detection_params() {
  whisper_vad_params params = whisper_vad_default_params();
  params.threshold = 0.3f;
  params.min_speech_duration_ms = 200;
  params.min_silence_duration_ms = 100;
  params.max_speech_duration_s = std::numeric_limits<float>::max();
  params.speech_pad_ms = 200;
  params.samples_overlap = 0.1f;
  return params;
}

std::vector<float> join_speech(std::span<const float> samples, std::span<const SpeechSegment> segments,
                               float overlap_seconds) {
  std::vector<float> out;
  if (samples.empty()) return out;
  const int n_samples = static_cast<int>(samples.size());
  // At WHISPER_SAMPLE_RATE 16000, an overlap of 0.1 s is 1600 samples, and the gap between pieces
  // is also 1600 zeros.
  const int overlap = static_cast<int>(overlap_seconds * sample_rate);
  const int silence = static_cast<int>(0.1 * sample_rate);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const bool last = i + 1 == segments.size();
    // Both ends are clamped to the last sample index. For example, end_cs 250.0 on 32000 samples
    // gives 40000, which is cut to 31999.
    const int start = std::min(cs_to_samples(segments[i].start_cs), n_samples - 1);
    int end = std::min(cs_to_samples(segments[i].end_cs), n_samples - 1);
    if (!last) end = std::min(end + overlap, n_samples - 1);
    // A segment that is empty after clamping adds neither samples nor the silence after it.
    if (end <= start) continue;
    out.insert(out.end(), samples.begin() + start, samples.begin() + end);
    if (!last) out.insert(out.end(), static_cast<std::size_t>(silence), 0.0f);
  }
  return out;
}

std::unique_ptr<SpeechDetector> SpeechDetector::load(const std::string& path_utf8) {
  auto file = ModelFile::open(path_utf8);
  if (!file) return nullptr;
  whisper_vad_context_params params = whisper_vad_default_context_params();
  // One thread: detection on a few seconds takes tens of milliseconds, and more threads only
  // add start-up cost.
  params.n_threads = 1;
  params.use_gpu = false;
  whisper_vad_context* context = whisper_vad_init_with_params(file->loader(), params);
  if (!context) return nullptr;
  return std::unique_ptr<SpeechDetector>(new SpeechDetector(context));
}

SpeechDetector::~SpeechDetector() { whisper_vad_free(context_); }

std::optional<std::vector<SpeechSegment>> SpeechDetector::find(std::span<const float> samples,
                                                               const whisper_vad_params& params) {
  whisper_vad_segments* found =
      whisper_vad_segments_from_samples(context_, params, samples.data(), static_cast<int>(samples.size()));
  // Null means the detection itself failed, which is kept apart from an empty list of segments.
  if (!found) return std::nullopt;
  std::vector<SpeechSegment> segments;
  const int n = whisper_vad_segments_n_segments(found);
  segments.reserve(static_cast<std::size_t>(std::max(n, 0)));
  for (int i = 0; i < n; ++i)
    segments.push_back({whisper_vad_segments_get_segment_t0(found, i), whisper_vad_segments_get_segment_t1(found, i)});
  // The library's list is freed once its times have been copied out.
  whisper_vad_free_segments(found);
  return segments;
}

}  // namespace murla::speech
