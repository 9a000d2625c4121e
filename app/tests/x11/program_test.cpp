// The program's start-up, status effects and tray, run in this process on the test display
// (Xvfb with a window manager, a compositor and a tray host), one program per test case.

#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "murla/core/log.hpp"
#include "murla/engine/llama/llama_server.hpp"
#include "program_run.hpp"
#include "state/status.hpp"
#include "temp_dir.hpp"
#include "tray/tray.hpp"
#include "tray/tray_icons.hpp"
#include "x11_session.hpp"
#include "x_probe.hpp"

namespace murla::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using murla::test::TempDir;
using test::eventually;
using test::run_program;

// True only when the window exists and its visibility query succeeds with true; a missing window
// or a failed query both count as hidden.
bool visible(const shell::AppHandle& app, const char* label) {
  auto w = app.get_window(label);
  if (!w) return false;
  auto v = w->is_visible();
  return v && *v;
}

// Marks the test as skipped when the tiny whisper model is absent from the fixtures folder.
void skip_without_fixtures() {
  if (!fs::exists(test::FIXTURES / "whisper" / "for-tests-ggml-tiny.bin")) {
    GTEST_SKIP() << "whisper fixtures missing in " << test::FIXTURES;
  }
}

// Runs the program on an empty home: main must appear, the overlay must not, and the data folder
// must be created with mode 0700.
TEST(Program, FirstStartMakesTheFolderWritesNothingAndShowsMain) {
  TempDir home;
  // Both flags start at the value that fails, so a callback that never runs cannot pass.
  bool main_shown = false, overlay_shown = true;
  std::vector<std::string> names;
  int code = run_program(home.path(), [&](const shell::AppHandle& app, const std::shared_ptr<AppState>&) {
    main_shown = eventually([&] { return visible(app, "main"); });
    overlay_shown = visible(app, "overlay");
    // The folder is listed while the program is still running, inside the callback, not after it
    // has ended.
    for (const auto& e : fs::directory_iterator(test::data_folder_in(home.path()))) {
      names.push_back(e.path().filename().string());
    }
    return 0;
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(main_shown);
  EXPECT_FALSE(overlay_shown);
  // The engine start-up may have made "models" meanwhile; none of the three files exists.
  for (const auto& n : names) EXPECT_EQ(n, "models");
  // The mode must be exactly 0700; any group or other bit makes this fail.
  EXPECT_EQ(fs::status(test::data_folder_in(home.path())).permissions(), fs::perms(0700));
}

// History and vocabulary are the user's alone: a data folder and models folder that an earlier
// version left open to everyone are made private at the next start, which says so.
TEST(Program, AnOpenDataFolderIsMadePrivateWithALogLine) {
  skip_without_fixtures();
  TempDir home;
  test::prepare_data_folder(home.path(), true);
  const fs::path folder = test::data_folder_in(home.path());
  // Both folders are opened to 0755 so that the start has something to tighten; the log line must
  // report 755 as the old mode.
  fs::permissions(folder, fs::perms(0755));
  fs::permissions(folder / "models", fs::perms(0755));
  // The capture is made before the program runs, so it records the lines written during start-up.
  log::Capture capture;
  int code = run_program(home.path(), [&](const shell::AppHandle&, const std::shared_ptr<AppState>& st) {
    EXPECT_TRUE(eventually([&] { return current_status(*st).kind == Status::Kind::Idle; }));
    return 0;
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(fs::status(folder).permissions(), fs::perms(0700));
  EXPECT_EQ(fs::status(folder / "models").permissions(), fs::perms(0700));
  // Each folder gets its own info line naming its full path, the old mode and the new one.
  for (const fs::path& made : {folder, folder / "models"}) {
    EXPECT_TRUE(capture.contains(spdlog::level::info, "murla_lib::state",
                                 fmt::format("made {} private to its owner (mode 755, now 700)", made.string())))
        << made;
  }
}

TEST(Program, AReturningUserStartsInTheTray) {
  skip_without_fixtures();
  TempDir home;
  test::prepare_data_folder(home.path(), true);
  bool any_shown = true;
  std::string tooltip, status_text, pause_text;
  bool pause_enabled = false;
  int code = run_program(home.path(), [&](const shell::AppHandle& app, const std::shared_ptr<AppState>& st) {
    EXPECT_TRUE(eventually([&] { return current_status(*st).kind == Status::Kind::Idle; }));
    // Gives any window that would open the time to do so, so that "none shown" is not read too
    // early.
    std::this_thread::sleep_for(300ms);
    any_shown = visible(app, "main") || visible(app, "overlay");
    auto tray = st->tray_copy();
    // A missing value becomes an empty string, which fails the comparison instead of throwing.
    tooltip = tray->icon.tooltip().value_or("");
    status_text = tray->status_item.text().value_or("");
    pause_text = tray->pause_item.text().value_or("");
    pause_enabled = tray->pause_item.enabled().value_or(false);
    return 0;
  });
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(any_shown);
  EXPECT_EQ(tooltip, "Murla: Klar");
  EXPECT_EQ(status_text, "Klar");
  EXPECT_EQ(pause_text, "Pause lytting");
  EXPECT_TRUE(pause_enabled);
}

// Closing main only hides it: the window still exists afterwards and show_main_window brings it
// back.
TEST(Program, ClosingMainHidesItAndTheProgramGoesOn) {
  TempDir home;
  bool hidden = false, back = false;
  int code = run_program(home.path(), [&](const shell::AppHandle& app, const std::shared_ptr<AppState>&) {
    EXPECT_TRUE(eventually([&] { return visible(app, "main"); }));
    (void)app.get_window("main")->close();
    hidden = eventually([&] { return !visible(app, "main"); });
    EXPECT_TRUE(app.get_window("main").has_value());
    show_main_window(app);
    back = eventually([&] { return visible(app, "main"); });
    // A code other than 0 shows that run_program returns the callback's own value.
    return 7;
  });
  EXPECT_EQ(code, 7);
  EXPECT_TRUE(hidden);
  EXPECT_TRUE(back);
}

TEST(Program, TheOverlayShowsWithoutTakingTheFocusAndHidesLater) {
  TempDir home;
  test::prepare_data_folder(home.path(), true);
  // A window of another process holds the focus, so the test can check that the overlay never
  // takes it; "ready" is the first line the window prints.
  platform::testing::Child other({MURLA_TEST_WINDOW});
  ASSERT_EQ(other.line(), "ready");
  int code = run_program(home.path(), [&](const shell::AppHandle& app, const std::shared_ptr<AppState>& st) {
    eventually([&] { return current_status(*st).kind == Status::Kind::Idle; });
    // Active and focused windows are recorded before the overlay appears and compared after each
    // change.
    const unsigned long active = test::active_window();
    const unsigned long focus = test::focus_window();
    EXPECT_NE(active, 0u);

    set_status(*st, Status::recording());
    // Checked right after set_status without waiting, so the overlay must become visible within
    // that call.
    EXPECT_TRUE(visible(app, "overlay"));
    auto overlay = *app.get_window("overlay");
    auto monitor = app.primary_monitor();
    auto size = overlay.outer_size();
    if (monitor && *monitor && size) {
      // The expected spot comes from overlay_position for the primary monitor and the overlay's
      // outer size; the position is read back from the display and polled for up to 3 s.
      shell::Position want = overlay_position(**monitor, *size);
      EXPECT_TRUE(eventually([&] {
        auto at = overlay.outer_position();
        return at && at->x == want.x && at->y == want.y;
      }, 3s)) << want.x << "," << want.y;
    } else {
      ADD_FAILURE() << "no monitor or size";
    }
    // Leaves time for any focus change to happen before active and focus are compared again.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(test::active_window(), active);
    EXPECT_EQ(test::focus_window(), focus);

    // idle, then recording again within the hide delay: the overlay stays.
    set_status(*st, Status::idle());
    // The 100 ms idle gap is shorter than the hide delay, so the pending hide must not take effect
    // once recording comes back.
    std::this_thread::sleep_for(100ms);
    set_status(*st, Status::recording());
    std::this_thread::sleep_for(600ms);
    EXPECT_TRUE(visible(app, "overlay"));

    // pasting, then idle: gone after the delay, not before.
    set_status(*st, Status::pasting());
    set_status(*st, Status::idle());
    // The overlay is still visible 200 ms after idle and gone within about 2 s more, so the hide
    // delay lies between those two times.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(visible(app, "overlay"));
    EXPECT_TRUE(eventually([&] { return !visible(app, "overlay"); }, 2s));

    // An error is not an overlay status either.
    set_status(*st, Status::transcribing());
    set_status(*st, Status::error("feil"));
    EXPECT_TRUE(eventually([&] { return !visible(app, "overlay"); }, 2s));
    EXPECT_EQ(test::active_window(), active);
    return 0;
  });
  EXPECT_EQ(code, 0);
}

// One expected tray state per row: `installing` is stored in update_installing before `status` is
// set, and `picture` holds the PNG bytes of the expected icon.
struct TrayRow {
  Status status;
  bool installing;
  std::span<const std::uint8_t> picture;
  std::string tooltip, status_text, pause_text;
  bool pause_enabled;
};

TEST(Program, TheTrayFollowsTheStatus) {
  TempDir home;
  test::prepare_data_folder(home.path(), true);
  // Row order matters: the last row expects the status text "Noe feilet." left by the row before
  // it, because while installing only the picture and the tooltip change.
  const TrayRow rows[] = {
      {Status::idle(), false, TRAY_ICON_IDLE, "Murla: Klar", "Klar", "Pause lytting", true},
      {Status::paused(), false, TRAY_ICON_IDLE, "Murla: Pause", "Pause", "Fortsett", true},
      {Status::recording(), false, TRAY_ICON_RECORDING, "Murla: Lytter", "Lytter", "Pause lytting", false},
      {Status::loading(), false, TRAY_ICON_BUSY, "Murla: Laster talemodell", "Laster talemodell", "Pause lytting", false},
      {Status::downloading(0.29f, "llama.cpp"), false, TRAY_ICON_BUSY, "Murla: Laster ned llama.cpp, 29 %",
       "Laster ned llama.cpp, 29 %", "Pause lytting", false},
      {Status::error("Noe feilet."), false, TRAY_ICON_IDLE, "Murla: Noe feilet.", "Noe feilet.", "Pause lytting", false},
      // While an update installs, only the picture and the tooltip change.
      {Status::transcribing(), true, TRAY_ICON_BUSY, "Murla: Transkriberer", "Noe feilet.", "Pause lytting", false},
  };
  std::vector<std::string> menu;
  int code = run_program(home.path(), [&](const shell::AppHandle&, const std::shared_ptr<AppState>& st) {
    eventually([&] { return current_status(*st).kind == Status::Kind::Idle; });
    // The tray is copied once before the loop, yet each row reads new values from the copy, so the
    // copy must still reach the tray the program updates.
    auto tray = *st->tray_copy();
    menu = tray.icon.menu_ids().value_or(std::vector<std::string>{});
    EXPECT_EQ(tray.update_item.text().value_or(""), "Se etter oppdatering");
    for (const auto& row : rows) {
      SCOPED_TRACE(row.tooltip);
      st->update_installing = row.installing;
      set_status(*st, row.status);
      // Read straight after set_status with no wait, so the tray must be updated before set_status
      // returns to this thread.
      EXPECT_EQ(tray.icon.tooltip().value_or(""), row.tooltip);
      EXPECT_EQ(tray.status_item.text().value_or(""), row.status_text);
      EXPECT_EQ(tray.pause_item.text().value_or(""), row.pause_text);
      // The fallback is the opposite of the expected value, so a missing value fails.
      EXPECT_EQ(tray.pause_item.enabled().value_or(!row.pause_enabled), row.pause_enabled);
      // In every row the status item stays disabled and the update item stays enabled.
      EXPECT_FALSE(tray.status_item.enabled().value_or(true));
      EXPECT_TRUE(tray.update_item.enabled().value_or(false));
      auto shown = tray.icon.image();
      // The icons are compared as decoded RGBA pixels, not as PNG bytes.
      auto want = shell::Image::from_png(row.picture);
      EXPECT_TRUE(shown && want);
      if (shown && want) {
        EXPECT_EQ(shown->rgba, want->rgba);
      }
    }
    // Clears the flag before returning, so the program does not end in the installing state.
    st->update_installing = false;
    return 0;
  });
  EXPECT_EQ(code, 0);
  EXPECT_THAT(menu, ::testing::ElementsAre("status", "pause", "", "update", "settings", "", "quit"));
}

// Eight threads each store 40 statuses while a ninth posts 40 more through the event loop; if
// set_status and the loop waited on each other, join would never return.
TEST(Program, SetStatusFromManyThreadsAndTheLoopDoesNotDeadlock) {
  TempDir home;
  test::prepare_data_folder(home.path(), true);
  int code = run_program(home.path(), [&](const shell::AppHandle& app, const std::shared_ptr<AppState>& st) {
    eventually([&] { return current_status(*st).kind == Status::Kind::Idle; });
    const Status kinds[] = {Status::recording(), Status::transcribing(), Status::idle(), Status::paused(),
                            Status::downloading(0.5f, "x.gguf"), Status::error("e")};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        // Offsetting by t makes the threads store different kinds at the same time; for example
        // thread 3 at step 4 stores kinds[7 % 6], which is transcribing.
        for (int i = 0; i < 40; ++i) set_status(*st, kinds[(t + i) % 6]);
      });
    }
    threads.emplace_back([&] {
      for (int i = 0; i < 40; ++i) (void)app.run_on_loop([&] { set_status(*st, kinds[i % 6]); });
    });
    for (auto& t : threads) t.join();
    // The last store wins; one more from a single thread brings the tray in line with it.
    set_status(*st, Status::paused());
    // No wait is needed: a single set_status from one thread leaves the status and the tray
    // agreeing with it.
    EXPECT_EQ(current_status(*st), Status::paused());
    auto tray = *st->tray_copy();
    EXPECT_EQ(tray.icon.tooltip().value_or(""), "Murla: Pause");
    EXPECT_EQ(tray.pause_item.text().value_or(""), "Fortsett");
    return 0;
  });
  EXPECT_EQ(code, 0);
}

TEST(Program, ThePauseItemTogglesOnlyBetweenIdleAndPaused) {
  TempDir home;
  test::prepare_data_folder(home.path(), true);
  int code = run_program(home.path(), [&](const shell::AppHandle& app, const std::shared_ptr<AppState>& st) {
    eventually([&] { return current_status(*st).kind == Status::Kind::Idle; });
    // The handler is run on the event loop, the same way a real menu click reaches it.
    auto click = [&] { (void)app.run_on_loop([&] { on_tray_menu_event(app, "pause"); }); };
    click();
    EXPECT_EQ(current_status(*st), Status::paused());
    click();
    EXPECT_EQ(current_status(*st), Status::idle());
    // From recording, loading, downloading or error, a click on pause leaves the status unchanged.
    for (const Status& s : {Status::recording(), Status::loading(), Status::downloading(0.1f, "a"), Status::error("e")}) {
      set_status(*st, s);
      click();
      EXPECT_EQ(current_status(*st), s);
    }
    // The status item cannot be clicked; an unknown id does nothing either.
    (void)app.run_on_loop([&] { on_tray_menu_event(app, "status"); });
    // The status is still the last error, so the click on "status" changed nothing.
    EXPECT_EQ(current_status(*st), Status::error("e"));
    return 0;
  });
  EXPECT_EQ(code, 0);
}

TEST(Program, ErrorReportsReturnToIdleOnlyWithASpeechModel) {
  TempDir home;
  test::prepare_data_folder(home.path(), true);
  int code = run_program(home.path(), [&](const shell::AppHandle&, const std::shared_ptr<AppState>& st) {
    eventually([&] { return current_status(*st).kind == Status::Kind::Idle; });
    // The return to idle depends on a loaded speech model, so the test first checks that one is
    // present.
    EXPECT_TRUE(st->has_transcriber());

    // Two reports 1 s apart: the second is shown, and the first clear ends it 4 s after the first.
    auto start = std::chrono::steady_clock::now();
    report_error(*st, "Første.");
    std::this_thread::sleep_for(1s);
    report_error(*st, "Andre.");
    EXPECT_EQ(current_status(*st), Status::error("Andre."));
    // Reports at 0 s and 1 s: the clear that belongs to the first report comes at about 4 s and
    // ends the second report early, so idle must come at or after 3.9 s (100 ms slack) and within
    // 6 s.
    EXPECT_TRUE(eventually([&] { return current_status(*st).kind == Status::Kind::Idle; }, 6s));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 3900ms);

    // An error followed by another status within 4 s: that status stays.
    report_error(*st, "Feil.");
    set_status(*st, Status::loading());
    std::this_thread::sleep_for(4500ms);
    EXPECT_EQ(current_status(*st), Status::loading());

    // Without a speech model the error stays.
    {
      // The transcriber is dropped under its exclusive lock, so no other thread is reading it
      // while it changes.
      std::unique_lock lock(st->transcriber_lock);
      st->transcriber.reset();
    }
    report_error(*st, "Blir stående.");
    std::this_thread::sleep_for(4500ms);
    EXPECT_EQ(current_status(*st), Status::error("Blir stående."));
    return 0;
  });
  EXPECT_EQ(code, 0);
}

