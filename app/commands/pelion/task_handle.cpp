#include "app/commands/pelion/task_handle.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace quorix_app::commands::pelion {

namespace {

boost::asio::awaitable<void> race(boost::asio::awaitable<void> body,
                                  quorix_core::runtime::CancellationToken token) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (token.is_cancelled()) co_return;
  co_await (std::move(body) || token.cancelled());
}

}  // namespace

TaskHandle spawn_abortable(boost::asio::awaitable<void> body, std::string_view label) {
  TaskHandle handle;
  auto task = race(std::move(body), handle.token());
  quorix_core::runtime::app_runtime().spawn(std::move(task), label);
  return handle;
}

}  // namespace quorix_app::commands::pelion
