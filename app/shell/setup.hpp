#pragma once
// The setup step: run once when the application is ready, it wires the exit hook, the tray,
// the shortcuts and the background services, applies the launch-at-login preference and
// shows the hub.
#include <filesystem>
#include <string>

#include "app/shell/app_handle.hpp"
#include "app/context/updater_settings.hpp"

namespace quorix_core::runtime {
class Runtime;
}
namespace quorix_core::net {
class HttpClient;
}

namespace quorix_app {

struct SetupOptions {
  quorix_core::runtime::Runtime* runtime = nullptr;
  quorix_core::net::HttpClient* http = nullptr;  // the update check's client
  context::UpdaterSettings updater;
  std::filesystem::path executable;  // what the autostart entry starts
  std::string hub_url;               // opened in the browser when the hub is shown
  bool open_browser = false;         // a display is present and --headless was not given
};

// True when any argument is exactly "--autostart".
bool launched_at_login(const std::vector<std::string>& args);
// Whether the hub is shown at start-up.
bool shows_hub_at_start(bool launched_at_login, bool onboarding_completed);

void setup_hotkey_monitoring(const AppHandle& app);
void setup(const AppHandle& app, const SetupOptions& options);

// Opens a URL in the default browser with xdg-open (argument vector, http(s) only).
bool open_in_browser(const std::string& url);

}  // namespace quorix_app
