#pragma once
// Voice-activity detection with the library's Silero model. whisper_full_with_state ignores the
// parameters' detection switch (only whisper_full, on the context's own state, applies it), so
// the transcriber finds the speech itself and hands only that to the recogniser.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <whisper.h>

namespace murla::speech {

// One stretch of speech, in centiseconds of the input, as the library reports it.
struct SpeechSegment {
  float start_cs = 0;
  float end_cs = 0;
};

// The detection settings the transcriber uses.
whisper_vad_params speech_detection_params();

// The speech of `samples` joined the way whisper_full joins it: each segment (all but the last
// extended by `overlap_seconds`) followed by 0.1 s of silence, except after the last one.
std::vector<float> join_speech(std::span<const float> samples, std::span<const SpeechSegment> segments,
                               float overlap_seconds);

// A loaded voice-activity model. Not safe for concurrent use: it keeps the network's state.
class SpeechDetector {
public:
  // Null when the file cannot be opened or is no voice-activity model (the library logs why).
  static std::unique_ptr<SpeechDetector> load(const std::string& path_utf8);
  ~SpeechDetector();
  SpeechDetector(const SpeechDetector&) = delete;
  SpeechDetector& operator=(const SpeechDetector&) = delete;

  // The speech segments, or nothing when the detection itself failed.
  std::optional<std::vector<SpeechSegment>> find(std::span<const float> samples,
                                                 const whisper_vad_params& params);

private:
  explicit SpeechDetector(whisper_vad_context* context) : context_(context) {}
  whisper_vad_context* context_;
};

}  // namespace murla::speech
