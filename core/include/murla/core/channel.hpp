/*
 * Sender and Receiver share one ChannelState through a shared_ptr, and every access to its queue
 * and counts takes its mutex. The condition variable wakes the receiver when a value arrives or
 * the last sender goes. Copying a Sender adds to the sender count, a move hands over the state
 * without counting, and a default or moved-from end holds no state. `send`, `receiver_alive` and
 * `reset` on an end with no state do nothing.
 */
#pragma once
// An unbounded multi-producer, single-consumer channel. Each end knows when the other side is
// gone: `send` fails once the receiver is dropped, `recv` ends once every sender is dropped and
// the queue is empty.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace murla {

namespace detail {
template <class T>
struct ChannelState {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> queue;
  // Starts at 1 because `channel()` makes exactly one Sender from a new state.
  std::size_t senders = 1;
  bool receiver_alive = true;
};
}  // namespace detail

enum class RecvStatus { Ok, Timeout, Disconnected };

template <class T>
class Sender {
public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
  Sender(const Sender& o) : state_(o.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
  // Takes its argument by value, so the old state ends up in `o`, and `o`'s destructor gives up
  // that sender's count.
  Sender& operator=(Sender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~Sender() { reset(); }

  // False when the receiver is gone (the value is dropped).
  bool send(T value) const {
    if (!state_) return false;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return false;
      state_->queue.push_back(std::move(value));
    }
    // Notifying after the lock is released means the woken receiver does not block at once on the
    // mutex.
    state_->ready.notify_one();
    return true;
  }

  bool receiver_alive() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_alive;
  }

  explicit operator bool() const noexcept { return state_ != nullptr; }

  void reset() {
    if (!state_) return;
    bool last;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    // Wakes every waiter so a blocked `recv` sees `senders == 0` and returns nullopt.
    if (last) state_->ready.notify_all();
    state_.reset();
  }

private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& o) noexcept : state_(std::move(o.state_)) {}
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      reset();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~Receiver() { reset(); }

  // Blocks for the next value; nullopt once every sender is gone and nothing is queued.
  std::optional<T> recv() {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
    // Queued values still come out after every sender is gone; `pop` gives nullopt only when the
    // queue is empty.
    return pop(lock);
  }

  template <class Rep, class Period>
  std::pair<RecvStatus, std::optional<T>> recv_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(state_->mutex);
    bool ok = state_->ready.wait_for(lock, timeout,
                                     [&] { return !state_->queue.empty() || state_->senders == 0; });
    // A false `wait_for` means the predicate still failed at the deadline: nothing is queued and
    // some sender lives.
    if (!ok) return {RecvStatus::Timeout, std::nullopt};
    auto v = pop(lock);
    return {v ? RecvStatus::Ok : RecvStatus::Disconnected, std::move(v)};
  }

  // With a zero timeout the predicate is only checked, so an empty queue with live senders gives
  // Timeout.
  std::pair<RecvStatus, std::optional<T>> try_recv() { return recv_for(std::chrono::seconds(0)); }

  explicit operator bool() const noexcept { return state_ != nullptr; }

  void reset() {
    if (!state_) return;
    // Queued values are destroyed here, after the mutex is released, so their destructors run
    // without this channel's lock held.
    std::deque<T> drop;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      drop.swap(state_->queue);
    }
    state_.reset();
  }

private:
  // The lock parameter only shows that the caller must hold the mutex.
  std::optional<T> pop(std::unique_lock<std::mutex>&) {
    if (state_->queue.empty()) return std::nullopt;
    T v = std::move(state_->queue.front());
    state_->queue.pop_front();
    return v;
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto s = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace murla
