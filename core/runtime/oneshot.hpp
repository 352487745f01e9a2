#pragma once
// A single value handed from one producer to one consumer. The receiver learns when the
// sender went away without sending.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "core/runtime/wait.hpp"

namespace quorix_core::runtime::oneshot {

template <typename T>
struct State {
  std::mutex mutex;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  std::shared_ptr<Notifier> done = Notifier::create();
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
  ~Sender() { release(); }

  // Hands the value over; false when the receiver is gone or a value was already sent.
  bool send(T value) {
    if (!state_) return false;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->receiver_gone || state_->value) return false;
      state_->value.emplace(std::move(value));
    }
    state_->done->notify_all();
    return true;
  }

  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->receiver_gone;
  }

 private:
  void release() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_gone = true;
    }
    state_->done->notify_all();
    state_.reset();
  }
  std::shared_ptr<State<T>> state_;
};

template <typename T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<State<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  ~Receiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
  }

  // The value; nullopt when the sender went away without sending.
  boost::asio::awaitable<std::optional<T>> recv() {
    auto poll_once = [this](std::uint64_t& seen) { return poll(seen); };
    co_return co_await poll_until_ready(state_->done, std::move(poll_once));
  }

  std::optional<T> blocking_recv() {
    return poll_blocking(*state_->done, [this](std::uint64_t& seen) { return poll(seen); });
  }

  // nullopt on timeout; an empty inner optional when the sender went away.
  std::optional<std::optional<T>> blocking_recv_for(std::chrono::steady_clock::duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::uint64_t wake;
      if (auto r = poll(wake)) return r;
      if (!state_->done->wait_until(wake, deadline)) return std::nullopt;
    }
  }

 private:
  std::optional<std::optional<T>> poll(std::uint64_t& wake) {
    std::lock_guard lock(state_->mutex);
    if (state_->value) {
      std::optional<T> v = std::move(state_->value);
      state_->value.reset();
      state_->sender_gone = true;  // a oneshot delivers once
      return std::optional<std::optional<T>>(std::move(v));
    }
    if (state_->sender_gone) return std::optional<std::optional<T>>(std::optional<T>());
    wake = state_->done->version();
    return std::nullopt;
  }

  std::shared_ptr<State<T>> state_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto state = std::make_shared<State<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace quorix_core::runtime::oneshot
