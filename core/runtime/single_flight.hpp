#pragma once
// Runs one operation at a time on behalf of every caller: while a call is in flight, later
// callers wait for it and receive the same result (or the same exception). When the call ends
// or its leader is abandoned, the slot frees, so the next caller starts a fresh call; callers
// that were waiting on an abandoned leader retry rather than wait for ever.
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/runtime/wait.hpp"

namespace quorix_core::runtime {

template <typename T>
class SingleFlight {
 public:
  boost::asio::awaitable<T> run(std::function<boost::asio::awaitable<T>()> make) {
    for (;;) {
      std::shared_ptr<Flight> flight;
      bool leader = false;
      std::uint64_t seen = 0;
      {
        std::lock_guard lock(mutex_);
        if (!current_) {
          current_ = std::make_shared<Flight>();
          leader = true;
        }
        flight = current_;
        seen = flight->done->version();
      }
      if (leader) {
        Lead lead(*this, flight);
        try {
          T value = co_await make();
          lead.finish(value, nullptr);
          co_return value;
        } catch (...) {
          lead.finish(std::nullopt, std::current_exception());
          throw;
        }
      }
      co_await wait_for_change(flight->done, seen);
      {
        std::lock_guard lock(mutex_);
        if (flight->error) std::rethrow_exception(flight->error);
        if (flight->result) co_return *flight->result;
      }
      // The leader was abandoned: try again, possibly as the new leader.
    }
  }

  // True while a call is in flight.
  bool busy() const {
    std::lock_guard lock(mutex_);
    return current_ != nullptr;
  }

 private:
  struct Flight {
    std::optional<T> result;
    std::exception_ptr error;
    std::shared_ptr<Notifier> done = Notifier::create();
  };

  // Frees the slot however the leader ends: with a result, an exception, or destroyed mid-call.
  class Lead {
   public:
    Lead(SingleFlight& owner, std::shared_ptr<Flight> flight) : owner_(owner), flight_(std::move(flight)) {}
    ~Lead() { finish(std::nullopt, nullptr); }
    void finish(std::optional<T> result, std::exception_ptr error) {
      if (!flight_) return;
      {
        std::lock_guard lock(owner_.mutex_);
        flight_->result = std::move(result);
        flight_->error = error;
        if (owner_.current_ == flight_) owner_.current_.reset();
      }
      flight_->done->notify_all();
      flight_.reset();
    }

   private:
    SingleFlight& owner_;
    std::shared_ptr<Flight> flight_;
  };

  mutable std::mutex mutex_;
  std::shared_ptr<Flight> current_;
};

}  // namespace quorix_core::runtime
