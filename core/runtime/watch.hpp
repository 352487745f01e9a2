#pragma once
// A latest-value cell: one sender stores values, any number of receivers read the newest one
// and can wait for the next change. Intermediate values may be skipped; only the latest counts.
#include <cstdint>
#include <memory>
#include <mutex>

#include "core/runtime/wait.hpp"

namespace quorix_core::runtime::watch {

template <typename T>
struct State {
  explicit State(T initial) : value(std::move(initial)) {}
  mutable std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  bool sender_alive = true;
  std::size_t receivers = 0;
  std::shared_ptr<Notifier> changed = Notifier::create();
};

template <typename T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<State<T>> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    seen_ = state_->version;
  }
  Receiver(const Receiver& other) : Receiver(other.state_) { seen_ = other.seen_; }
  Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)), seen_(other.seen_) {}
  Receiver& operator=(Receiver other) noexcept {
    std::swap(state_, other.state_);
    std::swap(seen_, other.seen_);
    return *this;
  }
  ~Receiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    --state_->receivers;
  }

  // A copy of the current value; does not mark it seen.
  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // A copy of the current value, marked seen.
  T borrow_and_update() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }

  bool has_changed() const {
    std::lock_guard lock(state_->mutex);
    return state_->version != seen_;
  }

  // Waits until a value newer than the last one seen is stored and marks it seen; false when
  // the sender is gone and nothing newer will come.
  boost::asio::awaitable<bool> changed() {
    auto poll_once = [this](std::uint64_t& seen) { return poll(seen); };
    co_return co_await poll_until_ready(state_->changed, std::move(poll_once));
  }

  bool blocking_changed() {
    return poll_blocking(*state_->changed, [this](std::uint64_t& seen) { return poll(seen); });
  }

 private:
  std::optional<bool> poll(std::uint64_t& wake) {
    std::lock_guard lock(state_->mutex);
    if (state_->version != seen_) {
      seen_ = state_->version;
      return true;
    }
    if (!state_->sender_alive) return false;
    wake = state_->changed->version();
    return std::nullopt;
  }

  std::shared_ptr<State<T>> state_;
  std::uint64_t seen_ = 0;
};

template <typename T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<State<T>> state) : state_(std::move(state)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Sender(const Sender&) = delete;
  ~Sender() { release(); }

  // Stores the value and wakes every receiver; returns whether any receiver is listening.
  bool send(T value) {
    bool listened;
    {
      std::lock_guard lock(state_->mutex);
      state_->value = std::move(value);
      ++state_->version;
      listened = state_->receivers > 0;
    }
    state_->changed->notify_all();
    return listened;
  }

  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  Receiver<T> subscribe() const { return Receiver<T>(state_); }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

 private:
  void release() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_alive = false;
    }
    state_->changed->notify_all();
    state_.reset();
  }
  std::shared_ptr<State<T>> state_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(T initial) {
  auto state = std::make_shared<State<T>>(std::move(initial));
  Receiver<T> rx(state);
  return {Sender<T>(std::move(state)), std::move(rx)};
}

}  // namespace quorix_core::runtime::watch
