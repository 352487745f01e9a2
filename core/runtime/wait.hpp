#pragma once
// Waiting on a Notifier from a coroutine, with or without a deadline.
//
// A select (`||`) over a wait must run on a strand, as every task of Runtime does: Asio's
// cancellation signals are not safe across threads.
#include <chrono>
#include <cstdint>
#include <memory>
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/runtime/notifier.hpp"

namespace quorix_core::runtime {

// Throws operation_aborted when the running task has been asked to stop. Receives call it before
// taking an item: a wake-up already on its way when a select cancels the receive must leave the
// item queued for the next receive, not hand it to a branch whose result is thrown away.
inline boost::asio::awaitable<void> throw_if_cancelled() {
  auto state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none)
    throw boost::system::system_error(boost::asio::error::operation_aborted);
}

inline boost::asio::awaitable<void> wait_for_change(const std::shared_ptr<Notifier>& notifier,
                                                    std::uint64_t seen) {
  co_await notifier->async_wait(seen, boost::asio::use_awaitable);
}

// Waits for a change or the deadline, whichever comes first. The caller re-checks its
// condition either way, so losing the race to the timer costs nothing.
inline boost::asio::awaitable<void> wait_for_change_until(const std::shared_ptr<Notifier>& notifier,
                                                          std::uint64_t seen,
                                                          std::chrono::steady_clock::time_point deadline) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  co_await (notifier->async_wait(seen, boost::asio::use_awaitable) ||
            timer.async_wait(boost::asio::use_awaitable));
}

// Calls `poll(seen)` until it yields a value, waiting on `notifier` in between; `poll` returns an
// engaged optional when done and otherwise sets `seen` to the version to wait past. Callers name
// their poll function before the co_await (see the note on g++ 12 in runtime.hpp).
template <typename Poll>
auto poll_until_ready(std::shared_ptr<Notifier> notifier, Poll poll)
    -> boost::asio::awaitable<typename std::invoke_result_t<Poll&, std::uint64_t&>::value_type> {
  for (;;) {
    co_await throw_if_cancelled();
    std::uint64_t seen = 0;
    if (auto ready = poll(seen)) co_return std::move(*ready);
    co_await wait_for_change(notifier, seen);
  }
}

// The same for plain threads.
template <typename Poll>
auto poll_blocking(Notifier& notifier, Poll poll) ->
    typename std::invoke_result_t<Poll&, std::uint64_t&>::value_type {
  for (;;) {
    std::uint64_t seen = 0;
    if (auto ready = poll(seen)) return std::move(*ready);
    notifier.wait(seen);
  }
}

}  // namespace quorix_core::runtime
