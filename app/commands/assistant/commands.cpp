// The front-end commands of the voice assistant.
#include <fmt/format.h>

#include "app/commands/assistant/session.hpp"
#include "app/commands/session.hpp"
#include "app/commands/registry.hpp"
#include "app/framework/state.hpp"
#include "core/runtime/logging.hpp"
#include "core/runtime/timer.hpp"
#include "core/text/unicode.hpp"

namespace quorix_app::commands {

namespace assistant {
namespace {

namespace log = quorix_core::runtime::log;
namespace rt = quorix_core::runtime;
using boost::asio::awaitable;

constexpr std::string_view kCommandsLog = "quorix_app::commands::assistant::dialog";

Outcome from_result(const Result& result) {
  if (!result) return std::unexpected(result.error());
  return json_answer();
}

bool text_mode_of(const std::optional<std::string>& mode) { return mode && *mode == "text"; }

awaitable<Outcome> begin(CommandContext& ctx, std::optional<std::string> greeting,
                         std::optional<std::string> session_id, bool text_mode) {
  if (!ctx.app || !ctx.state) co_return std::unexpected(std::string("application not running"));
  auto start = assistant_begin_inner(*ctx.app, *ctx.state, std::move(greeting), std::move(session_id), false,
                                     text_mode);
  auto begun = co_await std::move(start);
  co_return from_result(begun);
}

awaitable<Outcome> cmd_begin(CommandContext& ctx, Payload payload) {
  Args args("assistant_begin", payload);
  auto greeting = args.get_optional<std::string>("greeting");
  if (!greeting) co_return std::unexpected(greeting.error());
  auto session_id = args.get_optional<std::string>("sessionId");
  if (!session_id) co_return std::unexpected(session_id.error());
  auto mode = args.get_optional<std::string>("mode");
  if (!mode) co_return std::unexpected(mode.error());
  if (!ctx.app) co_return std::unexpected(std::string("application not running"));
  auto end_any = session::try_end_any_active(*ctx.app);
  if (co_await std::move(end_any)) {
    log::info(kCommandsLog, "assistant_begin IPC → STOP (had active, ended)");
    co_return json_answer();
  }
  auto start = begin(ctx, std::move(*greeting), std::move(*session_id), text_mode_of(*mode));
  co_return co_await std::move(start);
}

awaitable<Outcome> cmd_begin_if_idle(CommandContext& ctx, Payload payload) {
  Args args("assistant_begin_if_idle", payload);
  auto session_id = args.get_optional<std::string>("sessionId");
  if (!session_id) co_return std::unexpected(session_id.error());
  auto greeting = args.get_optional<std::string>("greeting");
  if (!greeting) co_return std::unexpected(greeting.error());
  const bool active = ASSISTANT_ACTIVE.load();
  log::info(kCommandsLog, "assistant_begin_if_idle: entered, active={}", active);
  if (active) co_return json_answer();
  auto start = begin(ctx, std::move(*greeting), std::move(*session_id), false);
  auto outcome = co_await std::move(start);
  log::info(kCommandsLog, "assistant_begin_if_idle: begin returned: {}",
            outcome ? "Ok(())" : "Err(" + outcome.error() + ")");
  co_return outcome;
}

awaitable<Outcome> cmd_reconnect(CommandContext& ctx, Payload payload) {
  Args args("assistant_reconnect", payload);
  auto session_id = args.get_optional<std::string>("sessionId");
  if (!session_id) co_return std::unexpected(session_id.error());
  auto mode = args.get_optional<std::string>("mode");
  if (!mode) co_return std::unexpected(mode.error());
  auto greeting = args.get_optional<std::string>("greeting");
  if (!greeting) co_return std::unexpected(greeting.error());
  if (!ctx.app) co_return std::unexpected(std::string("application not running"));
  if (ASSISTANT_ACTIVE.load()) {
    auto end = assistant_end_public(*ctx.app);
    (void)co_await std::move(end);
  }
  const auto lim = limits();
  for (int i = 0; i < lim.reconnect_polls; ++i) {
    if ((ASSISTANT_GENERATION.load() & 1) == 0) break;
    co_await rt::sleep_for(lim.reconnect_poll);
  }
  auto start = begin(ctx, std::move(*greeting), std::move(*session_id), text_mode_of(*mode));
  co_return co_await std::move(start);
}

awaitable<Outcome> cmd_end(CommandContext& ctx, Payload) {
  if (ctx.app) {
    auto end = assistant_end_public(*ctx.app);
    (void)co_await std::move(end);
  }
  co_return json_answer();
}

awaitable<Outcome> cmd_send_text(CommandContext&, Payload payload) {
  Args args("assistant_send_text", payload);
  auto text = args.get<std::string>("text");
  if (!text) co_return std::unexpected(text.error());
  auto send = assistant_send_text(std::move(*text));
  auto sent = co_await std::move(send);
  co_return from_result(sent);
}

Outcome cmd_set_muted(CommandContext& ctx, const Args& args, std::atomic<bool>& flag,
                      std::string_view event) {
  auto muted = args.get<bool>("muted");
  if (!muted) return std::unexpected(muted.error());
  flag.store(*muted);
  if (ctx.app) ctx.app->emit_event(event, *muted);
  return json_answer();
}

}  // namespace
}  // namespace assistant

void register_assistant_commands(CommandTable& table) {
  using namespace assistant;
  table.add_async("assistant_begin", cmd_begin);
  table.add_async("assistant_begin_if_idle", cmd_begin_if_idle);
  table.add_async("assistant_reconnect", cmd_reconnect);
  table.add_async("assistant_end", cmd_end);
  table.add_async("assistant_send_text", cmd_send_text);
  table.add_sync("assistant_is_active", [](CommandContext&, const Args&) -> Outcome {
    return json_answer(ASSISTANT_ACTIVE.load());
  });
  table.add_sync("assistant_get_mute_state", [](CommandContext&, const Args&) -> Outcome {
    return json_answer(nlohmann::ordered_json::array({MIC_MUTED.load(), SPEAKER_MUTED.load()}));
  });
  table.add_sync("assistant_set_mic_muted", [](CommandContext& ctx, const Args& args) {
    return cmd_set_muted(ctx, args, MIC_MUTED, "assistant:mic-muted");
  });
  table.add_sync("assistant_set_speaker_muted", [](CommandContext& ctx, const Args& args) {
    return cmd_set_muted(ctx, args, SPEAKER_MUTED, "assistant:speaker-muted");
  });
  table.add_sync("assistant_connected_session", [](CommandContext&, const Args&) -> Outcome {
    auto lock = lock_or_recover(active_assistant_mutex());
    if (!active_assistant()) return json_answer(nullptr);
    return json_answer(active_assistant()->session_id);
  });
  table.add_sync("assistant_set_current_session", [](CommandContext&, const Args& args) -> Outcome {
    auto id = args.get<std::string>("sessionId");
    if (!id) return std::unexpected(id.error());
    const std::string trimmed(quorix_core::text::trim(*id));
    if (!trimmed.empty()) set_current_bram_session(trimmed);
    return json_answer();
  });
}

}  // namespace quorix_app::commands
