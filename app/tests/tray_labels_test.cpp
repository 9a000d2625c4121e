/*
 * Checks the tray label for every status kind, including how a download's file name picks its
 * wording, and how download_percent truncates a float progress.
 */
#include <limits>

#include <gtest/gtest.h>

#include "tray/tray.hpp"

namespace murla::app {
namespace {

TEST(TrayLabels, EveryStatus) {
  struct Case {
    Status status;
    const char* label;
  };
  // As these cases fix it, a name starting with llama gives llama.cpp, one ending in lowercase
  // .gguf the language model, and any other name, even MODEL.GGUF or a bare gguf, the speech
  // model.
  const Case cases[] = {
      {Status::loading(), "Laster talemodell"},
      {Status::idle(), "Klar"},
      {Status::paused(), "Pause"},
      {Status::recording(), "Lytter"},
      {Status::transcribing(), "Transkriberer"},
      {Status::formatting(), "Formaterer"},
      {Status::pasting(), "Limer inn"},
      {Status::error("Noe gikk galt."), "Noe gikk galt."},
      {Status::downloading(0.5f, "Qwen3-4B-Instruct-2507-Q4_K_M.gguf"), "Laster ned språkmodell, 50 %"},
      {Status::downloading(0.5f, "llama.cpp"), "Laster ned llama.cpp, 50 %"},
      {Status::downloading(0.5f, "ggml-nb-whisper-large-q5_0.bin"), "Laster ned talemodell, 50 %"},
      {Status::downloading(0.5f, "MODEL.GGUF"), "Laster ned talemodell, 50 %"},
      {Status::downloading(0.5f, "llama.GGUF"), "Laster ned llama.cpp, 50 %"},
      {Status::downloading(0.5f, "gguf"), "Laster ned talemodell, 50 %"},
      {Status::downloading(0.5f, ".gguf"), "Laster ned språkmodell, 50 %"},
  };
  for (const auto& c : cases) EXPECT_EQ(status_label(c.status), c.label);
}

TEST(TrayLabels, PercentIsTruncatedInFloatArithmetic) {
  struct Case {
    float progress;
    std::uint32_t percent;
  };
  // 0.29f times 100 rounds to 29.0 in float but stays 28.99… in double; negatives and NaN give 0,
  // overflow saturates, and 12.345f shows progress above 1 is not capped at 100.
  const Case cases[] = {
      {0.999f, 99},
      {1.0f, 100},
      {0.0f, 0},
      {0.29f, 29},  // 28 in double arithmetic
      {-0.5f, 0},
      {std::numeric_limits<float>::quiet_NaN(), 0},
      {std::numeric_limits<float>::infinity(), std::numeric_limits<std::uint32_t>::max()},
      {1e9f, std::numeric_limits<std::uint32_t>::max()},
      {12.345f, 1234},
  };
  for (const auto& c : cases) EXPECT_EQ(download_percent(c.progress), c.percent) << c.progress;
}

}  // namespace
}  // namespace murla::app
