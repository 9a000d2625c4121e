#pragma once
// What the capture stream's data callbacks do with each block: convert it to 32-bit float, append
// it to the stream's buffer and set the live level. They run on the audio library's real-time
// thread: one lock, one pass, and at most one fixed-size chunk taken from the heap; no input,
// output or logging.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "murla/core/audio/capture.hpp"

namespace murla::audio {

// The samples of one stream, shared by its data callback and the audio thread. They are kept in
// fixed-size chunks, so appending never moves what is there already: a callback's work is
// bounded by its own block of samples, however long the recording has run. The chunks are
// joined once, at stop, after the stream has ended.
class RecordingBuffer {
public:
  static constexpr std::size_t CHUNK_SAMPLES = 16384;  // 64 KiB, small enough for the heap's fast path

  // Makes chunks for `reserve` samples at once, so the callbacks take none of their own until
  // those are full.
  explicit RecordingBuffer(std::size_t reserve = 0);
  ~RecordingBuffer();
  RecordingBuffer(const RecordingBuffer&) = delete;
  RecordingBuffer& operator=(const RecordingBuffer&) = delete;

  // Held by the data callback for each block, and by the audio thread at stop.
  std::mutex mutex;

  // With `mutex` held: room for the next samples in the current chunk, at most `wanted` and at
  // least one, taking a new chunk when it is full; `added` counts what was written there.
  std::span<float> room(std::size_t wanted);
  void added(std::size_t n) noexcept;

  std::size_t size() const noexcept { return size_; }
  // With `mutex` held: every sample in arrival order, leaving the buffer empty; each chunk is
  // let go as soon as it is copied.
  std::vector<float> take();

private:
  struct Chunk;
  void release_chunks() noexcept;

  Chunk* first_ = nullptr;
  Chunk* current_ = nullptr;  // the chunk being filled; spare chunks may follow it
  std::size_t used_ = 0;      // samples in `current_`
  std::size_t size_ = 0;
};

// Sample formats by the names the user sees in "lydformatet {} støttes ikke".
enum class SampleFormat { I8, I16, I24, I32, I64, U8, U16, U24, U32, U64, F32, F64, DsdU8, DsdU16, DsdU32 };

const char* sample_format_name(SampleFormat format);

void on_input_f32(RecordingBuffer& buffer, InputLevel& level, std::span<const float> block);
void on_input_i16(RecordingBuffer& buffer, InputLevel& level, std::span<const std::int16_t> block);
void on_input_i32(RecordingBuffer& buffer, InputLevel& level, std::span<const std::int32_t> block);
void on_input_u16(RecordingBuffer& buffer, InputLevel& level, std::span<const std::uint16_t> block);

}  // namespace murla::audio
