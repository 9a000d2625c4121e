// Dictations through the program's runtime in this process: the right Ctrl key held with XTest on
// the test display, the microphone from the test PulseAudio, a stand-in transcriber that returns
// a fixed text, and a focused window of another process that reports what was pasted.

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/commands.hpp"
#include "murla/core/json.hpp"
#include "program_run.hpp"
#include "murla/core/log.hpp"
#include "state/status.hpp"
#include "support/app_fixture.hpp"
#include "support/heard_audio.hpp"
#include "temp_dir.hpp"
#include "x11_session.hpp"

namespace murla::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using murla::test::TempDir;
using platform::testing::Child;
using platform::testing::XSession;
using test::eventually;
using test::run_program;

class FixedTranscriber final : public speech::Transcriber {
public:
  explicit FixedTranscriber(std::string text) : text_(std::move(text)) {}
  Result<speech::Transcript> transcribe(std::span<const float> samples, Language,
                                        std::span<const std::string> vocabulary) const override {
    calls_++;
    last_samples_ = samples.size();
    last_vocabulary_.assign(vocabulary.begin(), vocabulary.end());
    return speech::Transcript{text_, 12};
  }
  mutable std::atomic<int> calls_{0};
  mutable std::size_t last_samples_ = 0;
  mutable std::vector<std::string> last_vocabulary_;

private:
  std::string text_;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_settings(const fs::path& home, const std::string& extra) {
  std::ofstream(test::data_folder_in(home) / "settings.json")
      << R"({"model":"small","formatter":"rules","onboarded":true,"play_sounds":true,"vocabulary":"Oslo, Murla")"
      << extra << "}";
}

// The lines of the window up to its paste report.
std::vector<std::string> until_paste(Child& window) {
  std::vector<std::string> seen;
  while (auto l = window.line()) {
    seen.push_back(*l);
    if (l->starts_with("paste")) break;
  }
  return seen;
}

std::string clipboard() {
  return platform::testing::run_program({"/usr/bin/xclip", "-o", "-selection", "clipboard"});
}

struct Dictation {
  std::shared_ptr<FixedTranscriber> transcriber;
  test::EventLog events;
};

// Waits for idle, puts in the stand-in transcriber and listens to the events.
void prepare(const std::shared_ptr<AppState>& st, Dictation& d, const std::string& text) {
  // Made first, so that the checks after a failed wait find a transcriber to read.
  d.transcriber = std::make_shared<FixedTranscriber>(text);
  // A loaded machine can take long to load even the test model.
  EXPECT_TRUE(eventually([&] { return current_status(*st).kind == Status::Kind::Idle; }, 120s));
  // The hook is running once the permissions event has gone out; give it the moment it needs.
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(st->hook_active_lock);
    return st->hook_active;
  }));
  {
    std::unique_lock lock(st->transcriber_lock);
    st->transcriber = d.transcriber;
  }
  d.events.attach(st->app, {"status", "history", "stats", "level"});
}

void hold_right_ctrl(XSession& x, std::chrono::milliseconds how_long) {
  x.down("Control_R");
  std::this_thread::sleep_for(how_long);
  x.up("Control_R");
}

TEST(Dictation, TheTextLandsInTheFocusedWindowAndIsRecorded) {
  TempDir home;
  test::prepare_data_folder(home.path(), true);
  write_settings(home.path(), R"(,"paste_enabled":true,"restore_clipboard":true)");
  platform::testing::run_program({"/usr/bin/xclip", "-i", "-selection", "clipboard"}, "det gamle", false);
  Child window({MURLA_TEST_WINDOW});
  ASSERT_EQ(window.line(), "ready");
  Dictation d;
  std::vector<std::string> window_lines;
  int code = run_program(home.path(), [&](const shell::AppHandle&, const std::shared_ptr<AppState>& st) {
    prepare(st, d, "hei dette er en test");
    XSession x;
    hold_right_ctrl(x, 900ms);
    window_lines = until_paste(window);
    EXPECT_TRUE(d.events.wait_for_event("status {\"kind\":\"idle\"}", 10s));
    // The old clipboard text comes back after the paste.
    EXPECT_TRUE(eventually([] { return clipboard() == "det gamle"; }, 5s));
    return 0;
  });
  EXPECT_EQ(code, 0);
  EXPECT_THAT(window_lines, ::testing::Contains("paste Hei dette er en test."));
  // The key itself never reached the window: the hook swallows it.
  EXPECT_THAT(window_lines, ::testing::Not(::testing::Contains("press Control_R")));
  EXPECT_EQ(d.transcriber->calls_.load(), 1);
  EXPECT_THAT(d.transcriber->last_vocabulary_, ::testing::ElementsAre("Oslo", "Murla"));
  // About 0.9 s of 16 kHz samples reached the recogniser.
  EXPECT_GT(d.transcriber->last_samples_, 8000u);

  auto kinds = d.events.payloads("status");
  EXPECT_THAT(kinds, ::testing::ElementsAre(R"({"kind":"recording"})", R"({"kind":"transcribing"})",
                                            R"({"kind":"formatting"})", R"({"kind":"pasting"})",
                                            R"({"kind":"idle"})"));
  // The history event follows the history write, the stats event the stats write; idle is last.
  auto all = d.events.events();
  auto pos = [&](const std::string& e) { return std::find(all.begin(), all.end(), e) - all.begin(); };
  EXPECT_LT(pos("history null"), pos("stats null"));
  EXPECT_LT(pos("stats null"), pos("status {\"kind\":\"idle\"}"));
  EXPECT_FALSE(d.events.payloads("level").empty());

  auto history = json::parse_strict(slurp(test::data_folder_in(home.path()) / "history.json"));
  ASSERT_TRUE(history) << history.error();
  ASSERT_EQ(history->size(), 1u);
  EXPECT_EQ((*history)[0]["raw"], "hei dette er en test");
  EXPECT_EQ((*history)[0]["formatted"], "Hei dette er en test.");
  EXPECT_EQ((*history)[0]["transcribe_ms"], 12);
  EXPECT_GT((*history)[0]["audio_seconds"].get<double>(), 0.5);
  auto stats = json::parse_strict(slurp(test::data_folder_in(home.path()) / "stats.json"));
  ASSERT_TRUE(stats) << stats.error();
  EXPECT_EQ((*stats)["dictations"], 1);
  EXPECT_EQ((*stats)["words"], 5);
}

