#include "app/shell/event_listeners.hpp"

#include <memory>

namespace quorix_app {

EventListeners::Id EventListeners::listen(std::string event, Callback callback) {
  std::lock_guard lock(mutex_);
  const Id id = next_id_++;
  entries_.push_back({id, std::move(event), std::make_shared<const Callback>(std::move(callback))});
  return id;
}

void EventListeners::unlisten(Id id) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [id](const Entry& e) { return e.id == id; });
}

void EventListeners::deliver(std::string_view event, const nlohmann::json& payload) const {
  std::vector<std::shared_ptr<const Callback>> targets;
  {
    std::lock_guard lock(mutex_);
    for (const Entry& e : entries_)
      if (e.event == event) targets.push_back(e.callback);
  }
  for (const auto& callback : targets) (*callback)(payload);
}

}  // namespace quorix_app
