#pragma once
// Multi-producer, single-consumer queues, bounded or unbounded.
//
// - `send` waits for room; `try_send` reports Full instead (callers that must never block,
//   such as audio callbacks, drop the item then).
// - The channel closes for the receiver once the last Sender is gone and the queue is drained.
// - Sends fail once the Receiver is gone or has called close().
// - A receive can be abandoned at any point (time limit, cancellation) without losing an item:
//   items only ever leave the queue inside a completed receive.
// - A task serving several inputs need not race one receive per input: it can have each
//   receiver forward its wake-ups to one notifier of its own (forward_readable), wait on that
//   alone, and take items with try_recv; nothing is then waited on that must be abandoned.
#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/runtime/wait.hpp"

namespace quorix_core::runtime {

enum class TrySend { Ok, Full, Closed };
enum class RecvError { Closed, Timeout };

namespace mpsc {

template <typename T>
struct State {
  explicit State(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  std::deque<T> queue;
  const std::size_t capacity;  // 0: unbounded
  std::size_t senders = 1;
  bool closed = false;  // the receiver closed or went away
  std::shared_ptr<Notifier> readable = Notifier::create();
  std::shared_ptr<Notifier> writable = Notifier::create();

  bool has_room() const { return capacity == 0 || queue.size() < capacity; }
};

template <typename T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<State<T>> state) : state_(std::move(state)) {}
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { release(); }

  // Waits for room; false when the receiver is gone (the item is dropped).
  boost::asio::awaitable<bool> send(T item) {
    for (;;) {
      std::uint64_t seen;
      {
        std::lock_guard lock(state_->mutex);
        if (state_->closed) co_return false;
        if (state_->has_room()) {
          state_->queue.push_back(std::move(item));
          break;
        }
        seen = state_->writable->version();
      }
      co_await wait_for_change(state_->writable, seen);
    }
    state_->readable->notify_all();
    co_return true;
  }

  TrySend try_send(T item) {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->closed) return TrySend::Closed;
      if (!state_->has_room()) return TrySend::Full;
      state_->queue.push_back(std::move(item));
    }
    state_->readable->notify_all();
    return TrySend::Ok;
  }

  // For plain threads: blocks until there is room.
  bool blocking_send(T item) {
    for (;;) {
      std::uint64_t seen;
      {
        std::lock_guard lock(state_->mutex);
        if (state_->closed) return false;
        if (state_->has_room()) {
          state_->queue.push_back(std::move(item));
          break;
        }
        seen = state_->writable->version();
      }
      state_->writable->wait(seen);
    }
    state_->readable->notify_all();
    return true;
  }

  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }

 private:
  void release() {
    if (!state_) return;
    bool last;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) state_->readable->notify_all();
    state_.reset();
  }
  std::shared_ptr<State<T>> state_;
};

template <typename T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<State<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // The next item; nullopt once every sender is gone (or close() was called) and the queue
  // is drained.
  boost::asio::awaitable<std::optional<T>> recv() {
    auto poll_once = [this](std::uint64_t& seen) { return poll(seen); };
    co_return co_await poll_until_ready(state_->readable, std::move(poll_once));
  }

  boost::asio::awaitable<std::expected<T, RecvError>> recv_until(
      std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      co_await throw_if_cancelled();
      std::uint64_t seen;
      if (auto r = poll(seen)) {
        if (r->has_value()) co_return std::move(**r);
        co_return std::unexpected(RecvError::Closed);
      }
      if (std::chrono::steady_clock::now() >= deadline) co_return std::unexpected(RecvError::Timeout);
      co_await wait_for_change_until(state_->readable, seen, deadline);
    }
  }

  boost::asio::awaitable<std::expected<T, RecvError>> recv_for(std::chrono::steady_clock::duration limit) {
    return recv_until(std::chrono::steady_clock::now() + limit);
  }

  // An item if one is queued; nullopt otherwise (see is_closed() to tell the two apart).
  std::optional<T> try_recv() {
    std::optional<T> item;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->queue.empty()) return std::nullopt;
      item.emplace(std::move(state_->queue.front()));
      state_->queue.pop_front();
    }
    state_->writable->notify_all();
    return item;
  }

  // Notifies `target` whenever an item arrives, the last sender goes or the channel is closed,
  // until the link is dropped.
  [[nodiscard]] NotifierLink forward_readable(std::shared_ptr<Notifier> target) const {
    return state_->readable->forward_to(std::move(target));
  }

  // For plain threads.
  std::optional<T> blocking_recv() {
    return poll_blocking(*state_->readable, [this](std::uint64_t& seen) { return poll(seen); });
  }

  std::expected<T, RecvError> blocking_recv_for(std::chrono::steady_clock::duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::uint64_t seen;
      if (auto r = poll(seen)) {
        if (r->has_value()) return std::move(**r);
        return std::unexpected(RecvError::Closed);
      }
      if (!state_->readable->wait_until(seen, deadline)) return std::unexpected(RecvError::Timeout);
    }
  }

  // Refuses further sends; items already queued can still be received.
  void close() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->closed) return;
      state_->closed = true;
    }
    state_->writable->notify_all();
    state_->readable->notify_all();
  }

  // True once nothing more can arrive: no senders (or closed) and nothing queued.
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue.empty() && (state_->senders == 0 || state_->closed);
  }

  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
  }

 private:
  // nullopt: nothing to return yet (`seen` holds the version to wait past);
  // an empty inner optional: closed; otherwise the item.
  std::optional<std::optional<T>> poll(std::uint64_t& seen) {
    std::optional<std::optional<T>> result;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->queue.empty()) {
        result.emplace(std::move(state_->queue.front()));
        state_->queue.pop_front();
      } else if (state_->senders == 0 || state_->closed) {
        result.emplace(std::nullopt);
        return result;
      } else {
        seen = state_->readable->version();
        return std::nullopt;
      }
    }
    state_->writable->notify_all();
    return result;
  }

  std::shared_ptr<State<T>> state_;
};

// capacity 0 makes the channel unbounded.
template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto state = std::make_shared<State<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

template <typename T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  return channel<T>(0);
}

}  // namespace mpsc
}  // namespace quorix_core::runtime
