#pragma once
// BoundedChannel<T>: a queue of at most `capacity` values between threads, reached through RAII
// ends. Values are moved in and out, never copied. A ChannelSender can be cloned for several
// producers; there is one ChannelReceiver.
//
//   auto [tx, rx] = make_bounded_channel<Frame>(8);
//   tx.send(std::move(frame));                    // blocks while full; hands the value back when closed
//   tx.send_for(std::move(frame), 100ms);         // gives up after the time-out, value handed back
//   while (auto frame = rx.receive()) { ... }     // ends once every sender is gone and the queue is empty
//
// Destroying (or closing) the receiver closes the channel for the senders at once and wakes any
// that wait for room; the values still queued are dropped. Destroying the last sender lets the
// receiver take what is queued and then see the end.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kestrel {

template <class T>
struct SendError {
  enum class Reason { TimedOut, Closed };
  Reason reason;
  T value;  // the value that was not sent, handed back whole
};

template <class T>
class ChannelSender;
template <class T>
class ChannelReceiver;
template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_bounded_channel(std::size_t capacity);

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap < 1 ? 1 : cap) {}

  std::mutex mutex;  // guards every member below; the only lock of a channel
  std::condition_variable not_empty;
  std::condition_variable not_full;
  std::deque<T> items;
  const std::size_t capacity;
  std::size_t senders = 1;
  bool receiver_open = true;
};

}  // namespace detail

template <class T>
class ChannelSender {
 public:
  ChannelSender() = default;
  ChannelSender(ChannelSender&& other) noexcept : state_(std::move(other.state_)) {}
  ChannelSender& operator=(ChannelSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ChannelSender(const ChannelSender&) = delete;
  ChannelSender& operator=(const ChannelSender&) = delete;
  ~ChannelSender() { close(); }

  // Another sending end of the same channel; the channel ends for the receiver when all are gone.
  ChannelSender clone() const {
    ChannelSender copy;
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
      copy.state_ = state_;
    }
    return copy;
  }

  // Waits for room as long as it takes; fails (value handed back) once the receiver is gone.
  std::expected<void, SendError<T>> send(T value) {
    if (!state_) return closed(std::move(value));
    std::unique_lock lock(state_->mutex);
    state_->not_full.wait(lock, [&] { return !state_->receiver_open || state_->items.size() < state_->capacity; });
    return push(lock, std::move(value));
  }

  // Waits at most `timeout` for room; on a time-out or a closed channel the value comes back.
  template <class Rep, class Period>
  std::expected<void, SendError<T>> send_for(T value, std::chrono::duration<Rep, Period> timeout) {
    if (!state_) return closed(std::move(value));
    std::unique_lock lock(state_->mutex);
    bool room = state_->not_full.wait_for(
        lock, timeout, [&] { return !state_->receiver_open || state_->items.size() < state_->capacity; });
    if (!room) return std::unexpected(SendError<T>{SendError<T>::Reason::TimedOut, std::move(value)});
    return push(lock, std::move(value));
  }

  // Gives up this sending end (the destructor does the same). Safe to call twice.
  void close() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      --state_->senders;
    }
    state_->not_empty.notify_all();
    state_.reset();
  }

  bool is_open() const { return state_ != nullptr; }

 private:
  friend std::pair<ChannelSender<T>, ChannelReceiver<T>> make_bounded_channel<T>(std::size_t);
  explicit ChannelSender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  static std::expected<void, SendError<T>> closed(T value) {
    return std::unexpected(SendError<T>{SendError<T>::Reason::Closed, std::move(value)});
  }
  std::expected<void, SendError<T>> push(std::unique_lock<std::mutex>& lock, T value) {
    if (!state_->receiver_open) return closed(std::move(value));
    state_->items.push_back(std::move(value));
    lock.unlock();
    state_->not_empty.notify_one();
    return {};
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class ChannelReceiver {
 public:
  ChannelReceiver() = default;
  ChannelReceiver(ChannelReceiver&& other) noexcept : state_(std::move(other.state_)) {}
  ChannelReceiver& operator=(ChannelReceiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ChannelReceiver(const ChannelReceiver&) = delete;
  ChannelReceiver& operator=(const ChannelReceiver&) = delete;
  ~ChannelReceiver() { close(); }

  // The next value; waits while the queue is empty and a sender is left. None at the end
  // (every sender gone and nothing queued) or after close().
  std::optional<T> receive() {
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mutex);
    state_->not_empty.wait(lock, [&] { return !state_->items.empty() || state_->senders == 0; });
    if (state_->items.empty()) return std::nullopt;
    T value = std::move(state_->items.front());
    state_->items.pop_front();
    lock.unlock();
    state_->not_full.notify_one();
    return value;
  }

  // Closes the channel: senders fail from now on (a waiting one wakes at once) and the queued
  // values are dropped. Safe to call twice.
  void close() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_open = false;
      dropped.swap(state_->items);
    }
    state_->not_full.notify_all();
    state_.reset();
    // `dropped` goes away here, outside the lock.
  }

  bool is_open() const { return state_ != nullptr; }

 private:
  friend std::pair<ChannelSender<T>, ChannelReceiver<T>> make_bounded_channel<T>(std::size_t);
  explicit ChannelReceiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A channel holding at most `capacity` values (0 counts as 1).
template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_bounded_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {ChannelSender<T>(state), ChannelReceiver<T>(state)};
}

}  // namespace kestrel
