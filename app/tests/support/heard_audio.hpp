#pragma once
// What the recogniser got in a dictation, held against the sound played into the test microphone
// while the key was held: noise at the press and at the release (band-limited, so it passes every
// resampler on the way, and never the same twice, so a stretch of it shows where in the sound the
// recording begins and ends), a tone and a spoken sentence. Shared by the dictation tests on Linux
// and under Wine; the sound is made with espeak-ng and sox, and resampled to 16 kHz by sox as the
// reference the recording is held against.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <numeric>
#include <optional>
#include <regex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "audio/capture_support.hpp"
#include "murla/core/log.hpp"
#include "murla/engine/transcriber.hpp"

namespace murla::app::test {

// A recogniser that keeps what it is given and recognises nothing, so a dictation goes back to idle.
class ListeningTranscriber final : public speech::Transcriber {
public:
  Result<speech::Transcript> transcribe(std::span<const float> samples, Language,
                                        std::span<const std::string>) const override {
    std::lock_guard lock(m_);
    heard_.emplace_back(samples.begin(), samples.end());
    cv_.notify_all();
    return speech::Transcript{};
  }
  // The samples of recognition number `n` (from 0), once it has come.
  std::optional<std::vector<float>> heard(std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_);
    if (!cv_.wait_for(lock, limit, [&] { return heard_.size() > n; })) return std::nullopt;
    return heard_[n];
  }

private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  mutable std::vector<std::vector<float>> heard_;
};

// The formats a microphone comes in, each as a source of the test sound server fed by the sink
// "micfeed" like its default source "mic".
struct MicrophoneFormat {
  const char* name;
  const char* sample_format;  // as PulseAudio names it
  int rate;
  int channels;
};
inline constexpr MicrophoneFormat MICROPHONE_FORMATS[] = {
    {"mic_48k_stereo", "s16le", 48000, 2},
    {"mic_44k_mono", "float32le", 44100, 1},
    {"mic_16k_mono", "s32le", 16000, 1},
};

// Shell commands that make the source of `f` and the default one; they print the module's number.
inline std::string add_microphone_script(const MicrophoneFormat& f) {
  return fmt::format(
      "pactl load-module module-remap-source source_name={} master=micfeed.monitor format={} rate={} channels={}{}"
      " && pactl set-default-source {}",
      f.name, f.sample_format, f.rate, f.channels, f.channels == 1 ? " channel_map=mono" : "", f.name);
}
// And the commands that put "mic" back and remove the source again.
inline std::string remove_microphone_script(const std::string& module) {
  return fmt::format("pactl set-default-source mic; pactl unload-module {}", module);
}

// The sound played into the microphone. Times are seconds from its start.
struct PlayedSound {
  static constexpr double onset = 0.3;  // silence, then the first noise
  // Long enough that a key moved late (under Wine a key goes through a host command) still moves
  // in the noise, where the recording's ends can be placed.
  static constexpr double noise = 1.2;
  static constexpr double tone_start = onset + noise, tone_seconds = 0.6;
  static constexpr double tone_hz = 1000.0, tone_amplitude = 0.5;
  static constexpr double gap = 0.1;
  static constexpr double sentence_start = tone_start + tone_seconds + gap;
  static constexpr double press = onset + 0.25;  // when the key goes down, in the first noise
  static constexpr int rate = 16000;

  double sentence_seconds = 0;
  std::vector<float> whole;     // the whole sound at 16 kHz mono
  std::vector<float> sentence;  // the sentence alone at 16 kHz mono

  double second_noise_start() const { return sentence_start + sentence_seconds + gap; }
  // When the key goes up, in the second noise.
  double release() const { return second_noise_start() + 0.35; }
};

