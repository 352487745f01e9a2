#pragma once
// In-process listeners of the application's front-end events: whatever is emitted to the
// pages through AppHandle::emit_event is also handed, synchronously on the emitting thread, to
// the listeners of its name. A listener must not emit the event it listens to.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorix_app::app_events {

using Listener = std::function<void(const nlohmann::json& payload)>;

// Listening lasts as long as the subscription.
class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::shared_ptr<void> token) : token_(std::move(token)) {}

 private:
  std::shared_ptr<void> token_;
};

[[nodiscard]] Subscription listen(std::string event, Listener listener);
// Calls every live listener of `event`, outside the registry's lock.
void notify(std::string_view event, const nlohmann::json& payload);

}  // namespace quorix_app::app_events
