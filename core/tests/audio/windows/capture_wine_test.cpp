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
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "murla/core/audio/capture.hpp"
#include "murla/core/windows/utf16.hpp"

using namespace murla;
using namespace murla::audio;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The host's /tmp as Wine shows it.
const std::string kHostDir = fmt::format("/tmp/murla-wine-capture-{}", GetCurrentProcessId());
const fs::path kDir = fs::path("Z:" + kHostDir);

template <class F>
bool eventually(F done, std::chrono::seconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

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
  if (!eventually([&] { return fs::exists(status_file); })) return {};
  return {slurp(status_file) == "0\n", slurp(kDir / (name + ".out"))};
}

void write_wav_s16(const fs::path& path, std::uint32_t rate, std::uint16_t channels, const std::vector<std::int16_t>& s) {
  auto u32 = [](std::ostream& o, std::uint32_t v) { o.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [](std::ostream& o, std::uint16_t v) { o.write(reinterpret_cast<const char*>(&v), 2); };
  std::ofstream o(path, std::ios::binary);
  const auto bytes = static_cast<std::uint32_t>(s.size() * 2);
  o.write("RIFF", 4), u32(o, 36 + bytes), o.write("WAVEfmt ", 8), u32(o, 16), u16(o, 1), u16(o, channels);
  u32(o, rate), u32(o, rate * channels * 2), u16(o, static_cast<std::uint16_t>(channels * 2)), u16(o, 16);
  o.write("data", 4), u32(o, bytes), o.write(reinterpret_cast<const char*>(s.data()), bytes);
}

struct AudioThread {
  std::shared_ptr<InputLevel> level = std::make_shared<InputLevel>();
  AudioHandle handle;
  std::thread thread;

  AudioThread() {
    auto [commands, receiver] = channel<AudioCommand>();
    thread = std::thread(run_audio_thread, std::move(receiver), level);
    handle = AudioHandle{std::move(commands), level};
  }
  void end() {
    handle = AudioHandle{};
    thread.join();
  }
  ~AudioThread() {
    if (thread.joinable()) end();
  }
};

struct SourceSpec {
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
};

// From `pactl list short sources`: index, name, driver, "s16le 2ch 44100Hz", state.
std::optional<SourceSpec> source_spec(const std::string& name) {
  std::istringstream lines(host_shell("pactl list short sources").output);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream f(line);
    std::string index, source, driver, format, channels, rate;
    f >> index >> source >> driver >> format >> channels >> rate;
    if (source == name)
      return SourceSpec{static_cast<std::uint16_t>(std::stoi(channels)), static_cast<std::uint32_t>(std::stoul(rate))};
  }
  return std::nullopt;
}

std::size_t source_outputs() {
  std::istringstream lines(host_shell("pactl list short source-outputs").output);
  std::size_t n = 0;
  for (std::string line; std::getline(lines, line);) n += !line.empty();
  return n;
}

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

  // One second of a 1 kHz tone at half scale on every channel, at the microphone's own rate.
  std::vector<std::int16_t> tone(static_cast<std::size_t>(mic_.rate) * mic_.channels);
  for (std::size_t i = 0; i < mic_.rate; ++i) {
    const double v = 0.5 * std::cos(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(i) / mic_.rate);
    std::fill_n(tone.begin() + static_cast<std::ptrdiff_t>(i * mic_.channels), mic_.channels,
                static_cast<std::int16_t>(std::lround(v * 32767.0)));
  }
  write_wav_s16(kDir / "tone.wav", mic_.rate, mic_.channels, tone);
  float peak = 0.0f;
  std::atomic<bool> done = false;
  HostResult played;
  std::thread player([&] {
    played = host_shell("paplay --device=micfeed " + kHostDir + "/tone.wav");
    done = true;
  });
  while (!done) {
    peak = std::max(peak, audio.level->load());
    std::this_thread::sleep_for(1ms);
  }
  player.join();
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
  // drops a few milliseconds of capture on a busy machine, so the walk resumes after such a spot
  // and the test asks for nearly all of the tone rather than every value.
  const auto value = [&](std::size_t i) { return static_cast<float>(tone[i]) / 32768.0f; };
  std::size_t k = at, matched = 0, resumed = 0;
  for (std::size_t i = 0; i < tone.size();) {
    if (k < r.samples.size() && r.samples[k] == value(i)) {
      ++i, ++k, ++matched;
      continue;
    }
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
  EXPECT_GE(matched, tone.size() * 95 / 100) << "of " << tone.size() << " values, resumed " << resumed << " times";
  EXPECT_LE(resumed, 4u);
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
