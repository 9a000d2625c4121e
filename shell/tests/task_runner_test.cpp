/*
 * Exercises TaskRunner, which runs spawned callables on worker threads up to a given limit. The
 * first test checks that every task runs, none on the spawning thread, and that the worker count
 * stays within the limit. The other two hold workers blocked on a shared latch. They check that a
 * blocked task does not delay the next one while there is room, and that past the limit a task
 * waits until a worker is free.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <set>
#include <thread>

#include "task_runner.hpp"

namespace murla::shell::detail {
namespace {

TEST(TaskRunner, RunsEveryTaskOffTheCallingThread) {
  TaskRunner runner("murla-test", 4);
  constexpr int tasks = 200;
  std::atomic<int> done{0};
  std::latch all(tasks);
  std::mutex mutex;
  std::set<std::thread::id> threads;
  for (int i = 0; i < tasks; ++i) {
    // The lambda captures by reference; all.wait() below keeps those locals alive until every task
    // has run.
    runner.spawn([&] {
      {
        std::lock_guard lock(mutex);
        threads.insert(std::this_thread::get_id());
      }
      ++done;
      all.count_down();
    });
  }
  all.wait();
  EXPECT_EQ(done.load(), tasks);
  // A set of thread ids shows that no task ran inline on the caller.
  EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
  EXPECT_LE(runner.workers(), 4u);
}

TEST(TaskRunner, ABlockedTaskDoesNotStarveTheNext) {
  TaskRunner runner("murla-test", 4);
  // Shared: the blocked worker may still be leaving wait() when the test ends.
  auto release = std::make_shared<std::latch>(1);
  std::latch second_ran(1);
  // The lambda holds its own copy of the shared_ptr, so the latch outlives the test's stack frame.
  runner.spawn([release] { release->wait(); });  // like an update check sleeping between rounds
  runner.spawn([&] { second_ran.count_down(); });
  second_ran.wait();  // would hang with one worker
  release->count_down();
  // Two tasks, one of them blocked, are expected to have made exactly two workers, not the limit
  // of four.
  EXPECT_EQ(runner.workers(), 2u);
}

TEST(TaskRunner, BeyondTheLimitTasksWait) {
  TaskRunner runner("murla-test", 2);
  auto release = std::make_shared<std::latch>(1);
  std::latch started(2);
  std::atomic<bool> third{false};
  std::latch third_ran(1);
  for (int i = 0; i < 2; ++i) {
    runner.spawn([&started, release] {
      started.count_down();
      release->wait();
    });
  }
  runner.spawn([&] {
    third = true;
    third_ran.count_down();
  });
  started.wait();
  // The pause gives a wrongly started third task time to run before the check.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(third.load());
  EXPECT_EQ(runner.workers(), 2u);
  release->count_down();
  // Releasing the two blocked workers must let the queued third task run.
  third_ran.wait();
  EXPECT_TRUE(third.load());
}

}  // namespace
}  // namespace murla::shell::detail