// Shell commands that make, in `dir`, the sound to play ("sound.wav", 48 kHz stereo with both
// channels alike) and its 16 kHz mono references, which read_sound reads.
inline std::string make_sound_script(const std::string& dir) {
  const double noise = PlayedSound::noise;
  return fmt::format(
      "set -e; cd '{0}'; espeak-ng -v nb -s 170 -w sentence.wav 'Dette er en prøve på norsk diktering.'"
      " && sox -n -r 48000 -c 1 silence.wav trim 0 {1}"
      " && sox -n -r 48000 -c 1 gap.wav trim 0 {2}"
      " && sox -R -n -r 48000 -c 1 noise1.wav synth {3} whitenoise lowpass 2000 vol 0.5"
      " && sox noise1.wav noise2.wav reverse"
      " && sox -n -r 48000 -c 1 tone.wav synth {4} sine {5} vol {6}"
      " && sox sentence.wav -r 48000 sentence48.wav"
      " && sox silence.wav noise1.wav tone.wav gap.wav sentence48.wav gap.wav noise2.wav gap.wav mono.wav"
      " && sox mono.wav sound.wav remix 1 1"
      " && sox mono.wav -r 16000 -t f32 sound16.f32 && sox sentence.wav -r 16000 -t f32 sentence16.f32",
      dir, PlayedSound::onset, PlayedSound::gap, noise, PlayedSound::tone_seconds, PlayedSound::tone_hz,
      PlayedSound::tone_amplitude);
}

inline std::vector<float> read_f32(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes{std::istreambuf_iterator<char>(in), {}};
  std::vector<float> out(bytes.size() / sizeof(float));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

inline std::optional<PlayedSound> read_sound(const std::filesystem::path& dir) {
  PlayedSound s;
  s.whole = read_f32(dir / "sound16.f32");
  s.sentence = read_f32(dir / "sentence16.f32");
  if (s.whole.empty() || s.sentence.empty()) return std::nullopt;
  s.sentence_seconds = static_cast<double>(s.sentence.size()) / PlayedSound::rate;
  return s;
}

// When the key went down and up, in seconds of the sound.
struct Hold {
  double press = 0, release = 0;
};

// Seconds on the system clock, which the host's `date +%s.%N` shares with Wine.
inline double clock_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Plays the sound with `play` (returns when it has been played) and holds the key from
// `sound.press` to `sound.release()` with `key_down` and `key_up` (each returns when, on
// clock_seconds, the key moved). The clock of the sound is its first noise as the test's own
// capture of the microphone hears it: the program's capture hears it as late, so the comparison
// is fair.
inline std::optional<Hold> hold_while_playing(const PlayedSound& sound, const std::function<bool()>& play,
                                              const std::function<std::optional<double>()>& key_down,
                                              const std::function<std::optional<double>()>& key_up) {
  murla::test::AudioThread ear;
  if (!ear.handle.start()) return std::nullopt;
  Hold hold;
  bool played = false;
  std::jthread player([&] { played = play(); });
  if (!murla::test::eventually([&] { return ear.level->load() > 0.01f; }, std::chrono::seconds(10)))
    return std::nullopt;
  const double heard_onset = clock_seconds();
  (void)ear.handle.stop();
  auto sleep_until = [&](double at) {
    const double wait = heard_onset + (at - PlayedSound::onset) - clock_seconds();
    if (wait > 0) std::this_thread::sleep_for(std::chrono::duration<double>(wait));
  };
  sleep_until(PlayedSound::press);
  const auto down = key_down();
  sleep_until(sound.release());
  const auto up = key_up();
  if (!down || !up) return std::nullopt;
  hold.press = PlayedSound::onset + (*down - heard_onset);
  hold.release = PlayedSound::onset + (*up - heard_onset);
  player.join();
  if (!played) return std::nullopt;
  return hold;
}

// A capture that was opened, from its debug line (murla_core::audio): the format it records in
// and how long opening the device took.
struct Opened {
  std::string format;  // "<sample format> <rate> Hz, <channels> channels"
  double seconds = 0;
};
inline std::vector<Opened> opened_captures(const std::vector<log::Capture::Line>& lines) {
  std::vector<Opened> out;
  const std::regex line(R"(^capturing from .*\): (.*), opened in (\d+) ms$)");
  std::smatch m;
  for (const auto& l : lines)
    if (std::regex_match(l.message, m, line)) out.push_back({m[1], std::stod(m[2]) / 1000});
  return out;
}

// What the recording holds.
struct Heard {
  double seconds = 0;                 // its length at 16 kHz
  std::optional<double> start, end;  // where in the sound it begins and ends
  double tone_hz = 0, tone_db = -200;
  double sentence_match = 0;  // how the sentence's loudness over time follows the original's
};

namespace heard_detail {

inline double correlation(std::span<const float> a, std::span<const float> b) {
  const std::size_t n = std::min(a.size(), b.size());
  if (n == 0) return 0;
  double ma = 0, mb = 0;
  for (std::size_t i = 0; i < n; ++i) ma += a[i], mb += b[i];
  ma /= static_cast<double>(n), mb /= static_cast<double>(n);
  double ab = 0, aa = 0, bb = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double x = a[i] - ma, y = b[i] - mb;
    ab += x * y, aa += x * x, bb += y * y;
  }
  return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0;
}

// Where `piece` lies in `whole` (in seconds), searched within `reach` seconds of `around`.
inline std::optional<double> locate(std::span<const float> piece, std::span<const float> whole, double around,
                                    double reach) {
  const double rate = PlayedSound::rate;
  const auto from = static_cast<long>(std::max(0.0, (around - reach) * rate));
  const auto to = std::min(static_cast<long>((around + reach) * rate), static_cast<long>(whole.size() - piece.size()));
  double best = 0;
  long at = -1;
  for (long k = from; k <= to; ++k) {
    const double c = correlation(piece, whole.subspan(static_cast<std::size_t>(k), piece.size()));
    if (c > best) best = c, at = k;
  }
  // The same noise through other resamplers still matches closely; anything else does not.
  if (at < 0 || best < 0.8) return std::nullopt;
  return static_cast<double>(at) / rate;
}

// Loudness in 10 ms frames.
inline std::vector<float> envelope(std::span<const float> x) {
  std::vector<float> out;
  for (std::size_t i = 0; i + 160 <= x.size(); i += 160) {
    double sum = 0;
    for (std::size_t j = i; j < i + 160; ++j) sum += static_cast<double>(x[j]) * x[j];
    out.push_back(static_cast<float>(std::sqrt(sum / 160)));
  }
  return out;
}

}  // namespace heard_detail

