// Holds of the hotkey while other threads change the status, through the program's runtime in
// this process: right Ctrl held with XTest on the test display, the microphone from the test
// PulseAudio, and a stand-in transcriber.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/commands.hpp"
#include "murla/core/thread.hpp"
#include "program_run.hpp"
#include "state/hotkey_loop.hpp"
#include "state/status.hpp"
#include "support/app_fixture.hpp"
#include "temp_dir.hpp"
#include "x11_session.hpp"

namespace murla::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using murla::test::TempDir;
using platform::testing::XSession;
using test::eventually;

// Returns a fixed text; each call waits until the test lets it go when `held`.
class StandInTranscriber final : public speech::Transcriber {
public:
  explicit StandInTranscriber(bool held) : held_(held) {}
  Result<speech::Transcript> transcribe(std::span<const float>, Language, std::span<const std::string>) const override {
    std::unique_lock lock(m_);
    ++calls_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !held_ || released_ >= calls_; });
    return speech::Transcript{"hei", 1};
  }
  int calls() const {
    std::lock_guard lock(m_);
    return calls_;
  }
  void release_one() {
    std::lock_guard lock(m_);
    ++released_;
    cv_.notify_all();
  }

private:
  const bool held_;
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  mutable int calls_ = 0;
  int released_ = 0;
};

std::shared_ptr<StandInTranscriber> ready_for_dictation(const std::shared_ptr<AppState>& st, bool held) {
  EXPECT_TRUE(eventually([&] { return current_status(*st).kind == Status::Kind::Idle; }));
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(st->hook_active_lock);
    return st->hook_active;
  }));
  auto transcriber = std::make_shared<StandInTranscriber>(held);
  std::unique_lock lock(st->transcriber_lock);
  st->transcriber = transcriber;
  return transcriber;
}

bool is(const std::shared_ptr<AppState>& st, Status::Kind kind) { return current_status(*st).kind == kind; }

TEST(HoldDictation, EveryStatusArrivingDuringAHoldEndsTheCaptureAtRelease) {
  TempDir home;
  test::prepare_data_folder(home.path(), true);
  // An engine start-up's loading, its download progress, its final idle (or a dictation's).
  const Status arriving[] = {Status::loading(), Status::downloading(0.5f, "ggml-nb-whisper-small-q5_0.bin"),
                             Status::idle()};
  std::vector<std::string> left_recording;
  std::vector<int> dictated;
  int code = test::run_program(home.path(), [&](const shell::AppHandle&, const std::shared_ptr<AppState>& st) {
    auto transcriber = ready_for_dictation(st, false);
    XSession x;
    for (const Status& status : arriving) {
      SCOPED_TRACE(serialize_status(status));
      set_status(*st, Status::idle());
      const int before = transcriber->calls();
      x.down("Control_R");
      EXPECT_TRUE(eventually([&] { return is(st, Status::Kind::Recording); }, 5s));
      std::this_thread::sleep_for(300ms);
      set_status(*st, status);
      std::this_thread::sleep_for(400ms);
      x.up("Control_R");
      // The dictation is not lost: it reaches the recogniser.
      EXPECT_TRUE(eventually([&] { return transcriber->calls() == before + 1; }, 5s));
      // And the microphone is off: nothing is recording any more.
      audio::Recording rest = st->audio.stop();
      left_recording.push_back(rest.sample_rate == 0 ? "" : std::to_string(rest.samples.size()) + " samples");
      dictated.push_back(transcriber->calls() - before);
    }
    return 0;
  });
  EXPECT_EQ(code, 0);
  EXPECT_THAT(left_recording, ::testing::ElementsAre("", "", ""));
  EXPECT_THAT(dictated, ::testing::ElementsAre(1, 1, 1));
}

TEST(HoldDictation, ADictationLeavesAStatusSetByAnotherThreadWhileItWorked) {
  TempDir home;
  test::prepare_data_folder(home.path(), true);
  // An engine start-up begins (or fails) while the dictation is being transcribed.
  const Status arriving[] = {Status::loading(), Status::error("Kunne ikke laste ned modellen. Nettverksfeil: x")};
  std::vector<Status> after;
  int code = test::run_program(home.path(), [&](const shell::AppHandle& app, const std::shared_ptr<AppState>& st) {
    auto transcriber = ready_for_dictation(st, true);
    test::EventLog events;
    events.attach(app, {"history"});
    XSession x;
    int round = 0;
    for (const Status& status : arriving) {
      ++round;
      set_status(*st, Status::idle());
      x.down("Control_R");
      EXPECT_TRUE(eventually([&] { return is(st, Status::Kind::Recording); }, 5s));
      std::this_thread::sleep_for(600ms);
      x.up("Control_R");
      EXPECT_TRUE(eventually([&] { return is(st, Status::Kind::Transcribing); }, 5s));
      set_status(*st, status);
      transcriber->release_one();
      EXPECT_TRUE(events.wait_for([&](const auto& ev) { return static_cast<int>(ev.size()) == round; }, 5s));
      std::this_thread::sleep_for(300ms);
      after.push_back(current_status(*st));
    }
    return 0;
  });
  EXPECT_EQ(code, 0);
  EXPECT_THAT(after, ::testing::ElementsAre(arriving[0], arriving[1]));
}

TEST(HoldDictation, AHotkeySavedWhileTheHookStartsReachesTheHook) {
  TempDir dir;
  auto st = test::headless_state(dir.path());
  st->audio = audio::spawn_audio_thread();
  set_status(*st, Status::idle());
  auto transcriber = std::make_shared<StandInTranscriber>(false);
  st->transcriber = transcriber;
  test::EventLog events;
  events.attach(st->app, {"status"});
  // The user saves right Alt while the hook is still being installed for right Ctrl.
  HookStarter start = [&](Sender<platform::HotkeyEvent> sender, Hotkey hotkey) {
    auto started = platform::start_hook(std::move(sender), hotkey);
    Settings s = st->settings_copy();
    s.hotkey = Hotkey::right_alt;
    EXPECT_EQ(save_settings(st, s), std::nullopt);
    return started;
  };
  spawn_detached("murla-hotkey-events", "hotkey thread", [st, start] { hotkey_loop(st, start); });
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(st->hook_active_lock);
    return st->hook_active;
  }));
  XSession x;
  x.down("Control_R");
  std::this_thread::sleep_for(300ms);
  x.up("Control_R");
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(events.payloads("status").empty()) << "right Ctrl is no longer the key";
  x.down("Alt_R");
  std::this_thread::sleep_for(600ms);
  x.up("Alt_R");
  EXPECT_TRUE(events.wait_for_event(R"(status {"kind":"recording"})", 5s));
  EXPECT_TRUE(eventually([&] { return transcriber->calls() == 1; }, 5s));
  // The dictation ends (and its clipboard is put back) before the test process does.
  EXPECT_TRUE(events.wait_for_event(R"(status {"kind":"idle"})", 10s));
  std::this_thread::sleep_for(1s);
}

}  // namespace
}  // namespace murla::app
