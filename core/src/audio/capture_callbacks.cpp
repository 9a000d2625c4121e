/*
 * Records microphone input into a singly linked list of fixed-size chunks, so appending never
 * moves or copies earlier samples. Each input callback converts its sample format to float and
 * appends the block through `room()` and `added()` while holding `buffer.mutex`; it then stores
 * the block's RMS in the input level. `take()` joins the chunks into one vector and leaves the
 * buffer empty but reusable.
 */
#include "murla/core/audio/capture_callbacks.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace murla::audio {

struct RecordingBuffer::Chunk {
  Chunk* next = nullptr;
  float samples[CHUNK_SAMPLES];  // left uninitialised: every sample is written before it is read
};

// Preallocates whole chunks until `reserve` is covered: a reserve of 2*CHUNK_SAMPLES+1 gives three
// chunks, and 0 gives none, leaving `room()` to allocate the first.
RecordingBuffer::RecordingBuffer(std::size_t reserve) {
  Chunk** link = &first_;
  for (std::size_t made = 0; made < reserve; made += CHUNK_SAMPLES) {
    *link = new Chunk;
    link = &(*link)->next;
  }
  current_ = first_;
}

RecordingBuffer::~RecordingBuffer() { release_chunks(); }

void RecordingBuffer::release_chunks() noexcept {
  while (first_) delete std::exchange(first_, first_->next);
  current_ = nullptr;
  used_ = 0;
  size_ = 0;
}

// Offers only the free tail of the current chunk, so a block may need several calls. A full chunk
// moves on to a preallocated successor before a new one is made. The caller must report no more
// than the returned size through `added()`.
std::span<float> RecordingBuffer::room(std::size_t wanted) {
  if (!current_) {
    current_ = first_ = new Chunk;
  } else if (used_ == CHUNK_SAMPLES) {
    if (!current_->next) current_->next = new Chunk;
    current_ = current_->next;
    used_ = 0;
  }
  return {current_->samples + used_, std::min(wanted, CHUNK_SAMPLES - used_)};
}

void RecordingBuffer::added(std::size_t n) noexcept {
  used_ += n;
  size_ += n;
}

std::vector<float> RecordingBuffer::take() {
  std::vector<float> out;
  out.reserve(size_);
  std::size_t left = size_;
  while (first_ && left > 0) {
    // Only the last chunk may be partly used, and `left` stops the copy there.
    const std::size_t n = std::min(left, CHUNK_SAMPLES);
    out.insert(out.end(), first_->samples, first_->samples + n);
    left -= n;
    delete std::exchange(first_, first_->next);
  }
  // Frees any preallocated chunks that were never reached and resets the counters, so the next
  // `room()` starts from scratch.
  release_chunks();
  return out;
}

namespace {

template <class T, class Convert>
void append_block(RecordingBuffer& buffer, InputLevel& level, std::span<const T> block, Convert convert) {
  float sum = 0.0f;
  {
    std::lock_guard lock(buffer.mutex);
    // Chunk by chunk: nothing already recorded is moved or copied here.
    for (std::size_t at = 0; at < block.size();) {
      const std::span<float> room = buffer.room(block.size() - at);
      for (float& slot : room) {
        const float v = convert(block[at++]);
        slot = v;
        sum += v * v;
      }
      buffer.added(room.size());
    }
  }
  // An empty block leaves the level untouched rather than dividing by zero. The block {0.5, -0.5}
  // gives sqrt(0.5 / 2) = 0.5.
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
    // Shifts the unsigned range onto the signed one, modulo 2^16: 0 becomes -32768 (-1.0), 32768
    // becomes 0, and 65535 becomes 32767 (just under 1.0).
    return static_cast<float>(static_cast<std::int16_t>(static_cast<std::uint16_t>(x - 32768u))) * 0x1p-15f;
  });
}

}  // namespace murla::audio