// `got`: what the recogniser got. `press`: where in the sound the key went down.
inline Heard hear(std::span<const float> got, const PlayedSound& sound, const Hold& hold) {
  using namespace heard_detail;
  const double rate = PlayedSound::rate;
  Heard h;
  h.seconds = static_cast<double>(got.size()) / rate;
  const std::size_t window = PlayedSound::rate / 10;
  if (got.size() < 2 * window) return h;
  const std::span<const float> whole(sound.whole);
  h.start = locate(got.first(window), whole, hold.press, 0.5);
  const auto last = locate(got.last(window), whole, hold.release - 0.1, 0.5);
  if (last) h.end = *last + 0.1;
  if (!h.start) return h;
  auto at = [&](double t) { return std::clamp<long>(std::lround((t - *h.start) * rate), 0, static_cast<long>(got.size())); };

  // The tone, away from its edges: frequency from its rising zero crossings, level as RMS.
  const auto t0 = static_cast<std::size_t>(at(PlayedSound::tone_start + 0.05));
  const auto t1 = static_cast<std::size_t>(at(PlayedSound::tone_start + PlayedSound::tone_seconds - 0.05));
  if (t1 > t0 + 2) {
    double first = -1, last_crossing = -1, sum = 0;
    long crossings = 0;
    for (std::size_t i = t0; i < t1; ++i) {
      sum += static_cast<double>(got[i]) * got[i];
      if (i > t0 && got[i - 1] < 0 && got[i] >= 0) {
        const double t = static_cast<double>(i - 1) + got[i - 1] / (got[i - 1] - got[i]);
        if (first < 0) first = t;
        last_crossing = t;
        ++crossings;
      }
    }
    if (crossings > 1) h.tone_hz = (crossings - 1) / ((last_crossing - first) / rate);
    h.tone_db = 10 * std::log10(std::max(sum / static_cast<double>(t1 - t0), 1e-20));
  }

  // The sentence: its envelope against the original's, at the best offset within 100 ms.
  const auto s0 = at(PlayedSound::sentence_start);
  const auto s1 = at(PlayedSound::sentence_start + sound.sentence_seconds);
  const auto heard_env = envelope(got.subspan(static_cast<std::size_t>(s0), static_cast<std::size_t>(s1 - s0)));
  const auto original_env = envelope(sound.sentence);
  for (int lag = -10; lag <= 10; ++lag) {
    const std::size_t a = lag > 0 ? static_cast<std::size_t>(lag) : 0, b = lag < 0 ? static_cast<std::size_t>(-lag) : 0;
    if (a >= heard_env.size() || b >= original_env.size()) continue;
    h.sentence_match = std::max(h.sentence_match, correlation(std::span(heard_env).subspan(a),
                                                              std::span(original_env).subspan(b)));
  }
  return h;
}

