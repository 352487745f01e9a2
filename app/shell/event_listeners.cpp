#include "app/shell/event_listeners.hpp"

#include <boost/asio/awaitable.hpp>

#include "core/runtime/runtime.hpp"

namespace quorix_app {

namespace {

// Parameters by value: the task owns its handler and payload.
boost::asio::awaitable<void> run_listener(EventListeners::Handler handler, nlohmann::json payload) {
  handler(payload);
  co_return;
}

}  // namespace

void EventListeners::listen(std::string_view event, Handler handler) {
  std::lock_guard lock(mutex_);
  handlers_.emplace_back(std::string(event), std::move(handler));
}

void EventListeners::dispatch(std::string_view event, const nlohmann::json& payload) {
  std::vector<Handler> matching;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [name, handler] : handlers_)
      if (name == event) matching.push_back(handler);
  }
  for (auto& handler : matching) {
    auto task = run_listener(std::move(handler), payload);
    runtime_.spawn(std::move(task), "event-listener");
  }
}

}  // namespace quorix_app
