#include "app/lib.hpp"

#include <csignal>
#include <cstdio>
#include <future>
#include <optional>
#include <string_view>

#include <boost/asio/signal_set.hpp>

#include "app/bridge/bridge.hpp"
#include "app/bridge/window_host.hpp"
#include "app/commands/account_state.hpp"
#include "app/commands/registry.hpp"
#include "app/crash_reporter.hpp"
#include "app/log_buffer.hpp"
#include "app/state.hpp"
#include "core/config.hpp"
#include "core/history/history_db.hpp"
#include "core/runtime/logging.hpp"
#include "core/runtime/runtime.hpp"

namespace quorix_app {
namespace {

constexpr std::string_view kTarget = "quorix_app";
namespace rt = quorix_core::runtime;

// Start-up failures end the process with this status, as an unrecoverable error would.
constexpr int kStartupFailure = 101;

}  // namespace

int run(int /*argc*/, char** /*argv*/) {
  rt::log::init([](std::string_view line) { log_buffer::push(std::string(line)); });
  rt::log::info(kTarget, "Quorix starting");
  // Before anything else can fail, so that a failure during start-up is already reported.
  crash_reporter::init();

  if (auto ready = quorix_core::config::ensure_defaults(); !ready) {
    std::fprintf(stderr, "failed to prepare the data folder: %s\n", ready.error().message().c_str());
    return kStartupFailure;
  }
  const auto data_dir = quorix_core::config::config_dir();

  auto& runtime = rt::app_runtime();
  AppState state;
  commands::AccountState account;
  state.account = &account;
  std::optional<quorix_core::history::HistoryDb> history;
  if (auto db = quorix_core::history::HistoryDb::open(data_dir / "history.db")) {
    history.emplace(std::move(*db));
    state.history = &*history;
  } else {
    rt::log::error(kTarget, "history store unavailable: {}", db.error().message());
  }

  commands::CommandTable table;
  commands::register_all_commands(table);
  commands::Dispatcher dispatcher(table, runtime, commands::CommandContext{&state});
  bridge::WindowHost windows;

  auto bridge = bridge::Bridge::start(runtime, dispatcher, windows, {.data_dir = data_dir, .port = 0});
  if (!bridge) {
    std::fprintf(stderr, "failed to start the bridge: %s\n", bridge.error().c_str());
    return kStartupFailure;
  }
  std::printf("Quorix hub: %s\n", (*bridge)->page_url("hub").c_str());
  std::fflush(stdout);
  account.emit = [b = *bridge](std::string_view event, const nlohmann::ordered_json& payload) {
    b->emit(event, nlohmann::json(payload));
  };
  account.show_hub = [&windows] {
    windows.show("hub");
    windows.focus("hub");
  };
  runtime.spawn(crash_reporter::scan_and_upload(), "crash-report-upload");

  std::promise<int> exit_code;
  boost::asio::signal_set signals(runtime.context(), SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int signal) {
    if (!ec) rt::log::info(kTarget, "received signal {}, exiting", signal);
    exit_code.set_value(0);
  });
  int code = exit_code.get_future().get();
  (*bridge)->stop();
  runtime.shutdown();
  return code;
}

}  // namespace quorix_app