TEST(Program, QuitStopsTheLanguageModelServerAndExitsWithZero) {
  TempDir home;
  test::prepare_data_folder(home.path(), true);
  // A stand-in llama-server: its "model" file is a script (see engine/tests/stand_in_llama_server.cpp).
  fs::path model = home.path() / "stand-in.gguf";
  std::ofstream(model) << "unready 0\n";
  std::int64_t pid = -1;
  int code = run_program(home.path(), [&](const shell::AppHandle& app, const std::shared_ptr<AppState>& st) {
    eventually([&] { return current_status(*st).kind == Status::Kind::Idle; });
    auto server = engine::start_llama_server(MURLA_STAND_IN_LLAMA_SERVER, model, false, home.path() / "run");
    if (!server) {
      ADD_FAILURE() << server.error().chain();
      return 1;
    }
    // The pid is kept outside the callback, so the process can be checked after the program has
    // ended.
    pid = server->process_id();
    {
      // Stored in the state under its lock, where the quit path finds the server and stops it.
      std::lock_guard lock(st->llama_server_lock);
      st->llama_server.emplace(std::move(*server));
    }
    (void)app.run_on_loop([&] { on_tray_menu_event(app, "quit"); });
    return -1;  // the quit item ends the loop
  });
  // The exit code must be 0 even though the callback returns -1, because the quit item ends the
  // loop with its own code.
  EXPECT_EQ(code, 0);
  // A zero result from kill with signal 0 means the pid still exists; the process must be gone and
  // already reaped.
  ASSERT_GT(pid, 0);
  // Stopped and waited for: no such process any more (not even a zombie of ours).
  EXPECT_NE(::kill(static_cast<pid_t>(pid), 0), 0);
}

}  // namespace
}  // namespace murla::app