TEST(Dictation, WithPastingOffTheTextIsOnlyCopied) {
  TempDir home;
  test::prepare_data_folder(home.path(), true);
  write_settings(home.path(), R"(,"paste_enabled":false,"restore_clipboard":true)");
  Child window({MURLA_TEST_WINDOW});
  ASSERT_EQ(window.line(), "ready");
  Dictation d;
  std::string copied;
  int code = run_program(home.path(), [&](const shell::AppHandle&, const std::shared_ptr<AppState>& st) {
    prepare(st, d, "kopiert tekst");
    XSession x;
    hold_right_ctrl(x, 700ms);
    EXPECT_TRUE(d.events.wait_for_event("status {\"kind\":\"idle\"}", 10s));
    std::this_thread::sleep_for(800ms);  // past the restore delay: nothing is restored
    copied = clipboard();
    x.tap("a");
    return 0;
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(copied, "Kopiert tekst.");
  // No Ctrl+V reached the window: the next thing it saw is the key typed afterwards.
  EXPECT_EQ(window.line(), "press a");
}

TEST(Dictation, ATooShortPressRecordsNothing) {
  TempDir home;
  test::prepare_data_folder(home.path(), true);
  write_settings(home.path(), "");
  Dictation d;
  int code = run_program(home.path(), [&](const shell::AppHandle&, const std::shared_ptr<AppState>& st) {
    prepare(st, d, "skal ikke komme");
    XSession x;
    hold_right_ctrl(x, 150ms);
    EXPECT_TRUE(d.events.wait_for_event("status {\"kind\":\"idle\"}", 10s));
    std::this_thread::sleep_for(300ms);
    return 0;
  });
  EXPECT_EQ(code, 0);
  EXPECT_THAT(d.events.payloads("status"), ::testing::ElementsAre(R"({"kind":"recording"})", R"({"kind":"idle"})"));
  EXPECT_EQ(d.transcriber->calls_.load(), 0);
  EXPECT_FALSE(fs::exists(test::data_folder_in(home.path()) / "history.json"));
  EXPECT_FALSE(fs::exists(test::data_folder_in(home.path()) / "stats.json"));
}

TEST(Dictation, PressesWhilePausedOrInstallingAreIgnored) {
  TempDir home;
  test::prepare_data_folder(home.path(), true);
  write_settings(home.path(), "");
  Dictation d;
  int code = run_program(home.path(), [&](const shell::AppHandle&, const std::shared_ptr<AppState>& st) {
    prepare(st, d, "nei");
    XSession x;
    set_status(*st, Status::paused());
    hold_right_ctrl(x, 500ms);
    set_status(*st, Status::idle());
    st->update_installing = true;
    hold_right_ctrl(x, 500ms);
    st->update_installing = false;
    std::this_thread::sleep_for(300ms);
    return 0;
  });
  EXPECT_EQ(code, 0);
  EXPECT_THAT(d.events.payloads("status"), ::testing::ElementsAre(R"({"kind":"paused"})", R"({"kind":"idle"})"));
  EXPECT_EQ(d.transcriber->calls_.load(), 0);
}

TEST(Dictation, NoMicrophoneIsShownForFourSeconds) {
  TempDir home;
  test::prepare_data_folder(home.path(), true);
  write_settings(home.path(), "");
  // No sound server, and ALSA without any card.
  fs::path alsa = home.path() / "asound.conf";
  std::ofstream(alsa) << "";
  ::setenv("PULSE_SERVER", "unix:/nonexistent/murla-no-pulse", 1);
  ::setenv("ALSA_CONFIG_PATH", alsa.c_str(), 1);
  Dictation d;
  int code = run_program(home.path(), [&](const shell::AppHandle&, const std::shared_ptr<AppState>& st) {
    prepare(st, d, "nei");
    XSession x;
    hold_right_ctrl(x, 500ms);
    EXPECT_TRUE(d.events.wait_for_event(
        R"(status {"kind":"error","message":"Fikk ikke startet mikrofonen. Fant ingen mikrofon."})", 10s));
    EXPECT_TRUE(d.events.wait_for_event("status {\"kind\":\"idle\"}", 6s));
    return 0;
  });
  EXPECT_EQ(code, 0);
  // The release that followed the failed start was ignored.
  EXPECT_THAT(d.events.payloads("status"),
              ::testing::ElementsAre(R"({"kind":"error","message":"Fikk ikke startet mikrofonen. Fant ingen mikrofon."})",
                                     R"({"kind":"idle"})"));
}

TEST(Dictation, ChangingTheHotkeyReachesTheRunningHook) {
  TempDir home;
  test::prepare_data_folder(home.path(), true);
  write_settings(home.path(), "");
  Dictation d;
  int code = run_program(home.path(), [&](const shell::AppHandle&, const std::shared_ptr<AppState>& st) {
    prepare(st, d, "alt");
    Settings s = st->settings_copy();
    s.hotkey = Hotkey::right_alt;
    EXPECT_EQ(save_settings(st, s), std::nullopt);
    XSession x;
    hold_right_ctrl(x, 300ms);  // no longer the key
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(d.events.payloads("status").empty());
    x.down("Alt_R");
    std::this_thread::sleep_for(700ms);
    x.up("Alt_R");
    EXPECT_TRUE(d.events.wait_for_event("status {\"kind\":\"idle\"}", 10s));
    return 0;
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(d.transcriber->calls_.load(), 1);
}


// Runs `script` with /bin/sh; its output, or nothing when it failed.
std::optional<std::string> shell(const std::string& script) {
  std::string out;
  FILE* p = ::popen(("(" + script + ") 2>/dev/null").c_str(), "r");
  if (!p) return std::nullopt;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, p)) out.append(buffer, n);
  if (::pclose(p) != 0) return std::nullopt;
  return out;
}

// What the recogniser gets is what the microphone heard while the key was held, for each format a
// microphone comes in: the tone at its frequency and level, the sentence whole, at 16 kHz mono,
// from the press to the release. One program runs through all of them.
TEST(Dictation, TheRecogniserGetsWhatTheMicrophoneHeardInEveryFormat) {
  if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "no test sound server (scripts/test.sh starts one)";
  TempDir home;
  test::prepare_data_folder(home.path(), true);
  write_settings(home.path(), "");
  ASSERT_TRUE(shell(test::make_sound_script(home.path().string()))) << "espeak-ng or sox failed";
  const auto sound = test::read_sound(home.path());
  ASSERT_TRUE(sound.has_value());
  const std::string play = "paplay --device=micfeed " + (home.path() / "sound.wav").string();
  log::set_filter("info,murla_core::audio=debug");
  log::Capture lines;
  auto listener = std::make_shared<test::ListeningTranscriber>();

  auto dictate = [&](const std::shared_ptr<AppState>& st, XSession& x) {
    std::size_t n = 0;
    for (const auto& format : test::MICROPHONE_FORMATS) {
      SCOPED_TRACE(format.name);
      const auto module = shell(test::add_microphone_script(format));
      ASSERT_TRUE(module.has_value()) << "the source could not be made";
      lines.clear();
      const auto hold = test::hold_while_playing(
          *sound, [&] { return std::system(play.c_str()) == 0; },
          [&] { return (x.down("Control_R"), std::optional(test::clock_seconds())); },
          [&] { return (x.up("Control_R"), std::optional(test::clock_seconds())); });
      const auto heard = listener->heard(n++, 20s);
      (void)shell(test::remove_microphone_script(module->substr(0, module->find('\n'))));
      ASSERT_TRUE(hold.has_value()) << "the sound never reached the microphone";
      ASSERT_TRUE(heard.has_value()) << "nothing reached the recogniser";
      ASSERT_TRUE(eventually([&] { return current_status(*st).kind == Status::Kind::Idle; }));
      // The test's own capture and the program's both recorded in the microphone's own format.
      const auto opened = test::opened_captures(lines.lines());
      ASSERT_EQ(opened.size(), 2u);
      for (const auto& o : opened)
        EXPECT_THAT(o.format, ::testing::EndsWith(fmt::format("{} Hz, {} channels", format.rate, format.channels)));
      test::expect_heard_as_played(test::hear(*heard, *sound, *hold), *hold, opened.back().seconds);
    }
  };
  int code = run_program(home.path(), [&](const shell::AppHandle&, const std::shared_ptr<AppState>& st) {
    Dictation d;
    prepare(st, d, "");
    {
      std::unique_lock lock(st->transcriber_lock);
      st->transcriber = listener;
    }
    XSession x;
    dictate(st, x);
    return 0;
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace murla::app
