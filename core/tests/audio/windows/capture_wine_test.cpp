// Capture through Windows' shared-mode audio as Wine gives it, on the private PulseAudio of the
// test run: whatever is played into the sink "micfeed" is what the default microphone hears.
// Wine gives no handle on a Unix child, so host commands run under /bin/sh and leave their exit
// status in a file.

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "murla/core/audio/capture.hpp"
#include "murla/core/fs.hpp"
#include "murla/core/windows/utf16.hpp"
#include "../capture_support.hpp"

using namespace murla;
using namespace murla::audio;
using namespace murla::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The host's /tmp as Wine shows it.
const std::string kHostDir = fmt::format("/tmp/murla-wine-capture-{}", GetCurrentProcessId());
const fs::path kDir = fs::path("Z:" + kHostDir);

struct HostResult {
  bool ok = false;
  std::string output;
};

// Runs `script` with the host's /bin/sh and waits for it to end.
HostResult host_shell(const std::string& script) {
  static std::atomic<int> n{0};
  const std::string name = fmt::format("cmd{}", n++);
  const std::string out = kHostDir + "/" + name + ".out", status = kHostDir + "/" + name + ".status";
  // The status file appears whole: written aside, then renamed.
  std::ofstream(kDir / (name + ".sh"), std::ios::binary)
      << "(" << script << ") >" << out << " 2>&1\necho $? >" << status << ".tmp\nmv " << status << ".tmp " << status
      << "\n";
  std::wstring command_line = murla::windows::to_utf16(fmt::format("/bin/sh {}/{}.sh", kHostDir, name));
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &process))
    return {};
  if (process.hThread) CloseHandle(process.hThread);
  if (process.hProcess) CloseHandle(process.hProcess);
  const fs::path status_file = kDir / (name + ".status");
  if (!eventually([&] { return fs::exists(status_file); }, 20s)) return {};
  return {read_file(status_file).value_or("") == "0\n", read_file(kDir / (name + ".out")).value_or("")};
}

std::optional<SourceSpec> source_spec(const std::string& name) {
  return test::source_spec(host_shell("pactl list short sources").output, name);
}

std::size_t source_outputs() { return non_empty_lines(host_shell("pactl list short source-outputs").output); }

class WasapiCapture : public testing::Test {
protected:
  void SetUp() override {
    if (GetEnvironmentVariableW(L"PULSE_SERVER", nullptr, 0) == 0)
      GTEST_SKIP() << "no PulseAudio to record from: scripts/test.sh starts a private one";
    fs::create_directories(kDir);
    auto spec = source_spec("mic");
    if (!spec) GTEST_SKIP() << "the sound server has no source \"mic\" fed by the sink \"micfeed\"";
    mic_ = *spec;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(kDir, ec);
  }

  SourceSpec mic_;
};

}  // namespace

TEST_F(WasapiCapture, RecordsWhatIsPlayedIntoTheMicrophone) {
  AudioThread audio;
  ASSERT_EQ(audio.handle.start(), StartReply{});

  const auto tone = test::tone(mic_);
  write_wav_s16(kDir / "tone.wav", mic_.rate, mic_.channels, tone);
  HostResult played;
  const float peak = peak_level_while(
      *audio.level, [&] { played = host_shell("paplay --device=micfeed " + kHostDir + "/tone.wav"); });
  ASSERT_TRUE(played.ok) << played.output;
  EXPECT_TRUE(eventually([&] { return audio.level->load() < 1e-3f; })) << "the tone never ended";
  Recording r = audio.handle.stop();

  EXPECT_EQ(audio.level->load(), 0.0f);
  EXPECT_NEAR(peak, 0.5f / std::numbers::sqrt2_v<float>, 0.02f);
  // The device's own format: Windows' shared mode hands over the source's rate and channels.
  EXPECT_EQ(r.sample_rate, mic_.rate);
  EXPECT_EQ(r.channels, mic_.channels);
  ASSERT_EQ(r.samples.size() % r.channels, 0u);
  auto first = std::find_if(r.samples.begin(), r.samples.end(), [](float x) { return x != 0.0f; });
  ASSERT_NE(first, r.samples.end()) << "nothing but silence in " << r.samples.size() << " samples";
  const auto at = static_cast<std::size_t>(first - r.samples.begin());
  // The tone's values arrive exact and in order. Wine's PulseAudio driver now and then repeats or
  // drops a few milliseconds of capture, so the walk resumes after such a spot; long exact runs
  // and most of the tone show the conversion and the channel order, however often it resumed.
  const auto value = [&](std::size_t i) { return static_cast<float>(tone[i]) / 32768.0f; };
  std::size_t k = at, matched = 0, resumed = 0, run = 0, longest_run = 0;
  for (std::size_t i = 0; i < tone.size();) {
    if (k < r.samples.size() && r.samples[k] == value(i)) {
      ++i, ++k, ++matched;
      longest_run = std::max(longest_run, ++run);
      continue;
    }
    run = 0;
    // The nearest place ahead, in the recording and in the tone, where a block of the tone follows.
    const std::size_t block = 64, reach = 4096;
    bool found = false;
    for (std::size_t skip = 0; skip < reach && !found; ++skip)
      for (std::size_t lost = 0; lost < reach && !found; lost += r.channels) {
        if (k + skip + block > r.samples.size() || i + lost + block > tone.size()) break;
        std::size_t n = 0;
        while (n < block && r.samples[k + skip + n] == value(i + lost + n)) ++n;
        if (n == block) k += skip, i += lost, found = true;
      }
    if (!found) break;
    ++resumed;
  }
  EXPECT_GE(matched, tone.size() * 8 / 10) << "of " << tone.size() << " values, resumed " << resumed << " times";
  EXPECT_GE(longest_run, tone.size() / 10) << "resumed " << resumed << " times";
  const std::size_t end = k;
  EXPECT_TRUE(std::all_of(r.samples.begin() + static_cast<std::ptrdiff_t>(end), r.samples.end(),
                          [](float x) { return std::abs(x) < 1e-3f; }));
}

TEST_F(WasapiCapture, DroppingEveryHandleReleasesTheStream) {
  const std::size_t before = source_outputs();
  AudioThread audio;
  ASSERT_EQ(audio.handle.start(), StartReply{});
  EXPECT_TRUE(eventually([&] { return source_outputs() == before + 1; }));
  audio.end();  // returns only once the thread has ended
  EXPECT_TRUE(eventually([&] { return source_outputs() == before; }));
}

// Wine without its sound driver has no capture endpoint at all.
TEST(WasapiCaptureWithoutSoundDriver, StartFindsNoMicrophone) {
  AudioThread audio;
  EXPECT_EQ(audio.handle.start(), std::unexpected(AudioError::no_device()));
  EXPECT_TRUE(audio.handle.stop().empty());
}
