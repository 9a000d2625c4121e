#include "murla/platform/sound_cues.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace murla::platform {
namespace {

std::uint32_t u32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
std::uint16_t u16(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}
std::int16_t sample(const std::vector<std::uint8_t>& b, std::size_t i) {
  return static_cast<std::int16_t>(u16(b, 44 + 2 * i));
}
std::string tag(const std::vector<std::uint8_t>& b, std::size_t at) {
  return std::string(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at) + 4);
}
std::uint64_t fnv1a(const std::vector<std::uint8_t>& b) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (auto c : b) h = (h ^ c) * 0x100000001b3ull;
  return h;
}

struct CueCase {
  const char* name;
  const std::vector<std::uint8_t>& (*cue)();
  float f0, f1;
  std::uint64_t digest;  // of the exact bytes; checked once against an independent float32 model
};
void PrintTo(const CueCase& c, std::ostream* os) { *os << c.name; }


class CueBytes : public testing::TestWithParam<CueCase> {};

TEST_P(CueBytes, IsTheExactQuietGlidingTone) {
  const auto& c = GetParam();
  const auto& wav = c.cue();
  ASSERT_EQ(wav.size(), 9746u);
  EXPECT_EQ(wav, render_cue_wav(c.f0, c.f1));

  EXPECT_EQ(tag(wav, 0), "RIFF");
  EXPECT_EQ(u32(wav, 4), 9738u);
  EXPECT_EQ(tag(wav, 8), "WAVE");
  EXPECT_EQ(tag(wav, 12), "fmt ");
  EXPECT_EQ(u32(wav, 16), 16u);
  EXPECT_EQ(u16(wav, 20), 1u);
  EXPECT_EQ(u16(wav, 22), 1u);
  EXPECT_EQ(u32(wav, 24), 44100u);
  EXPECT_EQ(u32(wav, 28), 88200u);
  EXPECT_EQ(u16(wav, 32), 2u);
  EXPECT_EQ(u16(wav, 34), 16u);
  EXPECT_EQ(tag(wav, 36), "data");
  EXPECT_EQ(u32(wav, 40), 9702u);

  EXPECT_EQ(sample(wav, 0), 0);
  EXPECT_EQ(sample(wav, CUE_SAMPLES - 1), 0);
  int peak = 0;
  for (std::size_t i = 0; i < CUE_SAMPLES; ++i) peak = std::max(peak, std::abs(int{sample(wav, i)}));
  EXPECT_LE(peak, 524);
  EXPECT_GT(peak, 300);  // audible, not silence

  EXPECT_EQ(fnv1a(wav), c.digest) << std::hex << fnv1a(wav);
}

INSTANTIATE_TEST_SUITE_P(Cues, CueBytes,
                         testing::Values(CueCase{"start", &start_cue, 660, 440, 0xb2de3b59e8ebe416},
                                         CueCase{"stop", &stop_cue, 520, 330, 0xcdf8eeae79d90a11}),
                         [](const auto& info) { return std::string(info.param.name); });

// Several threads ask for both cues at the same moment, then ask again; exits with 0 when every
// caller got the very same bytes each time and they are the tones.
[[noreturn]] void ask_for_the_cues_from_several_threads() {
  constexpr std::size_t n = 8;
  std::latch together(n);
  std::vector<const std::uint8_t*> start(n), stop(n);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < n; ++i)
    threads.emplace_back([&, i] {
      together.arrive_and_wait();
      // Half start with the start cue, half with the stop cue.
      if (i % 2) {
        start[i] = start_cue().data();
        stop[i] = stop_cue().data();
      } else {
        stop[i] = stop_cue().data();
        start[i] = start_cue().data();
      }
    });
  for (auto& t : threads) t.join();
  auto all_same = [](const std::vector<const std::uint8_t*>& v) {
    return std::all_of(v.begin(), v.end(), [&](const std::uint8_t* p) { return p == v.front(); });
  };
  if (!all_same(start) || !all_same(stop)) {
    std::fputs("threads got different bytes\n", stderr);
    std::exit(1);
  }
  for (int again = 0; again < 3; ++again) {
    if (start_cue().data() != start.front() || stop_cue().data() != stop.front()) {
      std::fputs("a later call got other bytes\n", stderr);
      std::exit(1);
    }
  }
  if (start_cue() != render_cue_wav(660, 440) || stop_cue() != render_cue_wav(520, 330)) {
    std::fputs("a cue is not its tone\n", stderr);
    std::exit(1);
  }
  std::exit(0);
}

// The cues' first use, in a fresh process so that it really is the first: each cue is rendered
// once and kept. A cue made per thread, rendered again on a later call, or made twice by a race
// shows as bytes at another address.
TEST(CueBytes, EachCueIsMadeOnceAndKeptWhicheverThreadAsksFirst) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ask_for_the_cues_from_several_threads(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace murla::platform
