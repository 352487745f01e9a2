#pragma once
// Waiting in tests with a limit: a fault makes the test fail at once with a message instead of
// hanging until CTest's time-out. The limits are safety nets, never measurements.
#include <chrono>
#include <thread>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/runtime/runtime.hpp"

namespace quorix_test {

inline constexpr std::chrono::seconds kWaitLimit{30};

// The future's value; throws (failing the test) when it is not ready within `limit`.
template <typename T>
T get_within(std::future<T>& future, std::chrono::steady_clock::duration limit = kWaitLimit,
             const std::string& what = "the result") {
  if (future.wait_for(limit) != std::future_status::ready)
    throw std::runtime_error(what + " did not arrive within the time limit");
  return future.get();
}

template <typename T>
T get_within(std::future<T>&& future, std::chrono::steady_clock::duration limit = kWaitLimit,
             const std::string& what = "the result") {
  return get_within(future, limit, what);
}

// Runs a task on `rt` and waits for its result, at most `limit`.
template <typename T>
T block_on_within(quorix_core::runtime::Runtime& rt, boost::asio::awaitable<T> task,
                  std::chrono::steady_clock::duration limit = kWaitLimit) {
  return get_within(boost::asio::co_spawn(rt.executor(), std::move(task), boost::asio::use_future), limit,
                    "the task's result");
}

// Polls `done()` until it holds or `limit` passes; for states only another process or a file
// shows, with no event to wait on. Whether it held.
template <typename Done>
bool poll_until(Done done, std::chrono::steady_clock::duration limit = kWaitLimit,
                std::chrono::steady_clock::duration step = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

// Runs handlers of a context the test drives itself until `done()` holds; throws when it does
// not hold within `limit`.
template <typename Done>
void run_until(boost::asio::io_context& context, Done done,
               std::chrono::steady_clock::duration limit = kWaitLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("the awaited state was not reached within the time limit");
    context.restart();
    context.run_one_for(std::chrono::milliseconds(20));
  }
}

// A flag one thread raises and another waits for, with a limit.
class Signal {
 public:
  void raise() {
    {
      std::lock_guard lock(mutex_);
      raised_ = true;
    }
    changed_.notify_all();
  }
  // True once raised; false when `limit` passed first.
  bool wait(std::chrono::steady_clock::duration limit = kWaitLimit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return raised_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool raised_ = false;
};

}  // namespace quorix_test
