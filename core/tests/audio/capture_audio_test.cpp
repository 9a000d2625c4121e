// Capture through a real PulseAudio: scripts/test.sh starts a private server whose default source
// "mic" is the monitor of the null sink "micfeed", so whatever is played into "micfeed" is what
// the microphone hears.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <optional>
#include <sstream>

#include <unistd.h>

#include "murla/core/audio/capture.hpp"
#include "murla/core/log.hpp"
#include "capture_support.hpp"

using namespace murla;
using namespace murla::audio;
using namespace murla::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Reads the command's whole standard output through a pipe, 4096 bytes at a time; if popen fails
// the result is empty, just as for a command that printed nothing.
std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// Output is discarded; only the exit status counts, and system returns 0 only when the shell
// command exited with 0.
bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// A set PULSE_SERVER alone does not show that a server answers, so pactl info must also succeed.
bool pulse_running() { return std::getenv("PULSE_SERVER") != nullptr && run("pactl info"); }

std::optional<SourceSpec> source_spec(const std::string& name) {
  return test::source_spec(output_of("pactl list short sources"), name);
}

// Counts non-empty lines of the source-output listing, one per stream recording from a source;
// tests compare it before and after to see a capture open and close.
std::size_t source_outputs() { return non_empty_lines(output_of("pactl list short source-outputs")); }

// A null source of the given sample spec as the server's default source while it lives.
class DefaultSource {
public:
  // pactl load-module prints the new module's index, kept with trailing newlines removed so
  // unload-module can use it; ok_ holds only if the load printed something and the default source
  // was switched.
  DefaultSource(const std::string& name, const std::string& format, int channels, int rate) {
    module_ = output_of("pactl load-module module-null-source source_name=" + name + " format=" + format +
                        " channels=" + std::to_string(channels) + " rate=" + std::to_string(rate));
    while (!module_.empty() && module_.back() == '\n') module_.pop_back();
    ok_ = !module_.empty() && run("pactl set-default-source " + name);
  }
  // Restores "mic" as default before unloading, so the server is back as the Capture fixture
  // expects even when loading failed.
  ~DefaultSource() {
    run("pactl set-default-source mic");
    if (!module_.empty()) run("pactl unload-module " + module_);
  }
  bool ok() const { return ok_; }

private:
  std::string module_;
  bool ok_ = false;
};

