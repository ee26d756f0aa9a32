// An unbounded first-in-first-out channel with any number of sending and receiving ends.
//
// make_channel<T>() returns one Sender and one Receiver; both may be copied to make more ends,
// and every copy may be used from its own thread. A send never waits: it fails (returns false
// and hands nothing over) only when every receiving end is gone. A receive waits for the next
// value and returns std::nullopt once every sending end is gone and the queue is drained.
// With several receivers (a worker pool's queue) each value goes to exactly one of them.
// send_without_waking queues a value for a receiver that is awake anyway: for values whose time
// of receipt does not matter, sent often, where waking the receiver for each would cost more
// than the value's work.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace engine {

namespace detail {

template <class T>
struct ChannelState {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> queue;
  std::size_t senders = 1;
  std::size_t receivers = 1;
};

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Sender(const Sender& other) : state_(other.state_) { add_ref(); }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { reset(); }

  // Queues `value`; false when no receiving end is left (the value is dropped).
  bool send(T value) const {
    if (!send_without_waking(std::move(value))) return false;
    state_->ready.notify_one();
    return true;
  }

  // Queues `value` like send, but wakes no waiting receiver: the value is received after the
  // next send wakes one, or once the channel closes, or when a timed receive times out. For
  // values whose time of receipt does not matter and that a waking send or the close follows.
  bool send_without_waking(T value) const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    if (state_->receivers == 0) return false;
    state_->queue.push_back(std::move(value));
    return true;
  }

  // Drops this end; receivers see the channel closed once the last sender is gone.
  void reset() {
    if (!state_) return;
    bool last;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) state_->ready.notify_all();
    state_.reset();
  }

  explicit operator bool() const { return state_ != nullptr; }

 private:
  void add_ref() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(const Receiver& other) : state_(other.state_) { add_ref(); }
  Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
  Receiver& operator=(Receiver other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Receiver() { reset(); }

  // Waits for the next value; std::nullopt once every sender is gone and the queue is empty.
  std::optional<T> recv() const {
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
    return pop_locked();
  }

  // Waits at most `timeout` for the next value. std::nullopt with `timed_out` set when none
  // came in time; std::nullopt with it clear once every sender is gone and the queue is empty.
  template <class Rep, class Period>
  std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout, bool& timed_out) const {
    timed_out = false;
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mutex);
    if (!state_->ready.wait_for(lock, timeout,
                                [&] { return !state_->queue.empty() || state_->senders == 0; })) {
      timed_out = true;
      return std::nullopt;
    }
    return pop_locked();
  }

  // The next value if one is queued now, without waiting.
  std::optional<T> try_recv() const {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->mutex);
    return pop_locked();
  }

  // Drops this end; with the last receiver gone, queued values are freed and sends fail.
  void reset() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->receivers == 0) dropped.swap(state_->queue);
    }
    state_.reset();
  }

  explicit operator bool() const { return state_ != nullptr; }

 private:
  // The first queued value, taken out; the caller holds the mutex.
  std::optional<T> pop_locked() const {
    if (state_->queue.empty()) return std::nullopt;
    T value = std::move(state_->queue.front());
    state_->queue.pop_front();
    return value;
  }
  void add_ref() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace engine
