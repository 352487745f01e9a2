#include "app/framework/event_listeners.hpp"

#include <boost/asio/awaitable.hpp>

#include "core/runtime/runtime.hpp"

namespace quorix_app {

namespace {

// Parameters by value: the task owns its handler and payload.
boost::asio::awaitable<void> run_listener(std::shared_ptr<const EventListeners::Handler> handler,
                                          nlohmann::json payload) {
  (*handler)(payload);
  co_return;
}

}  // namespace

EventListeners::Id EventListeners::listen(std::string_view event, Handler handler) {
  std::lock_guard lock(mutex_);
  const Id id = next_id_++;
  entries_.push_back({id, std::string(event), std::make_shared<const Handler>(std::move(handler))});
  return id;
}

void EventListeners::unlisten(Id id) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [id](const Entry& e) { return e.id == id; });
}

void EventListeners::dispatch(std::string_view event, const nlohmann::json& payload) const {
  std::vector<std::shared_ptr<const Handler>> matching;
  {
    std::lock_guard lock(mutex_);
    for (const Entry& e : entries_)
      if (e.event == event) matching.push_back(e.handler);
  }
  for (auto& handler : matching) {
    if (!runtime_) {
      (*handler)(payload);
      continue;
    }
    auto task = run_listener(std::move(handler), payload);
    runtime_->spawn(std::move(task), "event-listener");
  }
}

}  // namespace quorix_app
