// The event loop: run events, exit codes, the setup hook, and work carried to the loop thread.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <latch>
#include <thread>

#include "linux/test_app.hpp"

namespace murla::shell {
namespace {

using namespace testing;

TEST(LoopX11, WindowsExistHiddenBeforeTheSetupHookAndReadyFollowsIt) {
  TestApp t;
  std::vector<std::string> seen;
  bool on_loop = false;
  std::vector<RunEvent> events_at_setup;
  t.setup_extra = [&](const AppHandle& app) -> Result<void> {
    on_loop = app.on_loop_thread();
    events_at_setup = t.run_events;
    for (const auto& window : app.windows()) {
      // is_visible returns a Result, so a window counts as hidden only when the query succeeded
      // and answered false. A failed query is reported as "shown" and fails the expectation below.
      auto visible = window.is_visible();  // inline: this is the loop thread
      seen.push_back(window.label() + (visible && !*visible ? " hidden" : " shown"));
    }
    return {};
  };
  EXPECT_EQ(t.run([](const AppHandle&) {}), 0);
  EXPECT_TRUE(on_loop);
  EXPECT_EQ(seen, (std::vector<std::string>{"main hidden", "overlay hidden"}));
  EXPECT_TRUE(events_at_setup.empty());
  EXPECT_EQ(t.run_events, (std::vector<RunEvent>{RunEvent::Ready, RunEvent::ExitRequested, RunEvent::Exit}));
}

TEST(LoopX11, ExitEndsTheLoopWithItsCodeOnce) {
  TestApp t;
  // Both exit requests come from the body thread, and only the first code, 7, becomes run's return
  // value. The run events still hold a single ExitRequested, and the exit(0) that TestApp::run
  // sends after the body returns does not change the code either.
  EXPECT_EQ(t.run([](const AppHandle& app) {
    app.exit(7);
    app.exit(9);  // the first request ends the loop
  }),
            7);
  EXPECT_EQ(t.run_events, (std::vector<RunEvent>{RunEvent::Ready, RunEvent::ExitRequested, RunEvent::Exit}));
}

TEST(LoopX11, ExitFromTheLoopThreadInAHandler) {
  TestApp t;
  // The extra handler is asked before TestApp's standard commands and claims only "quit",
  // returning false for every other command. It answers the page before asking for the exit, so
  // the page's await can complete.
  t.extra_commands = [](const Invoke& invoke) {
    if (invoke.command() != "quit") return false;
    invoke.resolve(nullptr);
    invoke.app().exit(3);
    return true;
  };
  EXPECT_EQ(t.run([&](const AppHandle& app) {
    // The page's script has to have sent page_ready, which shows the murla bridge is in place
    // before invoke is called.
    t.wait_pages({"main"});
    (void)page_call(*app.get_window("main"), "await murla.invoke('quit'); return true;");
    // The exit is asked on the loop thread from inside the handler; the body polls until
    // run_on_loop is refused, which means the loop no longer accepts work.
    eventually([&] { return !app.run_on_loop([] {}); });
  }),
            3);
}

TEST(LoopX11, TerminationSignalEndsTheLoopWithCodeZero) {
  TestApp t;
  EXPECT_EQ(t.run([](const AppHandle& app) {
    // The body does not call exit itself: it waits until the signal alone has ended the loop, so
    // code 0 and the single ExitRequested come from the signal.
    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    EXPECT_TRUE(eventually([&] { return !app.run_on_loop([] {}); }));
  }),
            0);
  EXPECT_EQ(t.run_events, (std::vector<RunEvent>{RunEvent::Ready, RunEvent::ExitRequested, RunEvent::Exit}));
}

TEST(LoopX11, RunOnLoopFromManyThreadsAndFromTheLoopThread) {
  TestApp t;
  // Both start out as success, so the failures asserted after the run prove that before_run
  // produced them.
  Result<void> before = {};
  Result<void> posted_before = {};
  // before_run runs after the build but before the loop starts, so both calls must be refused.
  t.before_run = [&](const AppHandle& app) {
    before = app.run_on_loop([] {});
    posted_before = app.post_to_loop([] {});
  };
  // kept outlives the loop, so window calls can be tried after it has ended.
  std::optional<Window> kept;
  long counter = 0;  // touched on the loop thread only
  t.run([&](const AppHandle& app) {
    kept = app.get_window("overlay");
    // 24 threads of 200 calls each means counter must reach 4800.
    constexpr int threads = 24, calls = 200;
    // The latch releases every caller at once, so their calls overlap as much as possible.
    std::latch go(threads);
    std::atomic<int> off_loop{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < threads; ++i) {
      callers.emplace_back([&, i] {
        go.arrive_and_wait();
        for (int n = 0; n < calls; ++n) {
          // counter is read right after the joins, so this relies on run_on_loop returning only
          // after the job has run on the loop thread.
          ASSERT_TRUE(app.run_on_loop([&] {
            if (!app.on_loop_thread()) ++off_loop;
            ++counter;
          }));
          // Window operations from many threads at once, mixed in.
          if (n % 50 == 0) {
            auto window = app.get_window(i % 2 ? "main" : "overlay");
            ASSERT_TRUE(window->outer_size());
            ASSERT_TRUE(window->is_visible());
            ASSERT_TRUE(app.emit("noise", "{}"));
          }
        }
      });
    }
    for (auto& c : callers) c.join();
    EXPECT_EQ(off_loop.load(), 0);
    EXPECT_EQ(counter, threads * calls);

    // On the loop thread, everything runs inline, nested as deep as it goes.
    std::vector<int> order;
    // On the loop thread run_on_loop runs its job inline, so 1, 2 and 3 are pushed in call order.
    // post_to_loop only queues, so 4 is pushed after the outer job has returned.
    ASSERT_TRUE(app.run_on_loop([&] {
      order.push_back(1);
      ASSERT_TRUE(app.run_on_loop([&] {
        order.push_back(2);
        ASSERT_TRUE(app.get_window("main")->set_position({40, 40}));
        ASSERT_TRUE(app.emit("noise", "{}"));
        ASSERT_TRUE(app.post_to_loop([&] { order.push_back(4); }));
      }));
      order.push_back(3);
    }));
    // This call from the body thread queues behind the posted job, so 4 is recorded by the time it
    // returns.
    ASSERT_TRUE(app.run_on_loop([] {}));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
    // The body runs on its own thread, never on the loop thread.
    EXPECT_FALSE(app.on_loop_thread());
  });

  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error().message(), "the event loop is not running");
  EXPECT_FALSE(posted_before.has_value());
  // After the loop: refused at once, from any thread, window operations included.
  ASSERT_TRUE(kept.has_value());
  // After the loop has ended, window operations get the same refusal as run_on_loop, both from the
  // main thread and from a fresh thread.
  auto shown = kept->show();
  ASSERT_FALSE(shown.has_value());
  EXPECT_EQ(shown.error().message(), "the event loop is not running");
  std::thread([&] {
    auto size = kept->outer_size();
    EXPECT_FALSE(size.has_value());
  }).join();
}

TEST(LoopX11, CallsAfterTheEndAreRefusedFromEveryThread) {
  TestApp t;
  // after_run runs on the main thread after app->run has returned, so every call must fail,
  // including calls from a new thread.
  t.after_run = [&](const AppHandle& app) {
    EXPECT_FALSE(app.on_loop_thread());
    EXPECT_FALSE(app.run_on_loop([] {}).has_value());
    EXPECT_FALSE(app.post_to_loop([] {}).has_value());
    EXPECT_FALSE(app.emit("x", "{}").has_value());
    EXPECT_FALSE(app.monitors().has_value());
    std::thread([&] {
      EXPECT_FALSE(app.run_on_loop([] {}).has_value());
      EXPECT_FALSE(app.primary_monitor().has_value());
    }).join();
  };
  EXPECT_EQ(t.run([](const AppHandle&) {}), 0);
}

TEST(LoopX11, AWaitingCallerIsReleasedWhenTheLoopEnds) {
  TestApp t;
  std::atomic<bool> second_ran{false};
  Result<void> second = {};
  std::thread waiter;
  t.run([&](const AppHandle& app) {
    std::latch inside(1);
    // The loop is kept busy in a job that asks for the exit; a caller queued behind that request
    // is told the loop has ended instead of waiting for ever. (The exit is asked before the
    // caller may queue: work queued ahead of the request still runs.)
    std::thread holder([&] {
      (void)app.run_on_loop([&] {
        // The exit is asked before inside is counted down, so the waiter below can queue only
        // after the request has been made.
        app.exit(0);
        inside.count_down();
        // The sleep keeps the loop busy inside this job while the waiter queues its own.
        std::this_thread::sleep_for(200ms);
      });
    });
    inside.wait();
    // second is captured by reference and is read only after waiter has been joined.
    waiter = std::thread([&] { second = app.run_on_loop([&] { second_ran = true; }); });
    holder.join();
    waiter.join();
  });
  EXPECT_FALSE(second_ran.load());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "the event loop is not running");
}

