#pragma once
// The setup step: run once when the application is ready, it wires the exit hook, the tray,
// the shortcuts and the background services, applies the launch-at-login preference and
// shows the hub.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/commands/bram_tasks.hpp"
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
// The background work the setup step starts, in this order: the scheduled tasks' store and
// end listeners; the service-configuration prefetch, then the meetings left summarising (with
// an account in `app.state`); the repair of the sub-agent records an earlier process left
// running; and only then the task scheduler.
void start_background_work(const AppHandle& app, quorix_core::runtime::Runtime& runtime,
                           commands::bram_tasks::SchedulerSettings scheduler = {});
void setup(const AppHandle& app, const SetupOptions& options);

}  // namespace quorix_app
