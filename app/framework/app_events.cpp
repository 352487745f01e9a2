#include "app/framework/app_events.hpp"

#include <mutex>
#include <vector>

namespace quorix_app::app_events {
namespace {

struct Entry {
  std::string event;
  Listener listener;
};

std::mutex registry_mutex;
std::vector<std::weak_ptr<Entry>> registry;

}  // namespace

Subscription listen(std::string event, Listener listener) {
  auto entry = std::make_shared<Entry>(Entry{std::move(event), std::move(listener)});
  std::lock_guard lock(registry_mutex);
  std::erase_if(registry, [](const std::weak_ptr<Entry>& e) { return e.expired(); });
  registry.push_back(entry);
  return Subscription(entry);
}

void notify(std::string_view event, const nlohmann::json& payload) {
  std::vector<std::shared_ptr<Entry>> hearing;
  {
    std::lock_guard lock(registry_mutex);
    for (const auto& weak : registry)
      if (auto entry = weak.lock(); entry && entry->event == event) hearing.push_back(std::move(entry));
  }
  for (const auto& entry : hearing) entry->listener(payload);
}

}  // namespace quorix_app::app_events
