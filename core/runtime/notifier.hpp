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
#include <utility>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include "core/runtime/foreign_completion.hpp"

namespace quorix_core::runtime {

class Notifier;

// Keeps one notifier forwarding its wake-ups to another; dropping it stops the forwarding.
class NotifierLink {
 public:
  NotifierLink() = default;
  NotifierLink(std::weak_ptr<Notifier> source, std::uint64_t id) : source_(std::move(source)), id_(id) {}
  NotifierLink(NotifierLink&& other) noexcept
      : source_(std::move(other.source_)), id_(std::exchange(other.id_, 0)) {}
  NotifierLink& operator=(NotifierLink&& other) noexcept {
    if (this != &other) {
      reset();
      source_ = std::move(other.source_);
      id_ = std::exchange(other.id_, 0);
    }
    return *this;
  }
  NotifierLink(const NotifierLink&) = delete;
  NotifierLink& operator=(const NotifierLink&) = delete;
  ~NotifierLink() { reset(); }

  void reset();
  bool active() const { return id_ != 0; }

 private:
  std::weak_ptr<Notifier> source_;
  std::uint64_t id_ = 0;
};

class Notifier : public std::enable_shared_from_this<Notifier> {
 public:
  static std::shared_ptr<Notifier> create() { return std::make_shared<Notifier>(Private{}); }

  std::uint64_t version() const;
  // Moves the version on and wakes every waiter, asynchronous and blocking, and every notifier
  // this one forwards to.
  void notify_all();

  // From now on every notify_all() of this notifier also notifies `target`, until the link is
  // dropped. One task can so wait on a single notifier for a change of any of several sources
  // (several queues, say) without a wait per source that would have to be abandoned. Links
  // must not form a cycle.
  [[nodiscard]] NotifierLink forward_to(std::shared_ptr<Notifier> target);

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
  void drop_forward(std::uint64_t id);
  friend class NotifierLink;

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::uint64_t version_ = 0;
  std::uint64_t next_id_ = 0;
  std::list<std::unique_ptr<Waiter>> waiters_;
  std::vector<std::pair<std::uint64_t, std::shared_ptr<Notifier>>> forwards_;
};

}  // namespace quorix_core::runtime
