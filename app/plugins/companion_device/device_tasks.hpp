#pragma once
// Helpers of the device tasks that run on the watcher's runtime: a long blocking session on a
// thread of its own, and a pause that ends early on cancellation.
#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/runtime/cancellation.hpp"
#include "core/runtime/foreign_completion.hpp"
#include "core/runtime/timer.hpp"

namespace quorix_app::plugins::companion_device {

// The text of a device session's failure, for its join log line.
inline std::string failure_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {}
  return "unknown failure";
}

// Runs `fn` on a new thread (a device session holds its thread for as long as the device is
// there, which a shared pool must not lend) and resumes with its failure, if any. The awaiting
// runtime keeps running until the thread has handed back.
template <typename F>
boost::asio::awaitable<std::exception_ptr> run_on_own_thread(F fn) {
  namespace asio = boost::asio;
  auto executor = co_await asio::this_coro::executor;
  auto initiate = [fn = std::move(fn), executor](auto handler) mutable {
    using Handler = decltype(handler);
    using Executor = std::decay_t<decltype(executor)>;
    struct State {
      F fn;
      Handler answer;
      decltype(asio::make_work_guard(std::declval<Executor&>())) work;
    };
    auto state =
        std::make_unique<State>(State{std::move(fn), std::move(handler), asio::make_work_guard(executor)});
    std::thread([state = std::move(state)]() mutable {
      std::exception_ptr failure;
      try {
        state->fn();
      } catch (...) {
        failure = std::current_exception();
      }
      // Once the answer is posted the runtime may finish and be destroyed at any moment. The
      // hand-over is counted (a runtime shutting down waits for it), and every copy of the
      // executor this thread still holds is released inside it.
      quorix_core::runtime::ForeignCompletion counted;
      auto own = std::move(state);
      auto target = asio::get_associated_executor(own->answer, own->work.get_executor());
      asio::post(target, [handler = std::move(own->answer), failure, work = std::move(own->work)]() mutable {
        work.reset();
        std::move(handler)(failure);
      });
    }).detach();
  };
  auto op = asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
      std::move(initiate), asio::use_awaitable);
  // A non-null failure is rethrown by the await.
  try {
    co_await std::move(op);
  } catch (...) {
    co_return std::current_exception();
  }
  co_return nullptr;
}

// Waits `d` or until the token is cancelled; true when cancelled.
inline boost::asio::awaitable<bool> pause_or_cancel(const quorix_core::runtime::CancellationToken& cancel,
                                                    std::chrono::steady_clock::duration d) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (cancel.is_cancelled()) co_return true;
  auto cancelled = cancel.cancelled();
  auto slept = quorix_core::runtime::sleep_for(d);
  auto both = std::move(cancelled) || std::move(slept);
  auto which = co_await std::move(both);
  co_return which.index() == 0 || cancel.is_cancelled();
}

}  // namespace quorix_app::plugins::companion_device
