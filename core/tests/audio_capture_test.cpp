#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <thread>
#include <utility>

#include "murla/core/audio/capture.hpp"
#include "murla/core/audio/capture_callbacks.hpp"

using namespace murla;
using namespace murla::audio;

// What the current thread takes from the heap while a HeapCounter lives: operator new of this
// test program counts for it (only when a counter lives; otherwise it just calls malloc).
namespace {

thread_local std::size_t* heap_bytes = nullptr;

class HeapCounter {
public:
  HeapCounter() : outer_(std::exchange(heap_bytes, &bytes_)) {}
  ~HeapCounter() { heap_bytes = outer_; }
  HeapCounter(const HeapCounter&) = delete;
  HeapCounter& operator=(const HeapCounter&) = delete;
  std::size_t bytes() const { return bytes_; }

private:
  std::size_t bytes_ = 0;
  std::size_t* outer_;
};

}  // namespace

// GCC cannot see that this operator new and delete are a pair over malloc and free.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t n) {
  if (heap_bytes) *heap_bytes += n;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

TEST(CaptureCallbacks, ConvertEachFormatToFloat) {
  RecordingBuffer buffer;
  InputLevel level;
  on_input_u16(buffer, level, std::vector<std::uint16_t>{0, 32768, 65535});
  on_input_i16(buffer, level, std::vector<std::int16_t>{-32768, 16384, 32767});
  on_input_i32(buffer, level, std::vector<std::int32_t>{2147483647, -2147483647 - 1, 1 << 30});
  on_input_f32(buffer, level, std::vector<float>{0.25f, -1.5f});
  const std::vector<float> want{-1.0f, 0.0f, 32767.0f / 32768.0f,  // U16
                                -1.0f, 0.5f, 32767.0f / 32768.0f,  // I16
                                1.0f,  -1.0f, 0.5f,                // I32: 2^31 - 1 rounds to 2^31
                                0.25f, -1.5f};                     // F32 unchanged, even out of range
  EXPECT_EQ(buffer.take(), want);
}

TEST(CaptureCallbacks, LevelIsTheRmsOfTheLatestBlock) {
  struct Case {
    const char* name;
    std::vector<float> block;
    float want;
  } cases[] = {
      {"constant 0.5", std::vector<float>(480, 0.5f), 0.5f},
      {"full-scale square wave", {1.0f, -1.0f, 1.0f, -1.0f}, 1.0f},
      {"all channels together", {0.6f, 0.8f}, std::sqrt(0.5f)},
      {"silence", std::vector<float>(64, 0.0f), 0.0f},
  };
  for (const auto& c : cases) {
    RecordingBuffer buffer;
    InputLevel level;
    level.store(0.9f);
    on_input_f32(buffer, level, c.block);
    EXPECT_FLOAT_EQ(level.load(), c.want) << c.name;
    EXPECT_EQ(buffer.take(), c.block) << c.name;
  }

  // An empty block changes nothing; blocks append in arrival order.
  RecordingBuffer buffer;
  InputLevel level;
  on_input_i16(buffer, level, std::vector<std::int16_t>{16384, 16384});
  on_input_i16(buffer, level, std::vector<std::int16_t>{});
  EXPECT_EQ(level.load(), 0.5f);
  on_input_i16(buffer, level, std::vector<std::int16_t>{-8192});
  EXPECT_EQ(level.load(), 0.25f);
  EXPECT_EQ(buffer.take(), (std::vector<float>{0.5f, 0.5f, -0.25f}));
}

