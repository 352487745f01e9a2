#pragma once
// A fixed-capacity fan-out queue: every receiver sees every item sent after it subscribed,
// unless it falls more than `capacity` items behind, in which case it is told how many it
// missed and continues from the oldest item still held.
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>

#include "core/runtime/wait.hpp"

namespace quorix_core::runtime::broadcast {

struct RecvError {
  enum class Kind { Lagged, Closed } kind;
  std::uint64_t skipped = 0;  // for Lagged: how many items this receiver missed
  bool operator==(const RecvError&) const = default;
};

template <typename T>
struct State {
  explicit State(std::size_t cap) : capacity(cap < 1 ? 1 : cap) {}
  std::mutex mutex;
  std::deque<T> items;
  std::uint64_t first_seq = 0;  // sequence number of items.front()
  const std::size_t capacity;
  std::size_t senders = 1;
  std::size_t receivers = 0;
  std::shared_ptr<Notifier> sent = Notifier::create();
  std::uint64_t next_seq() const { return first_seq + items.size(); }
};

template <typename T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<State<T>> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    next_ = state_->next_seq();
  }
  Receiver(const Receiver& other) : Receiver(other.state_) { next_ = other.next_; }
  Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)), next_(other.next_) {}
  Receiver& operator=(Receiver other) noexcept {
    std::swap(state_, other.state_);
    std::swap(next_, other.next_);
    return *this;
  }
  ~Receiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    --state_->receivers;
  }

  boost::asio::awaitable<std::expected<T, RecvError>> recv() {
    auto poll_once = [this](std::uint64_t& seen) { return poll(seen); };
    co_return co_await poll_until_ready(state_->sent, std::move(poll_once));
  }

  std::expected<T, RecvError> blocking_recv() {
    return poll_blocking(*state_->sent, [this](std::uint64_t& seen) { return poll(seen); });
  }

  // How many items this receiver has read or skipped: compared with the sender's sent_count(),
  // it tells what is still unread.
  std::uint64_t read_count() const {
    std::lock_guard lock(state_->mutex);
    return next_;
  }

  // An item, a lag report, Closed, or nullopt when nothing is there yet.
  std::optional<std::expected<T, RecvError>> try_recv() {
    std::uint64_t wake;
    return poll(wake);
  }

 private:
  std::optional<std::expected<T, RecvError>> poll(std::uint64_t& wake) {
    std::lock_guard lock(state_->mutex);
    auto& s = *state_;
    if (next_ < s.first_seq) {
      const std::uint64_t skipped = s.first_seq - next_;
      next_ = s.first_seq;
      return std::unexpected(RecvError{RecvError::Kind::Lagged, skipped});
    }
    if (next_ < s.next_seq()) return s.items[static_cast<std::size_t>(next_++ - s.first_seq)];
    if (s.senders == 0) return std::unexpected(RecvError{RecvError::Kind::Closed, 0});
    wake = s.sent->version();
    return std::nullopt;
  }

  std::shared_ptr<State<T>> state_;
  std::uint64_t next_ = 0;
};

template <typename T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<State<T>> state) : state_(std::move(state)) {}
  Sender(const Sender& other) : state_(other.state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() {
    if (!state_) return;
    bool last;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) state_->sent->notify_all();
  }

  // Queues the item for every current receiver; returns how many there are (0: nobody heard).
  std::size_t send(T item) {
    std::size_t receivers;
    {
      std::lock_guard lock(state_->mutex);
      receivers = state_->receivers;
      if (receivers == 0) return 0;
      state_->items.push_back(std::move(item));
      if (state_->items.size() > state_->capacity) {
        state_->items.pop_front();
        ++state_->first_seq;
      }
    }
    state_->sent->notify_all();
    return receivers;
  }

  Receiver<T> subscribe() const { return Receiver<T>(state_); }

  // How many items have been queued so far (sends that no receiver heard do not count).
  std::uint64_t sent_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->next_seq();
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

 private:
  std::shared_ptr<State<T>> state_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto state = std::make_shared<State<T>>(capacity);
  Receiver<T> rx(state);
  return {Sender<T>(std::move(state)), std::move(rx)};
}

}  // namespace quorix_core::runtime::broadcast
