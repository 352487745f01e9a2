#pragma once
// Back-end listeners of the application's own events. Each event the back end emits through
// AppHandle::emit_event reaches the listeners registered for its name. With a runtime, every
// call is a task of its own on it: a listener never runs inside the emitter (which may hold a
// lock the listener needs). Without one (a test's bare handle) calls run on the emitting thread,
// outside the registry's lock. Events that pages emit never come here, so no page can drive
// what a listener does (open a microphone session, for one).
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorix_core::runtime {
class Runtime;
}

namespace quorix_app {

class EventListeners {
 public:
  using Id = std::uint64_t;
  using Handler = std::function<void(const nlohmann::json& payload)>;

  EventListeners() = default;
  explicit EventListeners(quorix_core::runtime::Runtime& runtime) : runtime_(&runtime) {}

  Id listen(std::string_view event, Handler handler);
  void unlisten(Id id);
  // Hands each listener of `event` its own copy of the payload.
  void dispatch(std::string_view event, const nlohmann::json& payload) const;

 private:
  struct Entry {
    Id id;
    std::string event;
    std::shared_ptr<const Handler> handler;
  };
  quorix_core::runtime::Runtime* runtime_ = nullptr;
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  Id next_id_ = 1;
};

}  // namespace quorix_app
