// How the application sits in the system: the remembered Dock and launch-at-login settings, a
// clean restart, and the front-end's own log lines.
#include "app/commands/input_commands.hpp"
#include "app/framework/autostart.hpp"
#include "app/framework/exit.hpp"
#include "app/framework/state.hpp"
#include "app/framework/window_host.hpp"
#include "app/framework/windows.hpp"
#include "core/runtime/logging.hpp"
#include "core/text/log_text.hpp"

namespace quorix_app::commands {
namespace {

namespace log = quorix_core::runtime::log;
namespace cfg = quorix_core::config;
constexpr std::string_view kSystemCommandsLog = "quorix_app::commands::system::app";

template <typename Change>
Outcome change_config(CommandContext& ctx, Change change) {
  auto lock = lock_or_recover(ctx.state->engine_mutex);
  if (!ctx.state->engine) return std::unexpected(std::string("engine is not running"));
  cfg::Config config = ctx.state->engine->config();
  change(config);
  auto saved = ctx.state->engine->update_config(std::move(config));
  if (!saved) return std::unexpected(saved.error().message());
  return json_answer();
}

template <typename Read>
Outcome read_config(CommandContext& ctx, Read read) {
  auto lock = lock_or_recover(ctx.state->engine_mutex);
  if (!ctx.state->engine) return std::unexpected(std::string("engine is not running"));
  return json_answer(read(ctx.state->engine->config()));
}

}  // namespace

void register_system_commands(CommandTable& table) {
  // The Dock icon is the hub's taskbar entry here.
  table.add_sync("set_dock_visible", [](CommandContext& ctx, const Args& args) -> Outcome {
    auto visible = args.get<bool>("visible");
    if (!visible) return std::unexpected(visible.error());
    if (ctx.app && ctx.app->windows) ctx.app->windows->set_skip_taskbar(windows::kHub, !*visible);
    return change_config(ctx, [&](cfg::Config& c) { c.app_behavior.show_in_dock = *visible; });
  });
  table.add_sync("get_dock_visible", [](CommandContext& ctx, const Args&) -> Outcome {
    return read_config(ctx, [](const cfg::Config& c) { return c.app_behavior.show_in_dock; });
  });
  table.add_sync("set_autostart_enabled", [](CommandContext& ctx, const Args& args) -> Outcome {
    auto enabled = args.get<bool>("enabled");
    if (!enabled) return std::unexpected(enabled.error());
    if (auto applied = autostart::apply(*enabled, autostart::current_executable()); !applied)
      return std::unexpected(applied.error());
    return change_config(ctx, [&](cfg::Config& c) { c.app_behavior.autostart = *enabled; });
  });
  table.add_sync("get_autostart_enabled", [](CommandContext& ctx, const Args&) -> Outcome {
    return read_config(ctx, [](const cfg::Config& c) { return c.app_behavior.autostart; });
  });
  // The new instance waits for this one to be gone before it claims the single-instance
  // socket, so it starts as the only instance. It gets no arguments.
  table.add_sync("restart_clean", [](CommandContext& ctx, const Args&) -> Outcome {
    auto failed = terminate::restart(ctx.state, {});
    log::error(kSystemCommandsLog, "restart failed: {}", failed);
    terminate::run_cleanup_and_exit(ctx.state);
    return json_answer();
  });
  // The hub's Ctrl+Q: the tray's Quit item's way out.
  table.add_sync("quit_app", [](CommandContext& ctx, const Args&) -> Outcome {
    log::info(kSystemCommandsLog, "quit asked from the hub");
    if (ctx.app && ctx.app->request_exit)
      ctx.app->request_exit();
    else
      terminate::run_cleanup_and_exit(ctx.state);
    return json_answer();
  });
  // A page must not be able to forge log lines: control characters are escaped.
  table.add_sync("log_from_frontend", [](CommandContext&, const Args& args) -> Outcome {
    auto level = args.get<std::string>("level");
    if (!level) return std::unexpected(level.error());
    auto message = args.get<std::string>("message");
    if (!message) return std::unexpected(message.error());
    const auto text = quorix_core::text::escape_for_log(*message, quorix_core::text::kLogLineMaxBytes);
    if (*level == "error") log::error(kSystemCommandsLog, "[frontend] {}", text);
    if (*level == "warn") log::warn(kSystemCommandsLog, "[frontend] {}", text);
    return json_answer();
  });
}

}  // namespace quorix_app::commands
