// The dispatcher against a loop of the test's own; the GTK loop gets the same checks in the
// display tests.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <thread>
#include <vector>

#include "loop_dispatcher.hpp"
#include "murla/shell/shell.hpp"

namespace murla::shell::detail {
namespace {

// A loop thread that drains whenever woken, until told to stop.
class TestLoop {
public:
  TestLoop()
      : dispatcher_(std::make_shared<LoopDispatcher>([this] {
          {
            std::lock_guard lock(mutex_);
            woken_ = true;
          }
          cv_.notify_one();
        })) {}

  void start() {
    std::latch started(1);
    thread_ = std::thread([this, &started] {
      dispatcher_->start();
      started.count_down();
      std::unique_lock lock(mutex_);
      while (!quit_) {
        cv_.wait(lock, [&] { return woken_ || quit_; });
        woken_ = false;
        lock.unlock();
        dispatcher_->drain();
        lock.lock();
      }
      lock.unlock();
      dispatcher_->stop();
    });
    started.wait();
  }

  void request_quit() {
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
    }
    cv_.notify_one();
  }

  void quit() {
    request_quit();
    if (thread_.joinable()) thread_.join();
  }

  ~TestLoop() { quit(); }
  LoopDispatcher& dispatcher() { return *dispatcher_; }

private:
  std::shared_ptr<LoopDispatcher> dispatcher_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool woken_ = false;
  bool quit_ = false;
  std::thread thread_;
};

TEST(LoopDispatcher, RefusedBeforeStartAndAfterStop) {
  TestLoop loop;
  bool ran = false;
  auto before = loop.dispatcher().run([&] { ran = true; });
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error().message(), loop_not_running().message());
  EXPECT_FALSE(loop.dispatcher().post([&] { ran = true; }).has_value());
  loop.start();
  EXPECT_TRUE(loop.dispatcher().run([&] { ran = true; }).has_value());
  EXPECT_TRUE(ran);
  loop.quit();
  ran = false;
  EXPECT_FALSE(loop.dispatcher().run([&] { ran = true; }).has_value());
  EXPECT_FALSE(ran);
}

TEST(LoopDispatcher, InlineOnTheLoopThreadAndNested) {
  TestLoop loop;
  loop.start();
  std::thread::id loop_thread;
  int depth = 0;
  ASSERT_TRUE(loop.dispatcher().run([&] {
    loop_thread = std::this_thread::get_id();
    EXPECT_TRUE(loop.dispatcher().on_loop_thread());
    EXPECT_TRUE(loop.dispatcher().run([&] { depth = 2; }).has_value());
  }));
  EXPECT_EQ(depth, 2);
  EXPECT_NE(loop_thread, std::this_thread::get_id());
  EXPECT_FALSE(loop.dispatcher().on_loop_thread());
}

TEST(LoopDispatcher, ManyThreadsAtOnceEachRunInOrder) {
  TestLoop loop;
  loop.start();
  constexpr int threads = 16, calls = 500;
  std::vector<std::vector<int>> seen(threads);  // touched on the loop thread only
  std::vector<std::thread> callers;
  std::latch go(threads);
  for (int t = 0; t < threads; ++t) {
    callers.emplace_back([&, t] {
      go.arrive_and_wait();
      for (int i = 0; i < calls; ++i) ASSERT_TRUE(loop.dispatcher().run([&, t, i] { seen[t].push_back(i); }));
    });
  }
  for (auto& c : callers) c.join();
  for (int t = 0; t < threads; ++t) {
    ASSERT_EQ(seen[t].size(), std::size_t{calls});
    for (int i = 0; i < calls; ++i) EXPECT_EQ(seen[t][i], i);
  }
}

TEST(LoopDispatcher, QueuedWaitersAreReleasedWhenTheLoopEnds) {
  TestLoop loop;
  loop.start();
  std::latch blocked(1), release(1);
  // The loop is held in a job while a second caller queues behind it; the loop then ends.
  std::thread holder([&] {
    (void)loop.dispatcher().run([&] {
      blocked.count_down();
      release.wait();
    });
  });
  blocked.wait();
  std::atomic<bool> ran{false};
  Result<void> second;
  std::thread waiter([&] { second = loop.dispatcher().run([&] { ran = true; }); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let it queue
  loop.request_quit();
  release.count_down();
  loop.quit();
  waiter.join();
  holder.join();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), loop_not_running().message());
  EXPECT_FALSE(ran);
}

TEST(LoopDispatcher, PostFromTheLoopThreadRunsLater) {
  TestLoop loop;
  loop.start();
  std::vector<int> order;
  ASSERT_TRUE(loop.dispatcher().run([&] {
    ASSERT_TRUE(loop.dispatcher().post([&] { order.push_back(2); }));
    order.push_back(1);
  }));
  ASSERT_TRUE(loop.dispatcher().run([] {}));  // queued after the post
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace murla::shell::detail