TEST(LoopX11, SetupErrorEndsTheProcessWithItsMessage) {
  // The threadsafe style runs the death statement in a freshly started copy of the test binary,
  // which matters because TestApp starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        TestApp t;
        t.setup_extra = [](const AppHandle&) -> Result<void> {
          // The expected output matches only the outer message followed by a newline.
          return std::unexpected(Error("cannot make the data folder", Error("Permission denied (os error 13)")));
        };
        t.run([](const AppHandle&) {});
        std::_Exit(0);  // not reached
      },
      ::testing::ExitedWithCode(1),
      "Failed to setup app: error encountered during setup hook: cannot make the data folder\n");
}

TEST(LoopX11, StateRegistryKeepsTheFirstValueOfEachType) {
  TestApp t;
  t.run([](const AppHandle& app) {
    // Before anything is managed, the lookup for a type returns null.
    EXPECT_EQ(app.try_state<int>(), nullptr);
    app.manage(std::make_shared<int>(1));
    // Ignored: the registry keeps the first value of each type, so the int stays 1.
    app.manage(std::make_shared<int>(2));
    app.manage(std::make_shared<std::string>("s"));
    ASSERT_NE(app.try_state<int>(), nullptr);
    EXPECT_EQ(*app.try_state<int>(), 1);
    EXPECT_EQ(*app.try_state<std::string>(), "s");
    EXPECT_EQ(app.try_state<double>(), nullptr);
  });
}

TEST(LoopX11, TasksRunOffTheLoop) {
  TestApp t;
  t.run([](const AppHandle& app) {
    // done.wait() keeps the body here until all 20 tasks have finished, because each task uses the
    // locals by reference.
    std::latch done(20);
    std::atomic<int> on_loop{0};
    for (int i = 0; i < 20; ++i) {
      app.spawn_task([&] {
        if (app.on_loop_thread()) ++on_loop;
        // A task may wait for the loop: it is not the loop.
        EXPECT_TRUE(app.run_on_loop([] {}));
        done.count_down();
      });
    }
    done.wait();
    EXPECT_EQ(on_loop.load(), 0);
  });
}

}  // namespace
}  // namespace murla::shell
