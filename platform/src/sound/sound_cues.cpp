/*
 * Renders the two sound cues as mono 16-bit PCM WAV files in memory and plays them. Each cue is a
 * sine whose pitch glides from f0 toward f1, shaped by a short smoothstep attack and an
 * exponential decay. Each cue is built once, on first use, in a function-local static, so its
 * bytes stay valid for the rest of the process, as play_wav_async requires.
 */
#include "murla/platform/sound_cues.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "sound/cue_playback.hpp"

namespace murla::platform {
namespace {

constexpr float GLIDE_RATE = 6.0f;
constexpr float DECAY_RATE = 9.0f;
constexpr float ATTACK_SAMPLES = 132.3f;  // 3 ms
// The envelope is at most 1, so a sample peaks near 0.016 × 32767 ≈ 524.
constexpr float GAIN = 0.016f;
constexpr float TWO_PI = 6.2831855f;
constexpr std::uint32_t HEADER_BYTES = 44;

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put_tag(std::vector<std::uint8_t>& out, std::string_view tag) { out.insert(out.end(), tag.begin(), tag.end()); }

}  // namespace

std::vector<std::uint8_t> render_cue_wav(float f0, float f1) {
  // Every step in 32-bit float, in this order: the cue's bytes are fixed by it.
  std::vector<std::int16_t> samples;
  samples.reserve(CUE_SAMPLES);
  const float length = static_cast<float>(CUE_SAMPLES);
  const float rate = static_cast<float>(CUE_SAMPLE_RATE);
  float phase = 0.0f;
  for (std::size_t j = 0; j < CUE_SAMPLES; ++j) {
    const float x = static_cast<float>(j);
    const float t = x / length;
    // At t = 0 the pitch is f0. Near the end exp(-6t) has fallen to about 0.0025, so the start cue
    // ends near 440.5 Hz rather than exactly 440 Hz.
    const float f = (1.0f - std::exp(-GLIDE_RATE * t)) * (f1 - f0) + f0;
    phase = f * TWO_PI / rate + phase;
    const float a = std::min(x / ATTACK_SAMPLES, 1.0f);
    // 3a² − 2a³ rises smoothly over the first ATTACK_SAMPLES samples and then stays at 1, after
    // which only the decay shapes the level.
    const float env = (3.0f - 2.0f * a) * (a * a) * std::exp(-DECAY_RATE * t);
    const float s = std::sin(phase) * env * GAIN;
    const float v = std::clamp(s * 32767.0f, -32768.0f, 32767.0f);
    samples.push_back(static_cast<std::int16_t>(v));
  }

  const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
  std::vector<std::uint8_t> wav;
  wav.reserve(HEADER_BYTES + data_bytes);
  put_tag(wav, "RIFF");
  // The RIFF size counts everything after its own field: the 36 header bytes past it plus the
  // sample bytes.
  put_u32(wav, data_bytes + 36);
  put_tag(wav, "WAVE");
  put_tag(wav, "fmt ");
  put_u32(wav, 16);
  put_u16(wav, 1);  // PCM
  put_u16(wav, 1);  // mono
  put_u32(wav, CUE_SAMPLE_RATE);
  put_u32(wav, CUE_SAMPLE_RATE * 2);
  put_u16(wav, 2);
  put_u16(wav, 16);
  put_tag(wav, "data");
  put_u32(wav, data_bytes);
  // The cast keeps the two's-complement bits, and put_u16 writes them little-endian.
  for (std::int16_t s : samples) put_u16(wav, static_cast<std::uint16_t>(s));
  return wav;
}

std::vector<std::uint8_t> init_start_cue() { return render_cue_wav(660.0f, 440.0f); }
std::vector<std::uint8_t> init_stop_cue() { return render_cue_wav(520.0f, 330.0f); }

const std::vector<std::uint8_t>& start_cue() {
  static const std::vector<std::uint8_t> cue = init_start_cue();
  return cue;
}

const std::vector<std::uint8_t>& stop_cue() {
  static const std::vector<std::uint8_t> cue = init_stop_cue();
  return cue;
}

void play_start_cue() { play_wav_async(start_cue()); }
void play_stop_cue() { play_wav_async(stop_cue()); }

}  // namespace murla::platform
