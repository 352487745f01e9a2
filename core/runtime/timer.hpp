#pragma once
// Sleeping and time limits for coroutines.
//
// with_timeout() abandons the operation when the limit passes, so use it only for operations
// that lose nothing when abandoned (a request, a connect). To wait for an item from a channel
// with a limit, use the channel's own recv_for(), which never drops an item.
#include <chrono>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorix_core::runtime {

inline boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// The operation's result, or nullopt when `limit` passed first (the operation is cancelled).
template <typename T>
boost::asio::awaitable<std::optional<T>> with_timeout(boost::asio::awaitable<T> op,
                                                      std::chrono::steady_clock::duration limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  auto result = co_await (std::move(op) || timer.async_wait(boost::asio::use_awaitable));
  if (result.index() == 0) co_return std::move(std::get<0>(result));
  co_return std::nullopt;
}

// True when the operation finished within `limit`.
inline boost::asio::awaitable<bool> with_timeout(boost::asio::awaitable<void> op,
                                                 std::chrono::steady_clock::duration limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  auto result = co_await (std::move(op) || timer.async_wait(boost::asio::use_awaitable));
  co_return result.index() == 0;
}

}  // namespace quorix_core::runtime
