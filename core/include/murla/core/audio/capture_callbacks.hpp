#pragma once
// What the capture stream's data callbacks do with each block: convert it to 32-bit float, append
// it to the stream's buffer and set the live level. They run on the audio library's real-time
// thread: one lock, one reservation, one pass; no input, output or logging.

#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "murla/core/audio/capture.hpp"

namespace murla::audio {

// The samples of one stream, shared by its data callback and the audio thread.
struct RecordingBuffer {
  std::mutex mutex;
  std::vector<float> samples;
};

// Sample formats by the names the user sees in "lydformatet {} støttes ikke".
enum class SampleFormat { I8, I16, I24, I32, I64, U8, U16, U24, U32, U64, F32, F64, DsdU8, DsdU16, DsdU32 };

const char* sample_format_name(SampleFormat format);

void on_input_f32(RecordingBuffer& buffer, InputLevel& level, std::span<const float> block);
void on_input_i16(RecordingBuffer& buffer, InputLevel& level, std::span<const std::int16_t> block);
void on_input_i32(RecordingBuffer& buffer, InputLevel& level, std::span<const std::int32_t> block);
void on_input_u16(RecordingBuffer& buffer, InputLevel& level, std::span<const std::uint16_t> block);

}  // namespace murla::audio
