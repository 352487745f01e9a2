#pragma once
// A versioned wake-up signal shared by tasks and threads, the building block of every channel.
//
// A waiter reads the version under its own lock, checks its condition, then waits for the
// version to move past what it read: a notify between the check and the wait is never missed.
// Waking carries no data, so a waiter that is cancelled after being woken loses nothing; that
// is what lets a receive be abandoned (a time limit, a select) without dropping an item.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include "core/runtime/foreign_completion.hpp"

namespace quorix_core::runtime {

class Notifier : public std::enable_shared_from_this<Notifier> {
 public:
  static std::shared_ptr<Notifier> create() { return std::make_shared<Notifier>(Private{}); }

  std::uint64_t version() const;
  // Moves the version on and wakes every waiter, asynchronous and blocking.
  void notify_all();

  // Completes once the version differs from `seen`: at once if it already does, with
  // operation_aborted if the wait is cancelled through the token's cancellation slot.
  template <typename Token>
  auto async_wait(std::uint64_t seen, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [self = shared_from_this(), seen](auto handler) {
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          self->start_wait(seen, std::make_unique<WaiterOf<decltype(handler)>>(std::move(handler)), slot);
        },
        token);
  }

  // Blocks until the version differs from `seen`; false when `deadline` passed first.
  bool wait_until(std::uint64_t seen, std::chrono::steady_clock::time_point deadline);
  void wait(std::uint64_t seen);

  struct Private {};
  explicit Notifier(Private) {}

 private:
  // One suspended waiter, its handler type erased.
  struct Waiter {
    virtual ~Waiter() = default;
    // Schedules the handler on its own executor; never runs it inline, since the notifying
    // thread may be an audio callback holding no runtime at all.
    virtual void complete(boost::system::error_code ec) = 0;
    std::uint64_t id = 0;
  };
  template <typename Handler>
  struct WaiterOf final : Waiter {
    explicit WaiterOf(Handler h) : handler(std::move(h)) {}
    void complete(boost::system::error_code ec) override {
      ForeignCompletion counted;  // declared first: outlives the executor copy below
      auto ex = boost::asio::get_associated_executor(handler);
      boost::asio::post(ex, [h = std::move(handler), ec]() mutable { std::move(h)(ec); });
    }
    Handler handler;
  };

  void start_wait(std::uint64_t seen, std::unique_ptr<Waiter> waiter, boost::asio::cancellation_slot slot);
  void cancel_waiter(std::uint64_t id);

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::uint64_t version_ = 0;
  std::uint64_t next_id_ = 0;
  std::list<std::unique_ptr<Waiter>> waiters_;
};

}  // namespace quorix_core::runtime
