/*
 * Moves jobs from any thread onto the event-loop thread. enqueue appends an Entry under mutex_ and
 * calls wake_ only when no wake-up is already pending; drain, on the loop thread, swaps the whole
 * queue out and runs it. run pairs its job with a shared Waiter and blocks until drain marks it
 * Done or stop marks it Cancelled, while post queues without a waiter. start must come before
 * anything is queued, because enqueue refuses every entry unless the state is Running.
 */
#include "loop_dispatcher.hpp"

#include <condition_variable>
#include <exception>

#include <fmt/format.h>

#include "murla/core/thread.hpp"
#include "murla/shell/shell.hpp"

namespace murla::shell::detail {

// Held through shared_ptr by both the caller blocked in run and the queued Entry, so it lives
// until whichever side lets go last.
struct LoopDispatcher::Waiter {
  enum class Outcome { Pending, Done, Cancelled };
  std::mutex mutex;
  std::condition_variable cv;
  Outcome outcome = Outcome::Pending;

  void finish(Outcome o) {
    {
      std::lock_guard lock(mutex);
      outcome = o;
    }
    // Notified after the lock is released; the wait's predicate reads outcome under the mutex, so
    // a finish that lands before the caller starts waiting is not lost.
    cv.notify_one();
  }
};

namespace {

void run_job(const std::function<void()>& job) {
  // An exception escaping into the toolkit's C frames would end the process less clearly.
  try {
    job();
  } catch (const std::exception& e) {
    fatal(fmt::format("uncaught exception on the event loop: {}", e.what()));
  } catch (...) {
    fatal("uncaught exception on the event loop");
  }
}

}  // namespace

void LoopDispatcher::start() {
  std::lock_guard lock(mutex_);
  loop_thread_.store(std::this_thread::get_id());
  state_.store(State::Running);
}

void LoopDispatcher::stop() {
  std::deque<Entry> cancelled;
  {
    std::lock_guard lock(mutex_);
    state_.store(State::Ended);
    // After Ended is stored, enqueue refuses new entries, so the swapped-out entries are
    // everything left to cancel.
    cancelled.swap(queue_);
  }
  for (auto& entry : cancelled) {
    if (entry.waiter) entry.waiter->finish(Waiter::Outcome::Cancelled);
  }
}

bool LoopDispatcher::on_loop_thread() const {
  // Checking the state as well means that, before start or after stop, even the former loop thread
  // takes the queued path and is refused rather than running a job inline.
  return state_.load() == State::Running && loop_thread_.load() == std::this_thread::get_id();
}

void LoopDispatcher::drain() {
  std::deque<Entry> batch;
  {
    std::lock_guard lock(mutex_);
    batch.swap(queue_);
    // Cleared at swap time, so a job queued while this batch runs triggers a fresh wake-up and a
    // later drain.
    wake_pending_ = false;
  }
  while (!batch.empty()) {
    if (quitting_.load()) {
      std::lock_guard lock(mutex_);
      // The unrun rest goes back in front of anything queued meanwhile, keeping the order, for
      // stop to cancel.
      queue_.insert(queue_.begin(), std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
      return;
    }
    Entry entry = std::move(batch.front());
    batch.pop_front();
    run_job(entry.job);
    entry.job = nullptr;  // what it captured goes on this thread
    if (entry.waiter) entry.waiter->finish(Waiter::Outcome::Done);
  }
}

Result<void> LoopDispatcher::enqueue(Entry entry) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (state_.load() != State::Running) return std::unexpected(loop_not_running());
    queue_.push_back(std::move(entry));
    // With three posts before the next drain, only the first calls wake_.
    wake = !wake_pending_;
    wake_pending_ = true;
  }
  if (wake) wake_();
  return {};
}

Result<void> LoopDispatcher::run(Job job) {
  if (on_loop_thread()) {
    run_job(job);
    return {};
  }
  auto waiter = std::make_shared<Waiter>();
  if (auto queued = enqueue({std::move(job), waiter}); !queued) return queued;
  std::unique_lock lock(waiter->mutex);
  waiter->cv.wait(lock, [&] { return waiter->outcome != Waiter::Outcome::Pending; });
  if (waiter->outcome == Waiter::Outcome::Cancelled) return std::unexpected(loop_not_running());
  return {};
}

Result<void> LoopDispatcher::post(Job job) { return enqueue({std::move(job), nullptr}); }

}  // namespace murla::shell::detail
