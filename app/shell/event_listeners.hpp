#pragma once
// Back-end listeners of the events the back end itself emits. Events that a page emits over the
// bridge never reach them, so no page can drive what a listener does (a page must not be able to
// open a microphone session, for one).
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorix_app {

class EventListeners {
 public:
  using Id = std::uint64_t;
  using Callback = std::function<void(const nlohmann::json& payload)>;

  Id listen(std::string event, Callback callback);
  void unlisten(Id id);
  // Calls every listener of `event` on the calling thread, outside the lock (a listener may
  // listen, unlisten or emit).
  void deliver(std::string_view event, const nlohmann::json& payload) const;

 private:
  struct Entry {
    Id id;
    std::string event;
    std::shared_ptr<const Callback> callback;
  };
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  Id next_id_ = 1;
};

}  // namespace quorix_app
