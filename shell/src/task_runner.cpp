/*
 * Runs spawned tasks on a growing set of detached threads that share one Shared block through
 * shared_ptr, so the block outlives the TaskRunner while any worker holds it. spawn queues a task
 * and starts a new worker only when queued tasks outnumber idle workers and the cap allows it;
 * otherwise it wakes an idle one. The destructor marks the pool closed, and each worker leaves
 * once it finds the queue empty.
 */
#include "task_runner.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>

#include <fmt/format.h>

#include "murla/core/thread.hpp"

namespace murla::shell::detail {

struct TaskRunner::Shared {
  std::string thread_name;
  std::size_t max_workers = 0;
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  std::size_t workers = 0;
  std::size_t idle = 0;
  bool closed = false;

  static void work(const std::shared_ptr<Shared>& self) {
    std::unique_lock lock(self->mutex);
    for (;;) {
      ++self->idle;
      self->cv.wait(lock, [&] { return self->closed || !self->queue.empty(); });
      --self->idle;
      // After closing, queued tasks are still run; a worker returns only when closed and the queue
      // is empty.
      if (self->queue.empty()) return;  // closed
      auto task = std::move(self->queue.front());
      self->queue.pop_front();
      lock.unlock();
      try {
        task();
      } catch (const std::exception& e) {
        fatal(fmt::format("uncaught exception in an asynchronous task: {}", e.what()));
      } catch (...) {
        fatal("uncaught exception in an asynchronous task");
      }
      // The task and its captures are destroyed before the mutex is taken again.
      task = nullptr;
      lock.lock();
    }
  }
};

TaskRunner::TaskRunner(std::string thread_name, std::size_t max_workers) : shared_(std::make_shared<Shared>()) {
  shared_->thread_name = std::move(thread_name);
  // A limit of 0 is treated as 1, so tasks always get a worker.
  shared_->max_workers = max_workers == 0 ? 1 : max_workers;
}

TaskRunner::~TaskRunner() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->closed = true;
  }
  shared_->cv.notify_all();
}

void TaskRunner::spawn(std::function<void()> task) {
  bool start_worker = false;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->queue.push_back(std::move(task));
    // With 2 idle workers and 3 tasks now queued, a third worker starts, if under the cap.
    if (shared_->queue.size() > shared_->idle && shared_->workers < shared_->max_workers) {
      ++shared_->workers;
      start_worker = true;
    }
  }
  if (start_worker) {
    spawn_detached(shared_->thread_name, "failed to spawn thread", [shared = shared_] { Shared::work(shared); });
  } else {
    shared_->cv.notify_one();
  }
}

std::size_t TaskRunner::workers() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->workers;
}

}  // namespace murla::shell::detail
