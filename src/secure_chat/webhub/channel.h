#pragma once
// An unbounded first-in-first-out channel between threads. Any number of
// senders (copies of one Sender), one receiver; receiving never has to wait.
// A send fails once the receiver is gone; the receiver can tell when every
// sender has gone.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace korvane::secure_chat::webhub {

namespace channel_detail {

template <class T>
struct State {
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<T> queue;
  size_t senders = 0;
  bool receiver_alive = true;
  std::function<void()> on_send;  // run by the sender after each value
};

}  // namespace channel_detail

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) { attach(); }
  Sender(const Sender& other) : state_(other.state_) { attach(); }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { detach(); }

  // False when the receiver no longer exists; the value is then dropped.
  bool send(T value) const {
    if (!state_) return false;
    std::function<void()> notify;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return false;
      state_->queue.push_back(std::move(value));
      notify = state_->on_send;
    }
    state_->arrived.notify_one();
    if (notify) notify();
    return true;
  }

 private:
  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void detach() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      --state_->senders;
    }
    state_->arrived.notify_all();
    state_.reset();
  }

  std::shared_ptr<channel_detail::State<T>> state_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    release();
    state_ = std::move(other.state_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  // The oldest value, or nothing at once when the channel is empty.
  std::optional<T> try_receive() {
    std::lock_guard lock(state_->mutex);
    return pop_locked();
  }

  // Waits up to `limit` for a value; nothing when none came or every sender is gone.
  template <class Rep, class Period>
  std::optional<T> receive_for(std::chrono::duration<Rep, Period> limit) {
    std::unique_lock lock(state_->mutex);
    state_->arrived.wait_for(lock, limit, [&] { return !state_->queue.empty() || state_->senders == 0; });
    return pop_locked();
  }

  // True when a queued value satisfies `pred`; nothing is taken.
  template <class Pred>
  bool any_pending(Pred pred) const {
    std::lock_guard lock(state_->mutex);
    for (const T& value : state_->queue) {
      if (pred(value)) return true;
    }
    return false;
  }

  bool empty() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue.empty();
  }

  // `notify` runs on the sending thread after each send, so a receiver that
  // waits on something else can be woken.
  void set_on_send(std::function<void()> notify) {
    std::lock_guard lock(state_->mutex);
    state_->on_send = std::move(notify);
  }

  // True when every sender has gone and nothing is left to receive.
  bool finished() const {
    std::lock_guard lock(state_->mutex);
    return state_->senders == 0 && state_->queue.empty();
  }

 private:
  std::optional<T> pop_locked() {
    if (state_->queue.empty()) return std::nullopt;
    std::optional<T> value(std::move(state_->queue.front()));
    state_->queue.pop_front();
    return value;
  }
  void release() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    state_->queue.clear();
  }

  std::shared_ptr<channel_detail::State<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto state = std::make_shared<channel_detail::State<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace korvane::secure_chat::webhub
