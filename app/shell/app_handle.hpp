#pragma once
// What the shell's operations reach the running application through: the window records, the
// event channel to the pages, the displays, the state and the exit request. Tests build one
// over their own window host and recorders.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/shell/app_events.hpp"

namespace quorix_app {

struct AppState;
namespace bridge {
class WindowHost;
}
namespace platform {
class DisplayProvider;
}

struct AppHandle {
  bridge::WindowHost* windows = nullptr;
  platform::DisplayProvider* displays = nullptr;
  AppState* state = nullptr;
  // Sends an event to every window (emit_event also hands it to the in-process listeners).
  std::function<void(std::string_view event, const nlohmann::json& payload)> emit;
  // Asks the application to end (the exit path runs; does not return in the real process).
  std::function<void()> request_exit;
  // The process arguments, program name excluded.
  std::vector<std::string> args;

  void emit_event(std::string_view event, const nlohmann::json& payload) const {
    if (emit) emit(event, payload);
    app_events::notify(event, payload);
  }
};

}  // namespace quorix_app