// What the program's speech detector found in each dictation, in order, from its log at debug level
// (murla_engine::whisper).
struct Detection {
  int segments = 0;
  double speech_seconds = 0, seconds = 0;
};
inline std::vector<Detection> speech_detections(const std::string& log) {
  std::vector<Detection> out;
  const std::regex line(R"(speech detection: (\d+) segments, ([0-9.]+) s of speech in ([0-9.]+) s)");
  for (std::sregex_iterator m(log.begin(), log.end(), line), end; m != end; ++m)
    out.push_back({std::stoi((*m)[1]), std::stod((*m)[2]), std::stod((*m)[3])});
  return out;
}

// A cut, doubled or wrongly rated stream matches the sentence's envelope far worse than this;
// a few milliseconds lost or repeated do not.
inline constexpr double SENTENCE_MATCH = 0.9;

// `latency`: how long the program took to open the microphone.
inline void expect_heard_as_played(const Heard& h, const Hold& hold, double latency) {
  // The ends may move by 50 ms and the time it takes to open the microphone.
  const double allowance = 0.05 + latency;
  SCOPED_TRACE(fmt::format("key down at {:.3f} s and up at {:.3f} s of the sound; the microphone took {:.0f} ms to open",
                           hold.press, hold.release, latency * 1000));
  ASSERT_TRUE(h.start.has_value()) << "the recording's start is no stretch of the first noise";
  ASSERT_TRUE(h.end.has_value()) << "the recording's end is no stretch of the second noise";
  // One piece of the sound, at 16 kHz: nothing lost, repeated or stretched in between.
  EXPECT_NEAR(*h.end - *h.start, h.seconds, 0.02) << "the recording runs from " << *h.start << " s to " << *h.end << " s";
  EXPECT_NEAR(h.seconds, hold.release - hold.press, allowance);
  // The first 100 ms after the press and the last 100 ms before the release are in it.
  EXPECT_NEAR(*h.start, hold.press, allowance);
  EXPECT_NEAR(*h.end, hold.release, allowance);
  EXPECT_NEAR(h.tone_hz, PlayedSound::tone_hz, PlayedSound::tone_hz / 100);
  EXPECT_NEAR(h.tone_db, 20 * std::log10(PlayedSound::tone_amplitude / std::sqrt(2.0)), 1.0);
  EXPECT_GE(h.sentence_match, SENTENCE_MATCH);
}

}  // namespace murla::app::test
