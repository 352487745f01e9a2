#pragma once
// What the shell's operations reach the running application through: the window records, the
// event channel to the pages, the displays, the state and the exit request. Tests build one
// over their own window host and recorders.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/framework/app_events.hpp"
#include "app/framework/event_listeners.hpp"

namespace quorix_app {

struct AppState;
class WindowHost;
namespace platform {
class DisplayProvider;
}

struct AppHandle {
  WindowHost* windows = nullptr;
  platform::DisplayProvider* displays = nullptr;
  AppState* state = nullptr;
  // Sends an event to every window (emit_event also hands it to the in-process listeners). The
  // payload keeps its keys in the order they were set.
  std::function<void(std::string_view event, const nlohmann::ordered_json& payload)> emit;
  // Sends an event to the one window with that label (no back-end listeners hear it).
  std::function<void(std::string_view label, std::string_view event, const nlohmann::ordered_json& payload)>
      emit_to;
  // Asks the application to end (the exit path runs; does not return in the real process).
  std::function<void()> request_exit;
  // The process arguments, program name excluded.
  std::vector<std::string> args;

  // The back end's own listeners of its events; copies of the handle share them. The
  // application gives them its runtime; a test's bare handle delivers on the emitting thread.
  std::shared_ptr<EventListeners> listeners = std::make_shared<EventListeners>();

  // Sends the event to every window, then to the back-end listeners.
  void emit_event(std::string_view event, const nlohmann::ordered_json& payload) const {
    if (emit) emit(event, payload);
    const nlohmann::json plain(payload);
    app_events::notify(event, plain);
    if (listeners) listeners->dispatch(event, plain);
  }
  void emit_to_window(std::string_view label, std::string_view event,
                      const nlohmann::ordered_json& payload) const {
    if (emit_to) emit_to(label, event, payload);
  }
  EventListeners::Id listen(std::string_view event, EventListeners::Handler handler) const {
    return listeners ? listeners->listen(event, std::move(handler)) : 0;
  }
  void unlisten(EventListeners::Id id) const {
    if (listeners) listeners->unlisten(id);
  }
};

}  // namespace quorix_app
