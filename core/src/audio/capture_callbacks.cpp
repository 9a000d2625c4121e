#include "murla/core/audio/capture_callbacks.hpp"

#include <algorithm>
#include <cmath>

namespace murla::audio {

namespace {

template <class T, class Convert>
void append_block(RecordingBuffer& buffer, InputLevel& level, std::span<const T> block, Convert convert) {
  float sum = 0.0f;
  {
    std::lock_guard lock(buffer.mutex);
    // Room for the block in one step, growing geometrically: an exact reservation per block
    // would copy the whole recording on every block once the first reservation is used up.
    auto& samples = buffer.samples;
    if (samples.capacity() - samples.size() < block.size())
      samples.reserve(std::max(samples.size() + block.size(), 2 * samples.capacity()));
    for (T x : block) {
      const float v = convert(x);
      samples.push_back(v);
      sum += v * v;
    }
  }
  if (!block.empty()) level.store(std::sqrt(sum / static_cast<float>(block.size())));
}

}  // namespace

const char* sample_format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8: return "I8";
    case SampleFormat::I16: return "I16";
    case SampleFormat::I24: return "I24";
    case SampleFormat::I32: return "I32";
    case SampleFormat::I64: return "I64";
    case SampleFormat::U8: return "U8";
    case SampleFormat::U16: return "U16";
    case SampleFormat::U24: return "U24";
    case SampleFormat::U32: return "U32";
    case SampleFormat::U64: return "U64";
    case SampleFormat::F32: return "F32";
    case SampleFormat::F64: return "F64";
    case SampleFormat::DsdU8: return "DsdU8";
    case SampleFormat::DsdU16: return "DsdU16";
    case SampleFormat::DsdU32: return "DsdU32";
  }
  return "?";
}

void on_input_f32(RecordingBuffer& buffer, InputLevel& level, std::span<const float> block) {
  append_block(buffer, level, block, [](float x) { return x; });
}

void on_input_i16(RecordingBuffer& buffer, InputLevel& level, std::span<const std::int16_t> block) {
  append_block(buffer, level, block, [](std::int16_t x) { return static_cast<float>(x) * 0x1p-15f; });
}

void on_input_i32(RecordingBuffer& buffer, InputLevel& level, std::span<const std::int32_t> block) {
  // To float first: 2147483647 rounds to 2^31 and so becomes 1.0.
  append_block(buffer, level, block, [](std::int32_t x) { return static_cast<float>(x) * 0x1p-31f; });
}

void on_input_u16(RecordingBuffer& buffer, InputLevel& level, std::span<const std::uint16_t> block) {
  append_block(buffer, level, block, [](std::uint16_t x) {
    return static_cast<float>(static_cast<std::int16_t>(static_cast<std::uint16_t>(x - 32768u))) * 0x1p-15f;
  });
}

}  // namespace murla::audio
