#include "app/shell/setup.hpp"

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>

#include "app/plugins/system/permission.hpp"
#include "app/framework/autostart.hpp"
#include "app/framework/desktop_entry.hpp"
#include "app/framework/window_host.hpp"
#include "app/commands/assistant/session.hpp"
#include "app/commands/account_state.hpp"
#include "app/commands/meeting_notes.hpp"
#include "app/commands/session.hpp"
#include "app/commands/subagent_skills.hpp"
#include "app/shell/crash_reporter.hpp"
#include "app/plugins/companion_device/watcher.hpp"
#include "app/plugins/input/focus_restore.hpp"
#include "app/plugins/input/hotkey.hpp"
#include "app/plugins/tamiro/hid.hpp"
#include "app/plugins/input/shortcut_machine.hpp"
#include "app/plugins/input/shortcuts.hpp"
#include "app/plugins/input/suppressed.hpp"
#include "app/plugins/system/edit_monitor.hpp"
#include "app/framework/state.hpp"
#include "app/framework/exit.hpp"
#include "app/shell/tray.hpp"
#include "app/commands/bram_tasks.hpp"
#include "app/commands/pelion/runtime_control.hpp"
#include "app/commands/pelion/subagent_records.hpp"
#include "app/shell/updater.hpp"
#include "app/framework/windows.hpp"
#include "core/runtime/logging.hpp"
#include "core/runtime/runtime.hpp"

namespace quorix_app {
namespace {

namespace log = quorix_core::runtime::log;
namespace input = plugins::input;
constexpr std::string_view kSetupLog = "quorix_app";

template <typename T, typename Read>
T read_config(const AppHandle& app, T fallback, Read read) {
  if (!app.state) return fallback;
  auto lock = lock_or_recover(app.state->engine_mutex);
  if (!app.state->engine) return fallback;
  return read(app.state->engine->config());
}

// Fetches the backend service configuration once so that the first dictation need not wait,
// then resumes the meetings left summarising (the fetch gives their provider its token).
boost::asio::awaitable<void> startup_prefetch(AppHandle app) {
  commands::AccountState* account = app.state->account;
  auto started = std::chrono::steady_clock::now();
  auto result = co_await account->remote.fetch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                .count();
  if (result)
    log::info(kSetupLog, "[startup-prefetch] remote_config prefetched in {}ms", ms);
  else
    log::info(kSetupLog, "[startup-prefetch] remote_config prefetch skipped after {}ms: {}", ms,
              result.error());
  auto recover = commands::meeting::recover_stuck_meetings(app);
  co_await std::move(recover);
}

// The companion devices' buttons start and end the same sessions as the shortcuts.
void install_companion_session_ops() {
  namespace session = commands::session;
  using Ops = plugins::tamiro::hid::CompanionSessionOps;
  Ops ops;
  ops.begin_companion_session = [](const AppHandle& app,
                                   std::string mode) -> boost::asio::awaitable<Ops::StartResult> {
    auto begin = session::session_begin_inner(app, std::move(mode), std::nullopt,
                                              session::AudioSourceKind::Companion, std::nullopt);
    co_return co_await std::move(begin);
  };
  ops.begin_assistant = [](const AppHandle& app) -> boost::asio::awaitable<Ops::StartResult> {
    if (!app.state) co_return std::unexpected(std::string("application not running"));
    auto begin = commands::assistant::assistant_begin_inner(app, *app.state, std::nullopt, std::nullopt,
                                                            /*companion=*/true, /*text_mode=*/false);
    co_return co_await std::move(begin);
  };
  ops.try_end_any_active = [](const AppHandle& app) {
    const bool running = session::has_active_session() || session::ASSISTANT_ACTIVE.load();
    if (running) {
      auto end = [](AppHandle app) -> boost::asio::awaitable<void> {
        auto ended = session::try_end_any_active(app);
        (void)co_await std::move(ended);
      };
      quorix_core::runtime::app_runtime().spawn(end(app), "companion end");
    }
    return running;
  };
  ops.dictation_active = [] { return session::has_active_session(); };
  ops.assistant_active = [] { return session::ASSISTANT_ACTIVE.load(); };
  ops.record_activity = [](std::string_view id) { plugins::companion_device::record_activity(id); };
  plugins::tamiro::hid::set_session_ops(std::move(ops));
}

}  // namespace

void install_terminate_hook(const AppHandle& app, quorix_core::runtime::Runtime& runtime) {
  static std::once_flag installed;
  std::call_once(installed, [&] {
    auto* signals =
        new boost::asio::signal_set(runtime.context(), SIGINT, SIGTERM);  // lives as long as the process
    AppState* state = app.state;
    signals->async_wait([state](const boost::system::error_code& ec, int signal) {
      if (ec) return;
      log::info(kSetupLog, "received signal {}, exiting", signal);
      terminate::run_cleanup_and_exit(state);
    });
  });
}

bool launched_at_login(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a == "--autostart") return true;
  return false;
}

