#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "state/status.hpp"
#include "support/app_fixture.hpp"
#include "temp_dir.hpp"

namespace murla::app {
namespace {

TEST(StatusJson, EveryKindInItsCompactForm) {
  struct Case {
    Status status;
    const char* json;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {Status::loading(), R"({"kind":"loading"})"},
      {Status::idle(), R"({"kind":"idle"})"},
      {Status::paused(), R"({"kind":"paused"})"},
      {Status::recording(), R"({"kind":"recording"})"},
      {Status::transcribing(), R"({"kind":"transcribing"})"},
      {Status::formatting(), R"({"kind":"formatting"})"},
      {Status::pasting(), R"({"kind":"pasting"})"},
      {Status::downloading(0.25f, "ggml-silero-v5.1.2.bin"), R"({"kind":"downloading","progress":0.25,"file":"ggml-silero-v5.1.2.bin"})"},
      {Status::downloading(1.0f, "llama.cpp"), R"({"kind":"downloading","progress":1.0,"file":"llama.cpp"})"},
      {Status::downloading(0.0f, "a"), R"({"kind":"downloading","progress":0.0,"file":"a"})"},
      {Status::downloading(nan, "a"), R"({"kind":"downloading","progress":null,"file":"a"})"},
      {Status::downloading(std::numeric_limits<float>::infinity(), "a"), R"({"kind":"downloading","progress":null,"file":"a"})"},
      // The nearest float to 0.1 is written as the shortest text that reads back as it.
      {Status::downloading(0.1f, "a"), R"({"kind":"downloading","progress":0.1,"file":"a"})"},
      {Status::error("Fant ingen mikrofon. \"sitat\"\n"), R"({"kind":"error","message":"Fant ingen mikrofon. \"sitat\"\n"})"},
      {Status::error("blåbær"), R"({"kind":"error","message":"blåbær"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(serialize_status(c.status), c.json);
}

TEST(StatusKinds, OverlayKindsAreTheFourBusyOnes) {
  using K = Status::Kind;
  for (K k : {K::Recording, K::Transcribing, K::Formatting, K::Pasting}) EXPECT_TRUE(is_overlay_kind(k));
  for (K k : {K::Downloading, K::Loading, K::Idle, K::Paused, K::Error}) EXPECT_FALSE(is_overlay_kind(k));
}

TEST(OverlayPlacement, BottomCentreOfTheMonitor) {
  struct Case {
    shell::Monitor monitor;
    shell::Size window;
    shell::Position expected;
  };
  const Case cases[] = {
      {{0, 0, 1920, 1080, 1.0, ""}, {260, 60}, {830, 948}},
      {{0, 0, 1920, 1080, 1.5, ""}, {390, 90}, {765, 882}},
      {{-1920, 0, 1920, 1080, 1.0, ""}, {260, 60}, {-1090, 948}},
      {{0, 0, 1920, 1080, 1.25, ""}, {260, 60}, {830, 930}},
      {{0, 0, 1920, 1080, 1.1, ""}, {260, 60}, {830, 941}},
      // A window wider than the monitor stands out to the left by half the excess.
      {{100, 50, 200, 300, 1.0, ""}, {260, 60}, {70, 218}},
      // An odd difference truncates toward zero on both sides of zero.
      {{0, 0, 201, 100, 1.0, ""}, {100, 10}, {50, 18}},
      {{0, 0, 100, 100, 1.0, ""}, {201, 10}, {-50, 18}},
      // NaN scale: no margin.
      {{0, 0, 1000, 500, std::numeric_limits<double>::quiet_NaN(), ""}, {100, 50}, {450, 450}},
  };
  for (const auto& c : cases) {
    auto p = overlay_position(c.monitor, c.window);
    EXPECT_EQ(p.x, c.expected.x) << c.monitor.scale_factor;
    EXPECT_EQ(p.y, c.expected.y) << c.monitor.scale_factor;
  }
}

TEST(OverlayPlacement, MarginTruncatesAndSaturates) {
  EXPECT_EQ(overlay_margin(1.0), 72);
  EXPECT_EQ(overlay_margin(1.1), 79);
  EXPECT_EQ(overlay_margin(1.25), 90);
  EXPECT_EQ(overlay_margin(-1.01), -72);
  EXPECT_EQ(overlay_margin(1e12), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(overlay_margin(-1e12), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(overlay_margin(std::numeric_limits<double>::quiet_NaN()), 0);
}

TEST(OverlayPlacement, ArithmeticWrapsAt32Bits) {
  shell::Monitor m{std::numeric_limits<std::int32_t>::max() - 10, std::numeric_limits<std::int32_t>::max() - 10,
                   100, 100, 1.0, ""};
  auto p = overlay_position(m, {20, 10});
  EXPECT_EQ(p.x, std::numeric_limits<std::int32_t>::min() + 29);
  EXPECT_EQ(p.y, std::numeric_limits<std::int32_t>::min() + 7);
}

}  // namespace
}  // namespace murla::app

namespace murla::app {
namespace {

TEST(StatusChanges, AThreadMovesOnOnlyFromTheStatusItSetItself) {
  murla::test::TempDir dir;
  auto st = test::headless_state(dir.path());
  // A dictation's status, then an engine start-up's: the dictation leaves the engine's alone.
  StatusStamp recording = set_status(*st, Status::recording());
  auto transcribing = set_status_after(*st, recording, Status::transcribing());
  ASSERT_TRUE(transcribing);
  set_status(*st, Status::loading());
  EXPECT_FALSE(set_status_after(*st, *transcribing, Status::idle()));
  EXPECT_EQ(current_status(*st), Status::loading());
  // Even when the status comes back to the same kind, it is another thread's.
  set_status(*st, Status::transcribing());
  EXPECT_FALSE(set_status_after(*st, *transcribing, Status::formatting()));
  // An error report from a status that is gone is logged, not shown.
  report_error(*st, "Transkripsjonen feilet.", *transcribing);
  EXPECT_EQ(current_status(*st), Status::transcribing());

  // Pause and resume only between idle and paused, each in one step.
  set_status(*st, Status::idle());
  toggle_paused(*st);
  EXPECT_EQ(current_status(*st), Status::paused());
  set_paused_if_possible(*st, true);
  EXPECT_EQ(current_status(*st), Status::paused());
  toggle_paused(*st);
  EXPECT_EQ(current_status(*st), Status::idle());
  set_status(*st, Status::error("e"));
  toggle_paused(*st);
  set_paused_if_possible(*st, true);
  EXPECT_EQ(current_status(*st), Status::error("e"));
}

}  // namespace
}  // namespace murla::app
