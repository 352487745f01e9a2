#pragma once
// A shared cancellation flag that long work polls (blocking loops, transfer callbacks) or
// awaits (tasks racing their work against it).
#include <atomic>
#include <chrono>
#include <memory>

#include "core/runtime/wait.hpp"

namespace quorix_core::runtime {

class CancellationToken {
 public:
  CancellationToken() : state_(std::make_shared<State>()) {}

  // Idempotent; wakes everything waiting on cancelled().
  void cancel() const {
    if (!state_->cancelled.exchange(true)) state_->notifier->notify_all();
  }
  bool is_cancelled() const { return state_->cancelled.load(std::memory_order_acquire); }

  // Completes once cancel() has been called.
  boost::asio::awaitable<void> cancelled() const {
    for (;;) {
      const auto seen = state_->notifier->version();
      if (is_cancelled()) co_return;
      co_await wait_for_change(state_->notifier, seen);
    }
  }

  // Blocks up to `limit`; true when cancelled.
  bool wait_for(std::chrono::steady_clock::duration limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto seen = state_->notifier->version();
      if (is_cancelled()) return true;
      if (!state_->notifier->wait_until(seen, deadline)) return is_cancelled();
    }
  }

 private:
  struct State {
    std::atomic<bool> cancelled{false};
    std::shared_ptr<Notifier> notifier = Notifier::create();
  };
  std::shared_ptr<State> state_;
};

}  // namespace quorix_core::runtime
