#pragma once
// The setup step: run once when the application is ready, it wires the exit hook, the tray,
// the shortcuts and the background services, applies the launch-at-login preference and
// shows the hub.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/framework/app_handle.hpp"
#include "app/context/updater_settings.hpp"
#include <filesystem>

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
  // The running program: the desktop entry that opens quorix:// links starts it. Empty: the
  // desktop is not told about the links (tests, and starts whose program path is unknown).
  std::filesystem::path executable;
};

// True when any argument is exactly "--autostart".
bool launched_at_login(const std::vector<std::string>& args);
// Whether the hub is shown at start-up.
bool shows_hub_at_start(bool launched_at_login, bool onboarding_completed);

// SIGTERM and SIGINT are this platform's termination notice: the same cleanup as a quit. Once
// per process; the start installs it before it announces its bridge, so a notice sent as soon
// as the application can be reached still runs the cleanup.
void install_terminate_hook(const AppHandle& app, quorix_core::runtime::Runtime& runtime);
void setup_hotkey_monitoring(const AppHandle& app);
void setup(const AppHandle& app, const SetupOptions& options);

}  // namespace quorix_app
