// The global shortcuts' commands: recording a new shortcut, the key monitor's state, resetting
// the shortcut machine, and developer diagnostics that replay key sequences into it.
#include <fmt/format.h>

#include "app/commands/input_commands.hpp"
#include "app/plugins/input/hotkey.hpp"
#include "app/plugins/input/portal_shortcuts.hpp"
#include "app/plugins/input/shortcut_machine.hpp"
#include "app/plugins/system/permission.hpp"
#include "app/platform/keys.hpp"
#include "app/framework/app_handle.hpp"
#include "core/runtime/logging.hpp"
#include "core/runtime/timer.hpp"

namespace quorix_app::commands {
namespace {

namespace log = quorix_core::runtime::log;
namespace input = plugins::input;
namespace permission = plugins::system::permission;
using namespace std::chrono_literals;
using boost::asio::awaitable;
constexpr std::string_view kHotkeyCommandsLog = "quorix_app::commands::system::hotkey";

std::string dev_diag_string(std::string_view label) {
  auto& machine = input::shortcut_machine();
  const auto s = machine.services().snapshot();
  return fmt::format(
      "[dev_diag {}] fsm={} mode={} assist(gen={} active={} struct={}) session(active={} pending_gen={})",
      label, machine.current_state(), machine.current_session_mode(), s.assistant_generation,
      s.assistant_active, s.assistant_held, s.dictation_held, input::PENDING_DICTATION_GEN.load());
}

void log_diag(std::string_view label) { log::warn(kHotkeyCommandsLog, "{}", dev_diag_string(label)); }

awaitable<void> dev_press_release(std::vector<std::string> keys, std::chrono::milliseconds hold,
                                  std::chrono::milliseconds after) {
  input::shortcut_machine().push_pressing_keys(std::move(keys));
  co_await quorix_core::runtime::sleep_for(hold);
  input::shortcut_machine().push_pressing_keys({});
  co_await quorix_core::runtime::sleep_for(after);
}

struct BurstStep {
  std::vector<std::string> keys;
  std::chrono::milliseconds hold, after;
  std::string label;
};

std::vector<BurstStep> repeated(const std::vector<std::string>& keys, std::chrono::milliseconds after,
                                std::string_view prefix) {
  std::vector<BurstStep> steps;
  for (int i = 0; i < 5; ++i) steps.push_back({keys, 80ms, after, fmt::format("{}#{}", prefix, i)});
  return steps;
}

const std::vector<std::string> kScenarios{"dictation_burst", "translation_burst", "assistant_burst",
                                          "cross_mode", "init_interrupt"};

awaitable<void> run_scenario(const std::string& name) {
  if (name == "init_interrupt") {
    auto& machine = input::shortcut_machine();
    machine.push_pressing_keys({"fn"});
    co_await quorix_core::runtime::sleep_for(30ms);
    machine.push_pressing_keys({"fn", "space"});
    co_await quorix_core::runtime::sleep_for(80ms);
    machine.push_pressing_keys({});
    co_await quorix_core::runtime::sleep_for(400ms);
    log_diag("init_interrupt");
    co_return;
  }
  const std::vector<std::string> fn{"fn"}, fn_shift{"fn", "left_shift"}, fn_space{"fn", "space"};
  std::vector<BurstStep> steps;
  if (name == "dictation_burst") steps = repeated(fn, 250ms, "dict");
  if (name == "translation_burst") steps = repeated(fn_shift, 250ms, "trans");
  if (name == "assistant_burst") steps = repeated(fn_space, 400ms, "assist");
  if (name == "cross_mode")
    steps = {{fn, 80ms, 250ms, "cross#1-dict"},
             {fn_space, 80ms, 400ms, "cross#2-assist"},
             {fn, 80ms, 250ms, "cross#3-dict"},
             {fn_space, 80ms, 400ms, "cross#4-assist"},
             {fn_shift, 80ms, 250ms, "cross#5-trans"}};
  for (const auto& step : steps) {
    co_await dev_press_release(step.keys, step.hold, step.after);
    log_diag(step.label);
  }
}

awaitable<Outcome> dev_burst_repro(CommandContext&, Payload payload) {
  Args args("dev_burst_repro", payload);
  auto scenario = args.get<std::string>("scenario");
  if (!scenario) co_return std::unexpected(scenario.error());
  log::warn(kHotkeyCommandsLog, "[dev_burst] === scenario start: {} ===", *scenario);
  log_diag("before");
  std::vector<std::string> runs;
  if (*scenario == "all")
    runs = kScenarios;
  else if (std::find(kScenarios.begin(), kScenarios.end(), *scenario) != kScenarios.end())
    runs = {*scenario};
  else
    co_return std::unexpected(fmt::format("unknown scenario: {}", *scenario));
  for (const auto& name : runs) {
    log::warn(kHotkeyCommandsLog, "[dev_burst] --- running: {} ---", name);
    co_await run_scenario(name);
    log_diag("after-" + name);
    co_await quorix_core::runtime::sleep_for(800ms);
  }
  log::warn(kHotkeyCommandsLog, "[dev_burst] === scenario done: {} ===", *scenario);
  co_return json_answer(dev_diag_string("final"));
}

awaitable<Outcome> fsm_force_reset(CommandContext& ctx, Payload) {
  auto& machine = input::shortcut_machine();
  AppHandle app = ctx.app ? *ctx.app : machine.app().value_or(AppHandle{});
  auto& services = machine.services();
  if (services.snapshot().assistant_active) (void)co_await services.assistant_end_public(app);
  (void)co_await services.session_cancel_inner_with_hide(app, true);
  machine.force_idle();
  co_return json_answer();
}

}  // namespace

void register_hotkey_commands(CommandTable& table) {
  table.add_sync("start_shortcut_recording", [](CommandContext&, const Args&) -> Outcome {
    input::RECORDING_MODE.store(true);
    input::reset_pressed_mask();
    return json_answer();
  });
  table.add_sync("stop_shortcut_recording", [](CommandContext&, const Args&) -> Outcome {
    input::RECORDING_MODE.store(false);
    input::reset_pressed_mask();
    return json_answer();
  });
  // Nothing is restarted: the answer says whether the key source is installed.
  table.add_sync("restart_hotkey_monitoring", [](CommandContext&, const Args&) -> Outcome {
    return json_answer(input::GLOBAL_MONITOR_INSTALLED.load());
  });
  table.add_async("fsm_force_reset", fsm_force_reset);
  table.add_sync("diagnose_hotkey", [](CommandContext&, const Args&) -> Outcome {
    auto status = permission::check_permissions(*permission::default_permission_desktop());
    nlohmann::ordered_json out;
    out["accessibility"] = status.accessibility;
    out["automation"] = status.automation;
    out["event_tap_active"] = input::MONITOR_ACTIVE.load();
    out["input_monitoring"] = status.input_monitoring;
    out["location"] = status.location;
    out["microphone"] = status.microphone;
    // PC keyboards have no fn key; the views name the key that stands for it here.
    out["fn_key"] = platform::fn_standin_keysym();
    // What this session lets the shortcut and the insertion use, and why a shortcut of the
    // settings is not bound.
    const auto routes = permission::session_routes(platform::current_session());
    out["session"] = routes.session;
    out["shortcut_source"] = routes.shortcut_source;
    out["shortcut_grabs"] = routes.shortcut_grabs;
    out["paste_keys"] = routes.paste_keys;
    out["screen_capture"] = routes.screen_capture;
    out["shortcut_problems"] = input::portal_shortcut_problems();
    return json_answer(std::move(out));
  });
  table.add_sync("dev_diag_snapshot", [](CommandContext&, const Args&) -> Outcome {
    auto line = dev_diag_string("snapshot");
    log::warn(kHotkeyCommandsLog, "{}", line);
    return json_answer(line);
  });
  table.add_async("dev_burst_repro", dev_burst_repro);
  register_permission_commands(table);
  register_system_commands(table);
}

}  // namespace quorix_app::commands
