#include "app/shell/run.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <string_view>

#include "app/framework/app_handle.hpp"
#include "app/bridge/bridge.hpp"
#include "app/framework/window_host.hpp"
#include "app/commands/account_state.hpp"
#include "app/commands/assistant/profiles.hpp"
#include "app/commands/engine_remote_sink.hpp"
#include "app/commands/registry.hpp"
#include "app/context/application_context.hpp"
#include "app/context/window_table.hpp"
#include "app/context/window_icon.hpp"
#include "app/shell/tray_texts.hpp"
#include "app/framework/desktop_shell.hpp"
#include "app/framework/autostart.hpp"
#include "app/shell/crash_reporter.hpp"
#include "app/framework/desktop_entry.hpp"
#include "app/shell/deep_link.hpp"
#include "app/framework/log_buffer.hpp"
#include "app/platform/display.hpp"
#include "app/plugins/audio/devices.hpp"
#include "app/shell/setup.hpp"
#include "app/shell/shortcut_argument.hpp"
#include "app/commands/assistant/session.hpp"
#include "app/platform/session.hpp"
#include "app/shell/single_instance.hpp"
#include "app/shell/tray.hpp"
#include "app/shell/update_download.hpp"
#include "app/framework/state.hpp"
#include "app/framework/exit.hpp"
#include "app/framework/windows.hpp"
#include "core/config/config.hpp"
#include "core/engine/on_device_recognizer.hpp"
#include "core/net/http_client.hpp"
#include "core/runtime/log_output.hpp"
#include "core/runtime/logging.hpp"
#include "core/runtime/open_files.hpp"
#include "core/runtime/runtime.hpp"

