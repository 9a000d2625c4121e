#include "murla/platform/sound_cues.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>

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

TEST(CueBytes, EachCueIsMadeOnceAndKept) {
  EXPECT_EQ(&start_cue(), &start_cue());
  EXPECT_EQ(&stop_cue(), &stop_cue());
  EXPECT_NE(start_cue(), stop_cue());
}

}  // namespace
}  // namespace murla::platform
