#pragma once
// Back-end listeners of the application's own events. Each event the back end emits through
// AppHandle::emit_event reaches the listeners registered for its name, every call as a task of
// its own on the runtime: a listener never runs inside the emitter (which may hold a lock the
// listener needs). Events that pages emit never come here.
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorix_core::runtime {
class Runtime;
}

namespace quorix_app {

class EventListeners {
 public:
  using Handler = std::function<void(const nlohmann::json& payload)>;

  explicit EventListeners(quorix_core::runtime::Runtime& runtime) : runtime_(runtime) {}

  void listen(std::string_view event, Handler handler);
  // Starts one task per listener of `event` with its own copy of the payload.
  void dispatch(std::string_view event, const nlohmann::json& payload);

 private:
  quorix_core::runtime::Runtime& runtime_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, Handler>> handlers_;
};

}  // namespace quorix_app