namespace quorix_app {
namespace {

constexpr std::string_view kRunLog = "quorix_app";
namespace rt = quorix_core::runtime;

// Start-up failures end the process with this status, as an unrecoverable error would.
constexpr int kStartupFailure = 101;
// A launch whose arguments cannot be acted on.

[[noreturn]] void fail_startup(const std::string& message) {
  (void)rt::log::flush();
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(nullptr);
  std::_Exit(kStartupFailure);
}

// Builds the application context on a thread with an 8 MiB stack (its tables are large).
std::optional<context::ApplicationContext> build_context_on_big_stack() {
  struct Job {
    std::optional<context::ApplicationContext> result;
    bool failed = false;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u * 1024 * 1024);
  pthread_t thread;
  auto body = [](void* p) -> void* {
    auto* j = static_cast<Job*>(p);
    try {
      j->result = context::build_application_context(context::embedded_frontend(),
                                                     context::updater_settings_from_environment());
    } catch (...) {
      j->failed = true;
    }
    return nullptr;
  };
  int rc = pthread_create(&thread, &attr, body, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fail_startup("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  if (job.failed) {
    std::fputs("the generated application context panicked during creation\n", stderr);
    std::fflush(nullptr);
    std::_Exit(kStartupFailure);
  }
  return std::move(job.result);
}

// The desktop's windows, from their library; without it the application runs as a headless one
// would, and says why.
desktop::Shell* open_desktop() {
  auto shell = desktop::load_shell();
  if (shell) return *shell;
  rt::log::error(kRunLog, "the desktop's windows cannot be shown: {}", shell.error());
  return nullptr;
}

}  // namespace

int run(int argc, char** argv) {
  // Before anything reads a file: a data folder another user owns, or could have filled, holds
  // nothing this process may trust.
  if (auto owned = quorix_core::config::check_data_dir_owner(); !owned) fail_startup(owned.error().message());
  // Before anything creates a file: the data folder and every file in it owner-only.
  (void)quorix_core::config::ensure_private_data_dir();
  autostart::take_launcher_from_environment();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // A shortcut argument that cannot be acted on is refused here, before anything is handed over.
  if (auto shortcut = shortcut_argument::parse(args); !shortcut) {
    std::fprintf(stderr, "%s\n", shortcut.error().c_str());
    std::fflush(nullptr);
    return single_instance::kUsageError;
  }
  bool headless = false;
  bool automation = false;
  for (const auto& a : args) {
    if (a == "--headless") headless = true;
    // The test switch: WebDriver may drive the windows (see desktop::HostOptions).
    if (a == "--automation") automation = true;
  }

  // Logging, every line also kept in the ring.
  rt::log::init([](std::string_view line) { log_buffer::push(std::string(line)); });
  rt::log::info(kRunLog, "Quorix starting");
  // Pages, local server connections and stores all take descriptors; 1024 is soon gone.
  if (auto files = rt::raise_open_file_limit(); !files)
    rt::log::warn(kRunLog, "could not raise the open file limit: {}", files.error());

  // The desktop session this process serves (X11 or Wayland), logged with what it offers.
  (void)platform::current_session();

  // Single instance first, right after logging: a second launch hands its arguments over and
  // ends before it touches anything the running instance owns (no crash reporter, no engine,
  // no database). A restart's new instance first lets the old one go.
  const auto data_dir = quorix_core::config::config_dir();
  terminate::wait_for_previous_instance();
  AppState state;
  // The real windows are set up further on, once the bridge can serve their pages.
  std::unique_ptr<desktop::Windows> desktop_windows;
  std::unique_ptr<desktop::StatusIcon> status_tray;
  WindowHost windows;
  AppHandle app;
  app.windows = &windows;
  app.state = &state;
  app.args = args;
  app.request_exit = [&state] { terminate::run_cleanup_and_exit(&state); };

  // Launches handed over before the application is ready wait until it is.
  std::promise<void> ready_promise;
  std::shared_future<void> ready = ready_promise.get_future().share();
  auto listener =
      single_instance::Listener::start(data_dir, [&app, ready](std::vector<std::string> launch_args) {
        ready.wait();
        deep_link::on_second_launch(app, launch_args);
      });
  if (!listener) {
    const auto handed = single_instance::hand_over(data_dir, args);
    if (auto status = single_instance::finish_hand_over(handed)) {
      if (*status == 0) rt::log::info(kRunLog, "[single-instance] handed the launch to the running instance");
      (void)rt::log::flush();
      std::fflush(nullptr);
      std::_Exit(*status);
    }
    fail_startup("single instance: " + listener.error());
  }
  // A desktop start: this thread belongs to GTK from here on. Without a display (or with
  // --headless) the windows stay records and the hub's address is printed instead.
  desktop::Shell* shell = headless ? nullptr : open_desktop();
  const bool desktop = shell && shell->init();
  auto displays = platform::default_display_provider();
  app.displays = displays.get();
  windows.use_displays(displays.get());
  // A start-up that fails from here on leaves no socket behind for the next launch to find.
  const auto fail_listening = [&data_dir](const std::string& message) {
    ::unlink(single_instance::socket_path(data_dir).c_str());
    fail_startup(message);
  };

  // The crash reporter, so that a failure from here on is reported.
  crash_reporter::init();

  // The core engine.
  auto engine = quorix_core::QuorixEngine::create();
  quorix_core::session::register_on_device_recognizer();
  if (!engine) fail_listening("failed to initialize QuorixEngine: " + engine.error().message());

  // The microphone override starts as the configuration's.
  std::optional<std::string> selected_mic = engine->config().selected_mic;

  // The application state.
  state.engine.emplace(std::move(*engine));
  // The on-device model is read in the background; until it is ready refinement goes remote.
  state.engine->start_local_model();
  state.selected_mic = std::move(selected_mic);
  state.resolved_llm_params = [&state] {
    auto p = state.engine->resolved_llm_params();  // called with engine_mutex held
    return quorix_core::llm::LlmEndpoint{std::move(p.base_url), std::move(p.api_key), std::move(p.model)};
  };
  commands::AccountState account;
  account.remote.set_sink(std::make_shared<commands::EngineRemoteSink>(
      state.engine_mutex, *state.engine, [] { return commands::assistant::load_selected_role(); }));
  state.account = &account;

  // The command dispatcher.
  auto& runtime = rt::app_runtime();
  commands::CommandTable table;
  commands::register_all_commands(table);
  // The tray's microphone submenu offers what the sound server lists.
  tray::set_device_lister([] {
    std::vector<tray::InputDevice> devices;
    for (auto& d : plugins::audio::list_audio_devices()) devices.push_back({d.id, d.name, d.is_default});
    return devices;
  });
  commands::Dispatcher dispatcher(table, runtime, commands::CommandContext{&state, &app});

  // The application context.
  auto ctx = build_context_on_big_stack();

  install_terminate_hook(app, runtime);
  commands::assistant::install_session_hooks();

  // The updater's operations a page may call; downloads are staged in the data folder.
  commands::CommandTable host_table;
  updater::register_updater_operations(
      host_table, {ctx ? ctx->settings.plugins.updater : context::updater_settings_from_environment(),
                   data_dir / "updates", std::string(context::kIdentity.version)});
  commands::Dispatcher host_operations(host_table, runtime, commands::CommandContext{&state, &app});

  // The application: the bridge serves the windows' pages.
  auto bridge = bridge::Bridge::start(runtime, dispatcher, windows,
                                      {.data_dir = data_dir, .port = 0, .host_operations = &host_operations});
  if (!bridge) fail_listening("failed to start the bridge: " + bridge.error());
  std::shared_ptr<bridge::Bridge> served = *bridge;
  app.listeners = std::make_shared<EventListeners>(runtime);
  app.emit = [served](std::string_view event, const nlohmann::ordered_json& payload) {
    served->emit(event, payload);
  };
  app.emit_to = [served](std::string_view label, std::string_view event,
                         const nlohmann::ordered_json& payload) { served->emit_to(label, event, payload); };
  account.emit = [served](std::string_view event, const nlohmann::ordered_json& payload) {
    served->emit(event, payload);
  };
  account.show_hub = [&app] { windows::bring_hub_forward(app); };
  account.chinese_interface = [&app] {
    return !app.state->engine || tray::chinese_interface(app.state->engine->config().primary_language);
  };
  windows.on_close_requested([&app, &windows](std::string_view label) {
    if (label == windows::kHub)
      windows::close_hub(app);
    else
      windows.hide(label);
  });
  // Window records are in logical pixels already: the scale is 1.
  windows.on_moved([](std::string_view label, double x, double y) {
    if (label == windows::kAvatarWindow) windows::avatar_window_moved(x, y, 1.0);
  });
  terminate::add_exit_step([served] { served->stop(); });
  if (desktop) {
    desktop::HostOptions host;
    host.page_url = [served](std::string_view label) { return served->page_url(label); };
    host.icon_png = context::default_window_icon_png();
    host.close_requested = [&windows](std::string_view label) { windows.request_close(label); };
    host.allow_automation = automation;
    // The agent chat imports dropped files by their paths, which a page alone never learns.
    host.files_dropped = [served](std::string_view label, std::vector<std::string> paths) {
      served->emit_to(label, "window:files-dropped", nlohmann::json{{"paths", std::move(paths)}});
    };
    desktop_windows = shell->make_windows(windows, std::move(host));
    desktop_windows->load_pages();
    // The status area shows the tray's menu, as soon as there is one; without one the
    // application runs on without it.
    (void)desktop_entry::install_icon();
    status_tray = shell->start_status_icon(tray::kTrayId, "Quorix", desktop_entry::icon_theme_dir(),
                                           desktop_entry::kIconName,
                                           [&app](std::string id) { tray::handle_menu_event(app, id); });
    tray::set_tray_view(
        [tray = status_tray.get()](const std::vector<tray::MenuItem>& menu) { tray->set_menu(menu); });
  }
  // Only the file goes: the exit may run on any thread, the listener's own included.
  terminate::add_exit_step([data_dir] { ::unlink(single_instance::socket_path(data_dir).c_str()); });

  if (!desktop) {
    const std::string hub_url = served->page_url(windows::kHub);
    std::printf("Quorix hub: %s\n", hub_url.c_str());
    std::fflush(stdout);
  }

  // The setup step, now that the application is ready.
  quorix_core::net::HttpClient update_client;
  SetupOptions options;
  options.runtime = &runtime;
  options.http = &update_client;
  options.updater = ctx ? ctx->settings.plugins.updater : context::updater_settings_from_environment();
  options.executable = autostart::current_executable();
  setup(app, options);
  ready_promise.set_value();

  // The event loop: the exit paths end the process from here on.
  if (desktop) {
    shell->run_main_loop();
  } else {
    std::promise<void> never;
    never.get_future().wait();
  }
  return 0;
}

}  // namespace quorix_app
