#pragma once
// The whisper.cpp transcriber: one loaded model, one decoding state reused by every call, and
// voice-activity detection so only speech reaches the recogniser.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "murla/core/error.hpp"
#include "murla/core/language.hpp"
#include "murla/engine/transcriber.hpp"

struct whisper_context;

namespace murla::speech {

// Shorter input is padded with silence up to this many samples (1.2 s).
inline constexpr std::size_t MIN_TRANSCRIBE_SAMPLES = 19'200;

// Subtitle credits the recogniser tends to invent on silence and noise.
inline constexpr std::array<std::string_view, 9> HALLUCINATION_PHRASES = {
    "teksting av", "tekstet av", "teksting:", "tekst:", "undertekst",
    "kolmar tavesh", "takk for at du så på", "ai-media", "norsk tekst"};
// Longer segments are real speech that happens to contain such a phrase.
inline constexpr std::size_t HALLUCINATION_MAX_CHARS = 60;

// True when a trimmed segment text is to be dropped.
bool is_hallucination(std::string_view segment);

// The whisper language code: "no", "nn" or "en".
std::string_view language_code(Language language);

// The language's initial prompt, with " Ord: a, b." for the vocabulary terms. NUL characters
// cannot be handed to the library, so they are dropped from the terms; a term of nothing but
// NULs is left out.
std::string initial_prompt(Language language, std::span<const std::string> vocabulary);

// Where a loaded speech model runs.
struct SpeechDevice {
  std::string name;                     // the graphics card's description; empty on the processor
  std::optional<std::string> fallback;  // why the processor, when the graphics card was asked for
  bool on_gpu() const { return !name.empty(); }
};

class WhisperTranscriber final : public Transcriber {
public:
  // Loads the model and the voice-activity model when a path is given. With `use_gpu` the
  // model goes to the first graphics card of the Vulkan backend; where there is no backend,
  // no card, or one that cannot be started or take the model, it loads on the processor and
  // device() says why.
  static Result<std::shared_ptr<WhisperTranscriber>> create(
      const std::filesystem::path& model_path, bool use_gpu,
      const std::optional<std::filesystem::path>& vad_model_path);

  ~WhisperTranscriber() override;
  WhisperTranscriber(const WhisperTranscriber&) = delete;
  WhisperTranscriber& operator=(const WhisperTranscriber&) = delete;

  Result<Transcript> transcribe(std::span<const float> samples, Language language,
                                std::span<const std::string> vocabulary) const override;

  // What the recogniser was given, for tests and diagnostics.
  struct Activity {
    std::uint64_t recognitions = 0;          // calls that reached the recogniser
    std::size_t last_recognised_samples = 0; // samples passed in the latest of them
    std::optional<std::size_t> last_speech_segments;  // found by the latest detection
  };
  Activity activity() const;
  bool detects_speech() const { return vad_model_path_.has_value(); }
  const SpeechDevice& device() const { return device_; }

private:
  struct Impl;
  WhisperTranscriber(std::shared_ptr<whisper_context> context, std::unique_ptr<Impl> impl,
                     std::optional<std::string> vad_model_path);

  std::optional<std::string> vad_model_path_;  // UTF-8, set only when usable
  SpeechDevice device_;
  std::shared_ptr<whisper_context> context_;
  mutable std::mutex mutex_;  // guards *impl_: the decoding state and the detector
  std::unique_ptr<Impl> impl_;
};

}  // namespace murla::speech