// A stereo microphone at 48 kHz in 10 ms blocks for two minutes, well past the reservation
// (30 s of one channel): no callback may do work that grows with the recording. Copying what is
// recorded needs room for all of it, so the bytes each callback takes from the heap tell.
TEST(CaptureCallbacks, NoCallbackDoesWorkThatGrowsWithTheRecording) {
  constexpr std::size_t rate = 48000, channels = 2, frames = 480, seconds = 120;
  RecordingBuffer buffer(30 * rate);
  InputLevel level;
  std::vector<std::int16_t> block(frames * channels);
  std::size_t most_taken = 0, chunks_taken = 0;
  for (std::size_t i = 0; i < seconds * rate / frames; ++i) {
    // Each block counts on from the last, so the joined recording shows order and completeness.
    for (std::size_t k = 0; k < block.size(); ++k)
      block[k] = static_cast<std::int16_t>((i * block.size() + k) % 65536 - 32768);
    HeapCounter taken;
    on_input_i16(buffer, level, block);
    most_taken = std::max(most_taken, taken.bytes());
    chunks_taken += taken.bytes() > 0;
  }
  // At most one chunk at a time; together about the recording beyond the reservation.
  const std::size_t chunk_bytes = RecordingBuffer::CHUNK_SAMPLES * sizeof(float);
  EXPECT_GT(most_taken, 0u);
  EXPECT_LE(most_taken, chunk_bytes + 64);
  const std::size_t total = seconds * rate * channels;
  EXPECT_LE(chunks_taken, (total - 30 * rate) / RecordingBuffer::CHUNK_SAMPLES + 1);

  ASSERT_EQ(buffer.size(), total);
  const std::vector<float> samples = buffer.take();
  ASSERT_EQ(samples.size(), total);
  std::size_t wrong = 0;
  for (std::size_t n = 0; n < total; ++n)
    wrong += samples[n] != static_cast<float>(static_cast<std::int16_t>(n % 65536 - 32768)) * 0x1p-15f;
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(buffer.size(), 0u);
  EXPECT_TRUE(buffer.take().empty());
}

TEST(AudioError, DisplayTextsAreTheUserMessages) {
  EXPECT_EQ(fmt::format("{}", AudioError::no_device()), "Fant ingen mikrofon.");
  EXPECT_EQ(fmt::format("{}", AudioError::thread_gone()), "Lydtråden svarer ikke.");
  EXPECT_EQ(fmt::format("{}", AudioError::open(fmt::format("lydformatet {} støttes ikke",
                                                           sample_format_name(SampleFormat::F64)))),
            "Mikrofonen kunne ikke åpnes: lydformatet F64 støttes ikke");
  EXPECT_EQ(sample_format_name(SampleFormat::DsdU16), std::string("DsdU16"));
}

TEST(AudioThread, StopWithNothingRecordingGivesTheEmptyRecordingAndResetsTheLevel) {
  auto [commands, receiver] = channel<AudioCommand>();
  auto level = std::make_shared<InputLevel>();
  level->store(0.7f);
  std::thread thread(run_audio_thread, std::move(receiver), level);
  {
    AudioHandle handle{std::move(commands), level};
    Recording r = handle.stop();
    EXPECT_TRUE(r.empty());
    EXPECT_EQ(r.sample_rate, 0u);
    EXPECT_EQ(r.channels, 0u);
    EXPECT_EQ(level->load(), 0.0f);
  }
  thread.join();  // every handle gone: the thread ends
}

TEST(AudioThread, AnEndedThreadAnswersThreadGoneAndTheEmptyRecording) {
  auto [commands, receiver] = channel<AudioCommand>();
  receiver.reset();
  AudioHandle handle{std::move(commands), std::make_shared<InputLevel>()};
  EXPECT_EQ(handle.start(), std::unexpected(AudioError::thread_gone()));
  EXPECT_TRUE(handle.stop().empty());
}

#if defined(__linux__)
TEST(AudioThread, SpawnedThreadIsNamed) {
  AudioHandle handle = spawn_audio_thread();
  ASSERT_TRUE(handle.stop().empty());  // the thread runs and answers
  bool found = false;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    found = found || name == "murla-audio";
  }
  EXPECT_TRUE(found);
}
#endif