bool shows_hub_at_start(bool at_login, bool onboarding_completed) {
  return !(at_login && onboarding_completed);
}

void setup_hotkey_monitoring(const AppHandle& app) {
  // On this desktop the process is "trusted" when the session's accessibility support is on;
  // requesting it is switching it on. Before the first-run guide is done nothing is asked.
  bool onboarding = read_config(app, false, [](const auto& c) { return c.onboarding_completed; });
  if (!plugins::system::permission::accessibility_enabled() && onboarding) {
    log::warn(kSetupLog, "accessibility permission not granted — requesting");
    if (!plugins::system::permission::enable_accessibility())
      log::warn(kSetupLog, "the accessibility bus did not take the request");
  }
  auto hotkey =
      read_config(app, quorix_core::config::HotkeySection{}, [](const auto& c) { return c.hotkey; });
  std::array<std::vector<std::string>, 6> lists{hotkey.dictate_keys,         hotkey.translate_keys,
                                                hotkey.assistant_keys,       hotkey.mouse_dictate_keys,
                                                hotkey.mouse_translate_keys, hotkey.mouse_assistant_keys};
  input::set_shortcuts(lists[0], lists[2], lists[1], lists[3], lists[4], lists[5]);
  input::MACHINE_ENABLED.store(true);
  input::SUPPRESSED.store(!onboarding);
  input::set_shortcut_combos(lists);
}

void start_background_work(const AppHandle& app, quorix_core::runtime::Runtime& runtime,
                           commands::bram_tasks::SchedulerSettings scheduler) {
  commands::bram_tasks::init(app);
  if (app.state && app.state->account) {
    auto prefetch = startup_prefetch(app);
    runtime.spawn(std::move(prefetch), "startup-prefetch");
  }
  commands::pelion::runtime::recover_stuck_subagents();
  // Only now: the scheduler's first check comes at once and may start a task, which must not
  // meet a record of the earlier process still marked running.
  commands::bram_tasks::start_scheduler(app, runtime, scheduler);
}

void setup(const AppHandle& app, const SetupOptions& options) {
  if (options.runtime) install_terminate_hook(app, *options.runtime);
  tray::build_tray(app);
  setup_hotkey_monitoring(app);
  // The machine hears the session events before the key observer feeds it.
  if (options.runtime) {
    input::shortcut_machine().set_services(commands::session::dictation_services());
    // After each inserted transcript the edit monitor watches the field for the user's corrections.
    commands::session::set_inserted_text_observer(
        [](const AppHandle& handle, const commands::session::InsertedText& inserted) {
          plugins::system::edit_monitor::start_tracking(inserted.text, inserted.history_id, handle);
        });
    // Every show of the floating bar first remembers the application in front (its field gets
    // the focus back for the insertion).
    windows::on_floating_bar_showing([] { input::capture_before_show(); });
    input::shortcut_machine().init(app);
    input::start_monitoring(app);
    install_companion_session_ops();
    plugins::companion_device::init(app);
    plugins::companion_device::start();
  }
  // The scheduled agent tasks start the agent runtime through its control.
  commands::pelion::install_runtime_control(app);
  if (options.runtime) start_background_work(app, *options.runtime);
  // The demo skills are written once per start on a thread of their own.
  if (options.runtime) commands::subagent_skills::start_startup_seeding();
  if (options.runtime) {
    auto upload = crash_reporter::scan_and_upload();
    options.runtime->spawn(std::move(upload), "crash-upload");
  }

  const bool at_login = launched_at_login(app.args);
  // The login entry follows the setting. Without a configuration nothing changes.
  const auto autostart = read_config(app, std::optional<bool>(), [](const auto& c) {
    return std::optional<bool>(c.app_behavior.autostart);
  });
  if (autostart) (void)autostart::apply(*autostart, autostart::current_executable());
  // The Dock icon is the hub's taskbar entry here.
  bool in_dock = read_config(app, true, [](const auto& c) { return c.app_behavior.show_in_dock; });
  if (app.windows) app.windows->set_skip_taskbar(windows::kHub, at_login || !in_dock);

  // quorix:// links start a second launch through the desktop entry, which hands them over.
  if (!options.executable.empty()) {
    if (auto registered = desktop_entry::register_all(options.executable); !registered)
      std::fprintf(stderr, "[deep-link] register_all failed: %s\n", registered.error().c_str());
  }

  // Placed now, hidden or not, so every later way of showing it finds it fitted to the screen.
  windows::place_hub_once(app);
  bool onboarding = read_config(app, false, [](const auto& c) { return c.onboarding_completed; });
  if (shows_hub_at_start(at_login, onboarding)) {
    windows::show_hub(app);
  }

  if (options.runtime && options.http) {
    auto loop = updater::updater_loop(app, *options.http, options.updater);
    options.runtime->spawn(std::move(loop), "updater");
  }
}

}  // namespace quorix_app
