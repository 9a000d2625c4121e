#pragma once
// Carries work to the event-loop thread. On the loop thread work runs inline; from any other
// thread it is queued and the caller waits. Before the loop runs and after it has ended nothing
// is queued: waiting then could never end. Work still queued when the loop ends is cancelled and
// its callers are told so.
//
// A toolkit's own "invoke on the main context" is not enough here: GLib's runs the work on the
// calling thread whenever nobody iterates the context yet, or any more.

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "murla/core/error.hpp"

namespace murla::shell::detail {

class LoopDispatcher {
public:
  using Job = std::function<void()>;
  // `wake` asks the loop to call drain() soon. It is called from any thread, without a lock
  // held, at most once until drain() runs.
  explicit LoopDispatcher(std::function<void()> wake) : wake_(std::move(wake)) {}

  // On the loop thread, before its loop runs.
  void start();
  // On the loop thread, once its loop will take no more work.
  void stop();
  // Runs what is queued; on the loop thread. Once the loop is quitting, the rest waits for
  // stop() to cancel it.
  void drain();
  // On the loop thread, when the loop is asked to end: the job running now is the last.
  void quitting() { quitting_.store(true); }

  bool running() const { return state_.load() == State::Running; }
  bool ended() const { return state_.load() == State::Ended; }
  bool on_loop_thread() const;

  // Runs `job` on the loop thread and waits for it.
  Result<void> run(Job job);
  // Queues `job` to the loop thread (also from the loop thread itself).
  Result<void> post(Job job);

private:
  struct Waiter;
  struct Entry {
    Job job;
    std::shared_ptr<Waiter> waiter;
  };
  enum class State { NotStarted, Running, Ended };

  Result<void> enqueue(Entry entry);

  std::function<void()> wake_;
  std::atomic<State> state_{State::NotStarted};
  std::atomic<std::thread::id> loop_thread_{};
  std::atomic<bool> quitting_{false};
  std::mutex mutex_;
  std::deque<Entry> queue_;
  bool wake_pending_ = false;
};

}  // namespace murla::shell::detail
