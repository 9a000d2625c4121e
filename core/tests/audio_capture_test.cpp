#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "murla/core/audio/capture.hpp"
#include "murla/core/audio/capture_callbacks.hpp"

using namespace murla;
using namespace murla::audio;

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
  EXPECT_EQ(buffer.samples, want);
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
    EXPECT_EQ(buffer.samples, c.block) << c.name;
  }

  // An empty block changes nothing; blocks append in arrival order.
  RecordingBuffer buffer;
  InputLevel level;
  on_input_i16(buffer, level, std::vector<std::int16_t>{16384, 16384});
  on_input_i16(buffer, level, std::vector<std::int16_t>{});
  EXPECT_EQ(level.load(), 0.5f);
  on_input_i16(buffer, level, std::vector<std::int16_t>{-8192});
  EXPECT_EQ(level.load(), 0.25f);
  EXPECT_EQ(buffer.samples, (std::vector<float>{0.5f, 0.5f, -0.25f}));
}

TEST(CaptureCallbacks, BufferGrowsPastItsReservationWithoutCopyingEveryBlock) {
  RecordingBuffer buffer;
  buffer.samples.reserve(4800);
  InputLevel level;
  const std::vector<float> block(960, 0.1f);
  std::size_t reallocations = 0;
  for (int i = 0; i < 2000; ++i) {
    const std::size_t before = buffer.samples.capacity();
    on_input_f32(buffer, level, block);
    reallocations += buffer.samples.capacity() != before;
  }
  EXPECT_EQ(buffer.samples.size(), 2000u * 960u);
  EXPECT_LE(reallocations, 12u);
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
