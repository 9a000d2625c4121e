#pragma once
// What the capture tests on Linux and under Wine share: the audio thread on a joinable thread,
// the tone they play into the test sound server, and reading pactl's listings.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numbers>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "murla/core/audio/capture.hpp"

namespace murla::test {

// Waits for a condition; the limit is only reached when something is broken.
template <class F>
bool eventually(F done, std::chrono::seconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Runs `play` on a thread of its own while `level` is watched; returns the highest level seen
// by the time `play` returns.
template <class Play>
float peak_level_while(const audio::InputLevel& level, Play play) {
  std::atomic<bool> done = false;
  std::thread player([&] {
    play();
    done = true;
  });
  float peak = 0.0f;
  while (!done) {
    peak = std::max(peak, level.load());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  player.join();
  return peak;
}

inline void write_wav_s16(const std::filesystem::path& path, std::uint32_t rate, std::uint16_t channels,
                          const std::vector<std::int16_t>& s) {
  auto u32 = [](std::ostream& o, std::uint32_t v) { o.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [](std::ostream& o, std::uint16_t v) { o.write(reinterpret_cast<const char*>(&v), 2); };
  std::ofstream o(path, std::ios::binary);
  const auto bytes = static_cast<std::uint32_t>(s.size() * 2);
  o.write("RIFF", 4), u32(o, 36 + bytes), o.write("WAVEfmt ", 8), u32(o, 16), u16(o, 1), u16(o, channels);
  u32(o, rate), u32(o, rate * channels * 2), u16(o, static_cast<std::uint16_t>(channels * 2)), u16(o, 16);
  o.write("data", 4), u32(o, bytes), o.write(reinterpret_cast<const char*>(s.data()), bytes);
}

// The audio thread on a thread the test can join.
struct AudioThread {
  std::shared_ptr<audio::InputLevel> level = std::make_shared<audio::InputLevel>();
  audio::AudioHandle handle;
  std::thread thread;

  AudioThread() {
    auto [commands, receiver] = channel<audio::AudioCommand>();
    thread = std::thread(audio::run_audio_thread, std::move(receiver), level);
    handle = audio::AudioHandle{std::move(commands), level};
  }
  // Drops every handle and waits for the thread to end.
  void end() {
    handle = audio::AudioHandle{};
    thread.join();
  }
  ~AudioThread() {
    if (thread.joinable()) end();
  }
};

struct SourceSpec {
  std::string format;
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
};

// From the output of `pactl list short sources`: index, name, driver, "s16le 2ch 44100Hz", state.
inline std::optional<SourceSpec> source_spec(const std::string& listing, const std::string& name) {
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream f(line);
    std::string index, source, driver, format, channels, rate;
    f >> index >> source >> driver >> format >> channels >> rate;
    if (source != name) continue;
    return SourceSpec{format, static_cast<std::uint16_t>(std::stoi(channels)),
                      static_cast<std::uint32_t>(std::stoul(rate))};
  }
  return std::nullopt;
}

inline std::size_t non_empty_lines(const std::string& listing) {
  std::istringstream lines(listing);
  std::size_t n = 0;
  for (std::string line; std::getline(lines, line);) n += !line.empty();
  return n;
}

// One second of a 1 kHz tone at half scale on every channel, at the source's own rate.
inline std::vector<std::int16_t> tone(const SourceSpec& spec) {
  std::vector<std::int16_t> s(static_cast<std::size_t>(spec.rate) * spec.channels);
  for (std::size_t i = 0; i < spec.rate; ++i) {
    const double v = 0.5 * std::cos(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(i) / spec.rate);
    std::fill_n(s.begin() + static_cast<std::ptrdiff_t>(i * spec.channels), spec.channels,
                static_cast<std::int16_t>(std::lround(v * 32767.0)));
  }
  return s;
}

}  // namespace murla::test
