#include <array>
#include <chrono>

#include <fmt/format.h>

#include "app/commands/assistant/agent_link.hpp"
#include "app/commands/assistant/client_tools.hpp"
#include "app/commands/assistant/session.hpp"
#include "core/runtime/logging.hpp"
#include "core/runtime/runtime.hpp"
#include "core/serde/serde.hpp"
#include "core/text/unicode.hpp"

namespace quorix_app::commands::assistant {

namespace log = quorix_core::runtime::log;
namespace rt = quorix_core::runtime;
using boost::asio::awaitable;
using json = nlohmann::json;  // sorted keys: every result is written with its keys in order
using quorix_core::dialog::DialogHandle;

namespace {

constexpr std::string_view kToolCallsLog = "quorix_app::commands::assistant::dialog";
constexpr std::string_view kPelionTarget = "quorix_app::commands::pelion::runtime";
constexpr std::array<std::string_view, 7> kTools = {
    "hangup_call",           "spawn_local_agent",        "reply_local_agent",          "cancel_local_agent",
    "create_scheduled_task", "query_local_agent_status", "answer_local_agent_question"};

constexpr const char* kBusyText =
    "一个任务已经在跑（run_id={}）：「{}」。同一时刻只能有一个 sub-agent 任务，请基于该 prev_task "
    "描述准确告诉用户当前在跑什么、是否要取消（调 "
    "cancel_local_agent）再派新的，不要从对话历史里乱猜旧任务内容。";
constexpr const char* kAwaitingText = "任务已跑完一轮，正等你的进一步答复。";
constexpr const char* kNoPlanText = "任务刚开始、还没产出步骤列表，告诉用户正在准备、稍等即可，不要派新单。";
constexpr const char* kPlanText = "任务进行中，下面是最新步骤状态，请据此口播进度，不要派新单。";
constexpr const char* kIdleText = "当前没有任务在跑。";

// A string argument, trimmed; anything else reads as empty.
std::string string_arg(const json& arguments, const char* key) {
  if (!arguments.is_object()) return {};
  auto it = arguments.find(key);
  if (it == arguments.end() || !it->is_string()) return {};
  return std::string(quorix_core::text::trim(it->get_ref<const std::string&>()));
}

void send(const DialogHandle& dialog, const std::string& id, std::string_view name, const json& arguments,
          json result) {
  dialog.send_tool_result(id, std::string(name), arguments, std::move(result));
}

awaitable<void> spawn_worker(AppHandle app, std::string task, std::string session_id,
                             std::string tool_call_id, json arguments, DialogHandle dialog) {
  auto link = agent_link();
  auto start = link->start_task_with_dialog(app, task, session_id, dialog);
  auto started = co_await std::move(start);
  json result;
  if (started) {
    result = {{"status", "dispatched"}, {"run_id", *started}};
  } else if (started.error().starts_with("busy:")) {
    const std::string run_id = started.error().substr(5);
    const std::string prev = link->current_active_task().value_or("");
    result = {{"status", "busy"},
              {"run_id", run_id},
              {"prev_task", prev},
              {"message", fmt::format(fmt::runtime(kBusyText), run_id, prev)}};
  } else {
    log::warn(kPelionTarget, "[pelion] spawn failed: {}", started.error());
    result = {{"status", "error"}, {"error", started.error()}};
  }
  send(dialog, tool_call_id, "spawn_local_agent", arguments, std::move(result));
}

void run_tool(const AppHandle& app, const std::string& name, const std::string& id,
              const std::string& session_id, const json& arguments, const DialogHandle& dialog) {
  auto link = agent_link();
  if (name == "hangup_call") {
    ASSISTANT_ACTIVE.exchange(false);
    send(dialog, id, name, arguments, {{"success", true}});
  } else if (name == "spawn_local_agent") {
    std::string task = string_arg(arguments, "task");
    if (task.empty()) {
      send(dialog, id, name, arguments, {{"status", "error"}, {"error", "missing task"}});
      return;
    }
    rt::app_runtime().spawn(spawn_worker(app, std::move(task), session_id, id, arguments, dialog),
                            "assistant-spawn");
  } else if (name == "cancel_local_agent") {
    auto outcome = link->cancel_active();
    using Kind = CancelOutcome::Kind;
    if (outcome.kind == Kind::NotRunning)
      send(dialog, id, name, arguments, {{"status", "not_running"}});
    else if (outcome.kind == Kind::Cancelled)
      send(dialog, id, name, arguments, {{"status", "ok"}, {"session_id", outcome.text}});
    else
      send(dialog, id, name, arguments, {{"status", "error"}, {"error", outcome.text}});
  } else if (name == "query_local_agent_status") {
    auto progress = link->query_active_progress();
    if (!progress) {
      send(dialog, id, name, arguments, {{"status", "idle"}, {"message", kIdleText}});
      return;
    }
    const char* message = progress->awaiting_reply ? kAwaitingText : progress->plan ? kPlanText : kNoPlanText;
    send(dialog, id, name, arguments,
         {{"status", progress->awaiting_reply ? "awaiting_reply" : "running"},
          {"run_id", progress->session_id},
          {"task", progress->task},
          {"plan", progress->plan ? json(*progress->plan) : json(nullptr)},
          {"message", message}});
  } else if (name == "answer_local_agent_question") {
    const std::string option = string_arg(arguments, "option_id");
    auto sid = link->current_active_sid();
    if (!sid) {
      send(dialog, id, name, arguments, {{"status", "no_active_task"}});
      return;
    }
    if (option.empty()) {
      send(dialog, id, name, arguments, {{"status", "error"}, {"error", "missing option_id"}});
      return;
    }
    auto answered = link->answer_question(*sid, option);
    if (answered)
      send(dialog, id, name, arguments, {{"status", "ok"}, {"option_id", option}});
    else
      send(dialog, id, name, arguments, {{"status", "error"}, {"error", answered.error()}});
  } else if (name == "reply_local_agent") {
    const std::string text = string_arg(arguments, "text");
    if (text.empty()) {
      send(dialog, id, name, arguments, {{"status", "error"}, {"error", "missing text"}});
      return;
    }
    auto continued = link->reply(app, text);
    if (!continued)
      send(dialog, id, name, arguments, {{"status", "no_pending_reply"}});
    else
      send(dialog, id, name, arguments, {{"status", "ok"}, {"session_id", *continued}});
  } else if (name == "create_scheduled_task") {
    auto args = quorix_core::serde::from_json_value<quorix_core::bram_tasks::AgentCreateArgs>(arguments);
    if (!args) {
      send(dialog, id, name, arguments,
           {{"ok", false}, {"error", "参数解析失败: " + args.error().message()}});
      return;
    }
    auto created = link->create_scheduled_task(*args);
    if (!created) {
      send(dialog, id, name, arguments, {{"ok", false}, {"error", created.error()}});
      return;
    }
    app.emit_event("bram_tasks:changed", nullptr);
    send(dialog, id, name, arguments,
         {{"ok", true},
          {"task_id", created->id},
          {"name", created->name},
          {"next_run_at", created->next_run_at}});
  } else {
    log::warn(kToolCallsLog, "tool [{}]: unknown client function", name);
    send(dialog, id, name, arguments, {{"error", "unknown tool: " + name}});
  }
}

}  // namespace

bool is_client_tool(std::string_view name) {
  for (auto t : kTools)
    if (t == name) return true;
  return false;
}

awaitable<void> handle_tool_call(AppHandle app, std::string function_name, std::string tool_call_id,
                                 std::string session_id, json arguments, DialogHandle dialog) {
  const auto started = std::chrono::steady_clock::now();
  run_tool(app, function_name, tool_call_id, session_id, arguments, dialog);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  nlohmann::ordered_json done{{"tool_call_id", tool_call_id},
                              {"function_name", function_name},
                              {"duration_ms", static_cast<std::uint64_t>(ms.count())}};
  app.emit_event("assistant:tool-completed", done);
  co_return;
}

}  // namespace quorix_app::commands::assistant
