// The agent runtime's install commands and the answer to a permission question.
#include <algorithm>

#include <fmt/format.h>

#include "app/commands/pelion/active_session.hpp"
#include "app/commands/pelion/questions.hpp"
#include "app/commands/pelion/runtime.hpp"
#include "app/commands/pelion/subagent_task.hpp"
#include "app/commands/registry.hpp"
#include "app/plugins/pelion/installer.hpp"
#include "app/plugins/pelion/manager.hpp"

namespace quorix_app::commands {

namespace {

namespace installer = quorix_app::plugins::pelion::installer;
namespace pr = quorix_app::commands::pelion::runtime;

constexpr std::string_view kBusyText = "有任务正在执行，请等它完成或取消后再切换。";

AppHandle app_of(const CommandContext& ctx) {
  AppHandle app = ctx.app ? *ctx.app : AppHandle{};
  if (!app.state) app.state = ctx.state;
  return app;
}

Outcome install_answer(const std::expected<std::filesystem::path, std::string>& result) {
  if (!result) return std::unexpected(result.error());
  return json_answer();
}

boost::asio::awaitable<Outcome> install_ensure(CommandContext& ctx, Payload) {
  auto op = installer::ensure_installed(app_of(ctx));
  auto result = co_await std::move(op);
  co_return install_answer(result);
}

boost::asio::awaitable<Outcome> install_background(CommandContext& ctx, Payload) {
  auto op = installer::install_background(app_of(ctx));
  auto result = co_await std::move(op);
  co_return install_answer(result);
}

boost::asio::awaitable<Outcome> install_activate(CommandContext&, Payload payload) {
  Args args("pelion_install_activate", payload);
  auto version = args.get<std::string>("version");
  if (!version) co_return std::unexpected(version.error());
  if (pr::peek_busy()) co_return std::unexpected(std::string(kBusyText));
  // The name picks the script that will run: only a listed version folder qualifies.
  const auto listed = installer::installed_versions();
  if (std::find(listed.begin(), listed.end(), *version) == listed.end())
    co_return std::unexpected(fmt::format("version {} not installed", *version));
  if (auto activated = installer::activate_version(*version); !activated)
    co_return std::unexpected(activated.error());
  auto restart = pr::restart_pelion();
  co_await std::move(restart);
  co_return json_answer();
}

Outcome install_status(CommandContext&, const Args&) {
  auto status = installer::to_json(installer::current_status());
  // Whether a runtime can start now (the active installed one, or one the environment names): the
  // chat says at once that nothing can answer instead of waiting for a reply.
  status["runnable"] = plugins::pelion::manager::PelionManager::resolve_bin_path().has_value();
  return json_answer(std::move(status));
}

Outcome install_cancel(CommandContext&, const Args&) { return json_answer(installer::cancel_install()); }

Outcome answer_question_command(CommandContext&, const Args& args) {
  auto session_id = args.get<std::string>("sessionId");
  if (!session_id) return std::unexpected(session_id.error());
  auto option_id = args.get<std::string>("optionId");
  if (!option_id) return std::unexpected(option_id.error());
  if (auto answered = pr::answer_question(*session_id, *option_id); !answered)
    return std::unexpected(answered.error());
  return json_answer();
}

boost::asio::awaitable<Outcome> start_task_command(CommandContext& ctx, Payload payload) {
  Args args("subagent_start_task", payload);
  auto prompt = args.get<std::string>("prompt");
  if (!prompt) co_return std::unexpected(prompt.error());
  auto op = pr::start_task(app_of(ctx), std::move(*prompt));
  auto started = co_await std::move(op);
  if (!started) co_return std::unexpected(started.error());
  co_return json_answer(*started);
}

boost::asio::awaitable<Outcome> cancel_task_command(CommandContext&, Payload payload) {
  Args args("subagent_cancel_task", payload);
  auto session_id = args.get<std::string>("sessionId");
  if (!session_id) co_return std::unexpected(session_id.error());
  if (auto cancelled = pr::cancel_task(*session_id); !cancelled) co_return std::unexpected(cancelled.error());
  co_return json_answer();
}

}  // namespace

void register_pelion_commands(CommandTable& table) {
  table.add_sync("pelion_install_status", install_status);
  table.add_sync("pelion_install_cancel", install_cancel);
  table.add_sync("subagent_answer_question", answer_question_command);
  table.add_async("pelion_install_ensure", install_ensure);
  table.add_async("pelion_install_background", install_background);
  table.add_async("pelion_install_activate", install_activate);
  table.add_async("subagent_start_task", start_task_command);
  table.add_async("subagent_cancel_task", cancel_task_command);
}

}  // namespace quorix_app::commands