class Capture : public testing::Test {
protected:
  // Skips rather than fails when no server or no "mic" source exists; the process id in the
  // directory name keeps parallel test processes from sharing the WAV file.
  void SetUp() override {
    if (!pulse_running()) GTEST_SKIP() << "no PulseAudio to record from: scripts/test.sh starts a private one";
    auto spec = source_spec("mic");
    if (!spec) GTEST_SKIP() << "the sound server has no source \"mic\" fed by the sink \"micfeed\"";
    mic_ = *spec;
    dir_ = fs::temp_directory_path() / ("murla-capture-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // dir_ stays empty when SetUp skipped before setting it, so nothing is removed then.
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Plays `samples` into the microphone while the level is watched; returns the highest level
  // seen, once the sound has passed through the capture and the level is back at silence.
  float play(AudioThread& audio, const std::vector<std::int16_t>& samples) {
    // The WAV matches the source's own rate and channel count, so the samples can be compared
    // exactly with what is captured.
    const fs::path wav = dir_ / "tone.wav";
    write_wav_s16(wav, mic_.rate, mic_.channels, samples);
    bool played = false;
    const float peak =
        peak_level_while(*audio.level, [&] { played = run("paplay --device=micfeed " + wav.string()); });
    EXPECT_TRUE(played) << "paplay failed";
    // Waiting for the level to fall below 1e-3 makes sure the end of the tone reached the capture
    // before the caller stops it.
    EXPECT_TRUE(eventually([&] { return audio.level->load() < 1e-3f; })) << "the tone never ended";
    return peak;
  }

  // Whether `r` holds `sound` sample for sample, after the silence before it.
  static testing::AssertionResult holds_tone(const Recording& r, const std::vector<std::int16_t>& sound) {
    // The first nonzero sample marks where the tone starts; the silence before it may be any
    // length.
    auto first = std::find_if(r.samples.begin(), r.samples.end(), [](float x) { return x != 0.0f; });
    if (first == r.samples.end())
      return testing::AssertionFailure() << "nothing but silence in " << r.samples.size() << " samples";
    const auto at = static_cast<std::size_t>(first - r.samples.begin());
    // A tone running past the end means the recording stopped inside it.
    if (at + sound.size() > r.samples.size())
      return testing::AssertionFailure() << "the tone is cut off after " << r.samples.size() - at << " of "
                                         << sound.size() << " samples";
    std::size_t differing = 0;
    // Exact float comparison: an int16 value v must come back as v / 32768, e.g. 16384 as 0.5, so
    // any conversion or channel-order error shows as differing samples.
    for (std::size_t i = 0; i < sound.size(); ++i)
      differing += r.samples[at + i] != static_cast<float>(sound[i]) / 32768.0f;
    if (differing != 0) return testing::AssertionFailure() << differing << " samples of the tone differ";
    return testing::AssertionSuccess();
  }

  // Sample spec of the "mic" source, read in SetUp; the tone and the WAV are built from it.
  SourceSpec mic_;
  fs::path dir_;
};

}  // namespace

TEST_F(Capture, RecordsWhatIsPlayedIntoTheMicrophone) {
  AudioThread audio;
  // A default StartReply is the reply without an error.
  ASSERT_EQ(audio.handle.start(), StartReply{});
  const auto sound = tone(mic_);
  const float peak_level = play(audio, sound);
  Recording r = audio.handle.stop();

  EXPECT_EQ(audio.level->load(), 0.0f);
  // The tone is a cosine at half scale, whose RMS is 0.5/√2 ≈ 0.354, and the level follows the RMS
  // of the latest block.
  EXPECT_NEAR(peak_level, 0.5f / std::numbers::sqrt2_v<float>, 0.02f);
  EXPECT_EQ(r.sample_rate, mic_.rate);
  EXPECT_EQ(r.channels, mic_.channels);
  // Samples are interleaved, so their count must be a whole number of frames.
  ASSERT_EQ(r.samples.size() % r.channels, 0u);

  EXPECT_TRUE(holds_tone(r, sound));
  // Silence again after it.
  const auto first = std::find_if(r.samples.begin(), r.samples.end(), [](float x) { return x != 0.0f; });
  // Skips the tone from its first nonzero sample; std::min keeps the iterator within the recording
  // when the tone was cut off.
  EXPECT_TRUE(std::all_of(first + static_cast<std::ptrdiff_t>(std::min(sound.size(), r.samples.size())),
                          r.samples.end(), [](float x) { return std::abs(x) < 1e-3f; }));
}

// The second start replaces the first capture, so what stop returns holds only what came after it,
// which is silence.
TEST_F(Capture, StartWhileRecordingDropsTheOldCapture) {
  AudioThread audio;
  ASSERT_EQ(audio.handle.start(), StartReply{});
  play(audio, tone(mic_));
  ASSERT_EQ(audio.handle.start(), StartReply{});
  Recording r = audio.handle.stop();
  EXPECT_EQ(r.channels, mic_.channels);
  EXPECT_TRUE(std::all_of(r.samples.begin(), r.samples.end(), [](float x) { return std::abs(x) < 1e-3f; }))
      << "the tone of the first capture came through";
}

// Each case makes a null source of one format the default, so the second start opens a device in
// that format.
TEST_F(Capture, DeviceFormats) {
  struct Case {
    const char* pulse_format;
    int channels;
    int rate;
    const char* refused;  // the text of the Open error, when refused
  } cases[] = {
      {"float32le", 1, 48000, nullptr},
      {"s32le", 2, 22050, nullptr},
      {"s16le", 4, 8000, nullptr},
      {"u8", 2, 48000, "lydformatet U8 støttes ikke"},
      {"s24le", 1, 44100, "lydformatet I24 støttes ikke"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pulse_format);
    AudioThread audio;
    // A capture that runs already is dropped even when the new one is refused.
    ASSERT_EQ(audio.handle.start(), StartReply{});
    // Created after the first start, so the first capture runs on "mic" and the second start must
    // open format_probe.
    DefaultSource source("format_probe", c.pulse_format, c.channels, c.rate);
    ASSERT_TRUE(source.ok());
    StartReply reply = audio.handle.start();
    Recording r = audio.handle.stop();
    // A refused format gives an Open error whose message is the fixed prefix plus the reason, and
    // stop returns an empty recording because the earlier capture was dropped as well.
    if (c.refused) {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error(), AudioError::open(c.refused));
      EXPECT_EQ(reply.error().message(), std::string("Mikrofonen kunne ikke åpnes: ") + c.refused);
      EXPECT_TRUE(r.empty());
    } else {
      EXPECT_EQ(reply, StartReply{});
      EXPECT_EQ(r.channels, c.channels);
      EXPECT_EQ(r.sample_rate, static_cast<std::uint32_t>(c.rate));
    }
  }
}

