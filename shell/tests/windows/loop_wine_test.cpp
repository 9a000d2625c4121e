// Work carried to the Win32 message loop: from many threads at once, from the loop thread itself
// (inline, so it cannot wait on itself), while a window runs a modal loop of the system's, and
// after the loop has ended (refused at once).
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "windows/backend.hpp"
#include "wine_desktop.hpp"

namespace murla::shell {
namespace {

using testing::eventually;
using testing::RunningApp;

class LoopOnWine : public ::testing::Test {
protected:
  void SetUp() override {
    if (GetEnvironmentVariableW(L"DISPLAY", nullptr, 0) == 0) GTEST_SKIP() << "no X display for Wine";
    assets_.add("/index.html", "<!doctype html><title>t</title>");
  }
  testing::AssetTable assets_;
};

TEST_F(LoopOnWine, ManyThreadsAtOnceEachWaitForTheirOwnWork) {
  RunningApp running(testing::test_context(assets_));
  constexpr int threads = 16;
  constexpr int calls = 200;
  std::atomic<int> ran{0};
  std::atomic<int> off_loop{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (int i = 0; i < calls; ++i) {
        int seen = -1;
        auto done = running.app().run_on_loop([&] {
          if (std::this_thread::get_id() != running.loop_thread()) ++off_loop;
          seen = ran.fetch_add(1);
        });
        // The caller waited: its work has run when the call returns.
        if (!done || seen < 0) ++failed;
      }
    });
  }
  for (auto& t : pool) t.join();
  EXPECT_EQ(ran.load(), threads * calls);
  EXPECT_EQ(off_loop.load(), 0);
  EXPECT_EQ(failed.load(), 0);
}

TEST_F(LoopOnWine, OnTheLoopThreadWorkRunsInline) {
  RunningApp running(testing::test_context(assets_));
  std::vector<int> order;
  std::atomic<bool> finished{false};
  ASSERT_TRUE(running.app()
                  .post_to_loop([&] {
                    order.push_back(1);
                    // Window and tray operations from the loop thread do not wait for the loop.
                    (void)running.app().run_on_loop([&] { order.push_back(2); });
                    (void)running.window("main").show();
                    (void)running.window("main").hide();
                    order.push_back(3);
                    finished = true;
                  })
                  .has_value());
  ASSERT_TRUE(eventually([&] { return finished.load(); }));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST_F(LoopOnWine, WorkIsDoneWhileAWindowIsBeingMovedByTheSystem) {
  RunningApp running(testing::test_context(assets_));
  HWND main = running.hwnd("main");
  ASSERT_TRUE(running.window("main").show().has_value());
  std::atomic<bool> in_modal{false};
  // The system's move loop (what a drag on the title bar starts) runs until the mouse button is
  // let go; work from other threads must still get through.
  ASSERT_TRUE(running.app()
                  .post_to_loop([&] {
                    in_modal = true;
                    SendMessageW(main, WM_SYSCOMMAND, SC_MOVE, 0);
                    in_modal = false;
                  })
                  .has_value());
  ASSERT_TRUE(eventually([&] { return in_modal.load(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  int ran = 0;
  for (int i = 0; i < 20; ++i) {
    if (running.app().run_on_loop([&] { ++ran; })) continue;
  }
  EXPECT_EQ(ran, 20);
  // Escape ends the move loop.
  PostMessageW(main, WM_KEYDOWN, VK_ESCAPE, 0);
  PostMessageW(main, WM_KEYUP, VK_ESCAPE, 0);
  EXPECT_TRUE(eventually([&] { return !in_modal.load(); }));
}

TEST_F(LoopOnWine, TasksRunOffTheLoopAndABlockedOneStarvesNoOther) {
  RunningApp running(testing::test_context(assets_));
  std::atomic<bool> release{false};
  std::atomic<int> ran{0};
  std::atomic<int> on_loop_or_caller{0};
  // Like an update check sleeping between rounds.
  running.app().spawn_task([&] {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  for (int i = 0; i < 50; ++i) {
    running.app().spawn_task([&, caller = std::this_thread::get_id()] {
      const auto self = std::this_thread::get_id();
      if (self == caller || self == running.loop_thread()) ++on_loop_or_caller;
      ++ran;
    });
  }
  EXPECT_TRUE(eventually([&] { return ran.load() == 50; }));
  EXPECT_EQ(on_loop_or_caller.load(), 0);
  release = true;
}

TEST_F(LoopOnWine, AfterTheLoopEndedWorkIsRefusedAtOnce) {
  AppHandle app;
  {
    RunningApp running(testing::test_context(assets_));
    app = running.app();
    EXPECT_EQ(running.stop(7), 7);
  }
  const auto started = std::chrono::steady_clock::now();
  auto refused = app.run_on_loop([] {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), loop_not_running().message());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_FALSE(app.primary_monitor().has_value());
}

TEST_F(LoopOnWine, ExitEndsTheLoopWithItsCodeAfterTheExitEvent) {
  std::vector<RunEvent> events;
  Builder builder;
  auto application = builder.build(testing::test_context(assets_));
  ASSERT_TRUE(application.has_value());
  AppHandle app = application->handle();
  // Asked before the loop runs: it ends after its first turn.
  app.exit(3);
  const int code = application->run([&](const AppHandle&, RunEvent event) { events.push_back(event); });
  EXPECT_EQ(code, 3);
  EXPECT_EQ(events, (std::vector<RunEvent>{RunEvent::Ready, RunEvent::ExitRequested, RunEvent::Exit}));
}

TEST_F(LoopOnWine, TheSystemsQuitMessageEndsTheLoopWithCodeZero) {
  std::vector<RunEvent> events;
  std::atomic<DWORD> thread_id{0};
  Builder builder;
  builder.setup([&](const AppHandle&) -> Result<void> {
    thread_id = GetCurrentThreadId();
    return {};
  });
  auto application = builder.build(testing::test_context(assets_));
  ASSERT_TRUE(application.has_value());
  std::thread quitter([&] {
    while (thread_id.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    PostThreadMessageW(thread_id.load(), WM_QUIT, 9, 0);
  });
  const int code = application->run([&](const AppHandle&, RunEvent event) { events.push_back(event); });
  quitter.join();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(events, (std::vector<RunEvent>{RunEvent::Ready, RunEvent::ExitRequested, RunEvent::Exit}));
}

}  // namespace
}  // namespace murla::shell
