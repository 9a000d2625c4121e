// The whisper transcriber against the real library, on the fixture models: a test model without
// weights (its text means nothing) and the real Silero voice-activity model.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "murla/core/log.hpp"
#include "murla/core/text/unicode.hpp"
#include "murla/engine/whisper_transcriber.hpp"
#include "pcm_wav.hpp"
#include "whisper/speech_detection.hpp"

namespace murla::speech {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

const fs::path fixtures = fs::path(MURLA_FIXTURES) / "whisper";
const fs::path model = fixtures / "for-tests-ggml-tiny.bin";
const fs::path vad_model = fixtures / "for-tests-silero-v6.2.0-ggml.bin";
const fs::path jfk = fixtures / "jfk.wav";

// Skips rather than fails the test when a fixture file is absent; it expands to a bare if, so use
// it only as a whole statement.
#define REQUIRE_FIXTURE(path) \
  if (!fs::exists(path)) GTEST_SKIP() << "fixture missing: " << (path)

// A folder under the system temp folder, named with a random number, that is removed with all its
// contents when the object goes; the error_code overload keeps a failed removal from throwing in
// the destructor.
struct TempDir {
  fs::path path;
  TempDir() {
    path = fs::temp_directory_path() / fmt::format("murla-whisper-{}", std::random_device{}());
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Builds a transcriber on the weightless test model; the default voice-activity model is the
// Silero fixture, and std::nullopt turns detection off. A failed create records a non-fatal
// failure and gives nullptr, so each caller asserts on the pointer.
std::shared_ptr<WhisperTranscriber> load(const std::optional<fs::path>& vad = vad_model) {
  auto t = WhisperTranscriber::create(model, false, vad);
  EXPECT_TRUE(t.has_value()) << fmt::format("{:#}", t.error());
  return t ? *t : nullptr;
}

TEST(WhisperTranscriber, TranscribesOnlyTheDetectedSpeech) {
  REQUIRE_FIXTURE(model);
  REQUIRE_FIXTURE(vad_model);
  REQUIRE_FIXTURE(jfk);
  const auto speech = test_support::read_pcm16_wav(jfk);
  // 176,000 samples are the 11 s of speech at 16 kHz, the same rate that makes 48,000 samples the
  // 3 s pads.
  ASSERT_EQ(speech.size(), 176'000u);

  // 3 s of silence on either side of the 11 s of speech.
  std::vector<float> samples(48'000, 0.0f);
  samples.insert(samples.end(), speech.begin(), speech.end());
  samples.insert(samples.end(), 48'000, 0.0f);

  auto transcriber = load();
  ASSERT_TRUE(transcriber);
  ASSERT_TRUE(transcriber->detects_speech());
  const auto transcript = transcriber->transcribe(samples, Language::en, {});
  ASSERT_TRUE(transcript.has_value()) << fmt::format("{:#}", transcript.error());

  // The same detection run on its own finds the speech inside the silence...
  auto detector = SpeechDetector::load(vad_model.string());
  ASSERT_TRUE(detector);
  const auto segments = detector->find(samples, speech_detection_params());
  ASSERT_TRUE(segments.has_value());
  ASSERT_FALSE(segments->empty());
  // Segment times are in centiseconds: the speech starts after 3 s (300 cs) and ends near 14 s
  // (1,400 cs), and the bounds leave room for the detector's own margins.
  EXPECT_GE(segments->front().start_cs, 290.0f);
  EXPECT_LE(segments->front().start_cs, 350.0f);
  EXPECT_GE(segments->back().end_cs, 1'300.0f);
  EXPECT_LE(segments->back().end_cs, 1'430.0f);

  // ...and exactly that speech went to recognition, not the 6 s of silence.
  const auto activity = transcriber->activity();
  EXPECT_EQ(activity.recognitions, 1u);
  EXPECT_EQ(activity.last_speech_segments, segments->size());
  // The recognised count matches joining the detected segments with the detection's own overlap,
  // which shows recognition got the joined speech and nothing else.
  EXPECT_EQ(activity.last_recognised_samples,
            join_speech(samples, *segments, speech_detection_params().samples_overlap).size());
  // At most one second of 16 kHz samples beyond the speech itself may reach recognition; the 6 s
  // of padding would break this bound.
  EXPECT_LT(activity.last_recognised_samples, speech.size() + 16'000);
}

TEST(WhisperTranscriber, SilenceGivesEmptyTextWithoutRecognition) {
  REQUIRE_FIXTURE(model);
  REQUIRE_FIXTURE(vad_model);
  auto transcriber = load();
  ASSERT_TRUE(transcriber);
  // Two seconds of zeros at 16 kHz, in which detection finds no segment.
  const std::vector<float> silence(32'000, 0.0f);
  const auto transcript = transcriber->transcribe(silence, Language::no, {});
  ASSERT_TRUE(transcript.has_value()) << fmt::format("{:#}", transcript.error());
  EXPECT_EQ(transcript->text, "");
  EXPECT_EQ(transcriber->activity().recognitions, 0u);
  EXPECT_EQ(transcriber->activity().last_speech_segments, 0u);
}

TEST(WhisperTranscriber, WithoutDetectionShortInputIsPadded) {
  REQUIRE_FIXTURE(model);
  auto transcriber = load(std::nullopt);
  ASSERT_TRUE(transcriber);
  EXPECT_FALSE(transcriber->detects_speech());
  const std::vector<float> half_second(8'000, 0.0f);
  // A vocabulary term with a NUL neither fails nor crashes the call.
  const std::vector<std::string> vocabulary = {"mikro\0tjeneste"s, "\0"s};
  const auto transcript = transcriber->transcribe(half_second, Language::nn, vocabulary);
  ASSERT_TRUE(transcript.has_value()) << fmt::format("{:#}", transcript.error());
  EXPECT_EQ(transcriber->activity().recognitions, 1u);
  // Without detection, the 8,000 samples (0.5 s) reach recognition as 19,200 (1.2 s at 16 kHz); an
  // empty last_speech_segments marks that no detection ran.
  EXPECT_EQ(transcriber->activity().last_recognised_samples, 19'200u);
  EXPECT_FALSE(transcriber->activity().last_speech_segments.has_value());
}

TEST(WhisperTranscriber, UnloadableVoiceActivityModelFailsTheCall) {
  REQUIRE_FIXTURE(model);
  // A voice-activity path that does not exist still gives a transcriber; the failure only shows on
  // transcribe, with the library's text, and no recognition is counted.
  auto transcriber = load(fixtures / "no-such-vad-model.bin");
  ASSERT_TRUE(transcriber);
  const std::vector<float> silence(32'000, 0.0f);
  const auto transcript = transcriber->transcribe(silence, Language::no, {});
  ASSERT_FALSE(transcript.has_value());
  EXPECT_EQ(fmt::format("{:#}", transcript.error()),
            "whisper_full feilet: Failed to calculate the spectrogram for some reason.");
  EXPECT_EQ(transcriber->activity().recognitions, 0u);
}

TEST(WhisperTranscriber, TwoThreadsShareOneTranscriber) {
  REQUIRE_FIXTURE(model);
  REQUIRE_FIXTURE(vad_model);
  REQUIRE_FIXTURE(jfk);
  auto transcriber = load();
  ASSERT_TRUE(transcriber);
  const auto speech = test_support::read_pcm16_wav(jfk);
  Result<Transcript> results[2];
  {
    // Both jthreads join when the block ends, so both results are filled in before the loop below
    // reads them.
    std::jthread a([&] { results[0] = transcriber->transcribe(speech, Language::no, {}); });
    std::jthread b([&] { results[1] = transcriber->transcribe(speech, Language::en, {}); });
  }
  for (const auto& r : results) EXPECT_TRUE(r.has_value()) << fmt::format("{:#}", r.error());
  // Two concurrent calls on one transcriber must both be counted.
  EXPECT_EQ(transcriber->activity().recognitions, 2u);
}

TEST(WhisperTranscriber, LoadsFromAFolderWithNonAsciiLetters) {
  REQUIRE_FIXTURE(model);
  REQUIRE_FIXTURE(vad_model);
  TempDir dir;
  // Non-ASCII letters and a blank sit in both the folder and the file names, so the path must
  // reach the library intact.
  const fs::path folder = dir.path / "Bjørn" / "Målføre modeller";
  fs::create_directories(folder);
  fs::copy_file(model, folder / "ggml-små.bin");
  fs::copy_file(vad_model, folder / "ggml-silero-v5.1.2.bin");
  auto transcriber = WhisperTranscriber::create(folder / "ggml-små.bin", true, folder / "ggml-silero-v5.1.2.bin");
  ASSERT_TRUE(transcriber.has_value()) << fmt::format("{:#}", transcriber.error());
  const auto transcript = (*transcriber)->transcribe(std::vector<float>(16'000, 0.0f), Language::no, {});
  EXPECT_TRUE(transcript.has_value());
}

TEST(WhisperTranscriber, ConstructionErrors) {
  TempDir dir;
  const fs::path garbage = dir.path / "garbage.bin";
  {
    std::ofstream out(garbage, std::ios::binary);
    std::mt19937 rng(7);
    // The fixed seed gives the same 4,096 bytes on every run.
    for (int i = 0; i < 4096; ++i) out.put(static_cast<char>(rng()));
  }
  const std::string missing = (dir.path / "missing.bin").string();
  // The NUL follows the folder path, the slash and the "a", so for a 20-character folder path it
  // sits at index 22, which is the index the expected text gives.
  const std::string with_nul = (dir.path).string() + "/a\0b.bin"s;
  struct Case {
    fs::path path;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {missing, "klarte ikke å laste " + missing + ": Failed to create a new whisper context."},
      {garbage, "klarte ikke å laste " + garbage.string() + ": Failed to create a new whisper context."},
      {with_nul, "klarte ikke å laste " + with_nul + ": A null byte was detected in a user-provided string. Index: " +
                     std::to_string(dir.path.string().size() + 2)},
#ifdef _WIN32
      // Windows paths are UTF-16; an unpaired surrogate is what no UTF-8 text can name.
      {dir.path / std::wstring(L"model-\xD800.bin"), "modellstien er ikke gyldig UTF-8"},
#else
      {dir.path / "model-\xff.bin", "modellstien er ikke gyldig UTF-8"},
#endif
  };
  for (const auto& c : cases) {
    const auto t = WhisperTranscriber::create(c.path, false, std::nullopt);
    // ASSERT stops the loop at the first path that loads, so later cases are not run.
    ASSERT_FALSE(t.has_value()) << c.path;
    EXPECT_EQ(fmt::format("{:#}", t.error()), c.expected);
  }
}

TEST(WhisperTranscriber, LibraryLogLinesKeepTheirLevel) {
  REQUIRE_FIXTURE(model);
  // The capture is made before load, so the library's lines from loading the model are among those
  // it holds.
  log::Capture capture;
  auto transcriber = load(std::nullopt);
  ASSERT_TRUE(transcriber);
  // The test model has no weights; the library warns about it on a line of its own.
  bool warned = false;
  for (const auto& line : capture.lines()) {
    if (line.target == "whisper_cpp" && line.message.find("assuming empty model for testing") != std::string::npos) {
      EXPECT_EQ(line.level, spdlog::level::warn);
      // The warning keeps no leading or trailing whitespace, such as a line end, once passed into
      // the program's log.
      EXPECT_EQ(line.message, text::trim(line.message));
      warned = true;
    }
  }
  EXPECT_TRUE(warned);
}

}  // namespace
}  // namespace murla::speech