TEST_F(Capture, StreamErrorIsLoggedAndTheCaptureKept) {
  log::Capture lines;
  AudioThread audio;
  ASSERT_EQ(audio.handle.start(), StartReply{});
  // What was recorded before the error must survive it.
  const auto sound = tone(mic_);
  play(audio, sound);
  // Suspending the source stops the stream under the running capture; the warning arrives
  // asynchronously, so it is polled for.
  ASSERT_TRUE(run("pactl suspend-source mic 1"));
  const bool logged = eventually([&] {
    return lines.contains(spdlog::level::warn, "murla_core::audio", "audio stream error: the capture device stopped");
  });
  // Resumed before the checks, so a failing assertion cannot leave "mic" suspended for the tests
  // that follow.
  run("pactl suspend-source mic 0");
  EXPECT_TRUE(logged);
  Recording r = audio.handle.stop();
  EXPECT_EQ(r.sample_rate, mic_.rate);
  EXPECT_EQ(r.channels, mic_.channels);
  EXPECT_TRUE(holds_tone(r, sound));
}

TEST_F(Capture, DroppingEveryHandleStopsTheCaptureAndEndsTheThread) {
  const std::size_t before = source_outputs();
  AudioThread audio;
  ASSERT_EQ(audio.handle.start(), StartReply{});
  // Exactly one more source output shows that start opened one stream.
  EXPECT_EQ(source_outputs(), before + 1);
  audio.end();  // returns only once the thread has ended
  // The server may list the stream a little after the thread ended, so the count is polled until
  // it is back.
  EXPECT_TRUE(eventually([&] { return source_outputs() == before; }));
}

// No sound server and no ALSA device: the default microphone cannot be found.
TEST(CaptureWithoutSoundServer, StartFindsNoMicrophone) {
  // An empty asound.conf and a PULSE_SERVER naming a socket that does not exist leave neither
  // PulseAudio nor ALSA a device to open.
  const fs::path dir = fs::temp_directory_path() / ("murla-nosound-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "asound.conf").close();
  struct Env {
    const char* name;
    std::string value;
    std::optional<std::string> saved;
  } env[] = {{"PULSE_SERVER", "unix:" + (dir / "no-such-socket").string(), {}},
             {"ALSA_CONFIG_PATH", (dir / "asound.conf").string(), {}}};
  // Previous values are saved so the environment can be put back for later tests in the same
  // process.
  for (auto& e : env) {
    if (const char* v = std::getenv(e.name)) e.saved = v;
    setenv(e.name, e.value.c_str(), 1);
  }
  AudioThread audio;
  EXPECT_EQ(audio.handle.start(), std::unexpected(AudioError::no_device()));
  EXPECT_TRUE(audio.handle.stop().empty());
  audio.end();
  // Variables that were unset before are unset again rather than left with the test's values.
  for (auto& e : env) e.saved ? setenv(e.name, e.saved->c_str(), 1) : unsetenv(e.name);
  fs::remove_all(dir);
}
